// The real program in a network namespace of its own, driven by a paired phone: its simulated Mac
// has the built-in panel and a DDC/CI monitor, and its statistics are this machine's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/NetworkNamespace.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::NetworkNamespace;
using test::PhoneClient;
using test::PhoneIdentity;
using test::Program;
using test::ServerHarness;
using test::TempFolder;
using Millis = std::chrono::milliseconds;

// A display missing from the push gives null, so the field comparisons at the call sites fail on
// it instead of matching. The ids are compared as text, the form in which the push carries them.
Message screenIn(const Message& push, const std::string& id) {
    for (const auto& s : push["screens"])
        if (s["id"] == id) return s;
    return nullptr;
}

TEST(RealProgramDisplays, ThePhoneSeesAndChangesTheDisplaysAndGetsThisMachinesStatistics) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The program sees the phone at a local address while nothing leaves this machine.
    NetworkNamespace ns("disp", "10.213.9.1");
    ASSERT_TRUE(ns.ok());
    TempFolder home;
    PhoneIdentity identity = PhoneIdentity::generate();
    // The phone is paired in the same folder the program is started with below, and the returned
    // key is the one the phone later proves its session with.
    const Bytes macKey = ServerHarness::pairForProgram(home.path(), identity);
    const std::uint16_t port = 47393;
    Program program({.netns = ns.name()}, home.path(), {"--port", std::to_string(port)});
    // The phone makes a single attempt to open its connection, so the port has to be listening
    // first.
    ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();

    ns.enter([&] {
        PhoneClient phone("10.213.9.1", port, identity);
        phone.open();
        phone.connectSession(macKey);
        std::int64_t id = 0;
        // Sends a one-step run under a new id and reads on until the ok or err with that id.
        // Anything read in between is dropped, pushes included, so a push that a caller wants to
        // check has to come after the answer.
        auto run = [&](const std::string& action, const Message& params) {
            phone.send({{"t", "run"}, {"id", ++id}, {"steps", {{{"action", action}, {"params", params}}}}});
            for (;;) {
                auto msg = phone.receive(Millis(10000));
                if (!msg) throw test::PhoneError("no answer to " + action);
                if (((*msg)["t"] == "ok" || (*msg)["t"] == "err") && (*msg)["id"] == id) return *msg;
            }
        };

        // The displays as they are, then as a run over DDC/CI left them.
        phone.send({{"t", "sub"}, {"topics", {"screens"}}});
        auto first = phone.waitFor("screens", Millis(10000));
        EXPECT_EQ(screenIn(first, "1")["via"], "system");
        auto monitor = screenIn(first, "2");
        EXPECT_EQ(monitor["name"], "DELL U2723QE");
        EXPECT_EQ(monitor["via"], "monitor");
        EXPECT_EQ(monitor["brightness"], 60);
        EXPECT_EQ(monitor["input"], 15);
        EXPECT_EQ(run("display.set_brightness", {{"level", 45}, {"screen", "2"}})["t"], "ok");
        auto after = phone.waitFor("screens", Millis(10000));
        EXPECT_EQ(screenIn(after, "2")["brightness"], 45) << "read back from the monitor";
        // This names the screen by its name instead of its id. The simulated monitor turns down
        // input 3, and the refusal comes back as an error with a code and a text.
        auto refused = run("display.set_input", {{"input", 3}, {"screen", "DELL U2723QE"}});
        EXPECT_EQ(refused["code"], "failed");
        EXPECT_EQ(refused["msg"], "The monitor didn't take it");
        EXPECT_EQ(run("display.warm_on", Message::object())["t"], "ok");
        EXPECT_EQ(phone.waitFor("screens", Millis(10000))["warm"]["on"], true);
        // Unchanged displays are not pushed again.
        EXPECT_FALSE(phone.receive(Millis(2500))) << "no push while nothing changed";

        // This machine's statistics, once a second.
        phone.send({{"t", "sub"}, {"topics", {"stats"}}});
        auto stats = phone.waitFor("stats", Millis(5000));
        EXPECT_EQ(stats["cores"], static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
        // Pages times page size gives bytes, the unit of mem_total. The 5 % leaves room for the
        // two sources counting memory a little differently.
        const double physical = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
        EXPECT_NEAR(stats["mem_total"].get<double>(), physical, physical * 0.05) << "the machine's own memory";
        EXPECT_GT(stats["mem_used"].get<std::int64_t>(), 0);
        // The clock starts once the first sample has arrived, so the gap is the time between two
        // arrivals. The bounds are wide around one second to allow for a busy machine.
        const auto t0 = std::chrono::steady_clock::now();
        auto second = phone.waitFor("stats", Millis(3000));
        const auto gap = std::chrono::steady_clock::now() - t0;
        EXPECT_GT(gap, Millis(500));
        EXPECT_LT(gap, Millis(1600));
        EXPECT_TRUE(second["cpu"].is_number()) << "the second sample has the processor's use";
        EXPECT_GE(second["cpu"].get<double>(), 0.0);
        EXPECT_LE(second["cpu"].get<double>(), 100.0);
    });
    // This line is the program's own output and needs no phone, so it is awaited after the phone
    // is gone.
    EXPECT_TRUE(program.waitFor("temperatures from")) << program.output();
}

}  // namespace
}  // namespace corvane
