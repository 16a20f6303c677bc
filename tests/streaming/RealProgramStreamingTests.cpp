// The real program in a network namespace of its own, with its HOME and its XDG_CONFIG_HOME in a
// temporary folder: a fake OBS listens on the namespace's loopback, a process named "obs" runs,
// and a paired phone watches the streaming state and switches the scene.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CorvaneCore/link/Identifiers.h"
#include "tests/support/FakeOBS.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::FakeOBS;
using test::NetworkNamespace;
using test::PhoneClient;
using test::PhoneIdentity;
using test::Program;
using test::ServerHarness;
using test::TempFolder;

Message streamingUntil(PhoneClient& phone, const std::function<bool(const Message&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto msg = phone.receive(std::chrono::milliseconds(200));
        if (msg && (*msg)["t"] == "streaming" && wanted(*msg)) return *msg;
    }
    throw test::PhoneError("no such streaming state came");
}

TEST(RealProgramStreaming, OBSLaunchedSwitchedAndQuitAsAPhoneSeesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NetworkNamespace ns("stream", "10.213.9.1");
    ASSERT_TRUE(ns.ok());
    TempFolder home;
    PhoneIdentity identity = PhoneIdentity::generate();
    const Bytes macKey = ServerHarness::pairForProgram(home.path(), identity);
    std::unique_ptr<FakeOBS> obs;
    ns.enter([&] { obs = std::make_unique<FakeOBS>("hunter2"); });
    const std::string settings = home / ".config/obs-studio/plugin_config/obs-websocket";
    std::filesystem::create_directories(settings);
    std::ofstream(settings + "/config.json")
        << Message{{"server_enabled", true}, {"server_port", obs->port()}, {"auth_required", true},
                   {"server_password", "hunter2"}}
               .dump();

    const std::uint16_t port = 47393;
    Program program({.netns = ns.name()}, home.path(), {"--port", std::to_string(port)},
                    {{"XDG_CONFIG_HOME", home / ".config"}});
    ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();
    PhoneClient phone("10.213.9.1", port, identity);
    ns.enter([&] { phone.open(); });
    phone.connectSession(macKey);
    phone.send({{"t", "sub"}, {"topics", {"streaming"}}});
    EXPECT_EQ(phone.expect("streaming"), Message::parse(R"({"t":"streaming","connected":false})"));

    // OBS starts: a process whose command name is "obs".
    std::filesystem::copy_file("/bin/sleep", home / "obs");
    auto obsProcess = std::make_unique<Program>(Program::Where{.executable = home / "obs"}, home.path(),
                                                std::vector<std::string>{"600"});
    streamingUntil(phone, [](const Message& m) { return m.value("app", "") == "obs"; });
    Message connected = streamingUntil(phone, [](const Message& m) { return m["connected"] == true; });
    EXPECT_EQ(connected["scene"], "Main");
    EXPECT_EQ(connected["version"], "30.2.0");
    EXPECT_TRUE(program.waitFor("connected to OBS")) << program.output();
    // The mixer names the streaming app its sounds may also be going to ("sub" names every topic
    // the phone wants).
    phone.send({{"t", "sub"}, {"topics", {"streaming", "mixer"}}});
    EXPECT_EQ(phone.waitFor("mixer").value("stream_app", ""), "obs");

    phone.send({{"t", "run"}, {"id", 5}, {"steps", {{{"action", "stream.switch_scene"}, {"params", {{"scene", "Break"}}}}}}});
    streamingUntil(phone, [](const Message& m) { return m["scene"] == "Break"; });
    EXPECT_EQ(obs->model().current, "Break");

    // OBS quits: its process ends and its server goes.
    obsProcess.reset();
    obs->quit();
    EXPECT_EQ(streamingUntil(phone, [](const Message& m) { return !m.contains("app"); }),
              Message::parse(R"({"t":"streaming","connected":false})"));
    EXPECT_EQ(program.output().find("hunter2"), std::string::npos);
    program.stop();
}

}  // namespace
}  // namespace corvane
