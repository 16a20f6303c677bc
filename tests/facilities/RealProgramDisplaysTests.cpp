// The real program in a network namespace of its own, driven by a paired phone: its simulated Mac
// has the built-in panel and a DDC/CI monitor, and its statistics are this machine's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::PhoneClient;
using test::PhoneIdentity;
using test::ServerHarness;
using test::TempFolder;
using Millis = std::chrono::milliseconds;

// A network namespace with a private address on its loopback: the program sees the phone at a
// local address while nothing leaves this machine.
class DisplaysNamespace {
public:
    explicit DisplaysNamespace(std::string address)
        : name_("corvane-disp-" + std::to_string(::getpid())), address_(std::move(address)) {
        run("ip netns del " + name_ + " 2>/dev/null");
        ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up") &&
              run("ip -n " + name_ + " addr add " + address_ + "/32 dev lo");
    }
    ~DisplaysNamespace() { run("ip netns del " + name_ + " 2>/dev/null"); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Runs `work` on a thread inside the namespace; sockets it opens stay there.
    void enter(const std::function<void()>& work) const {
        std::exception_ptr failure;
        std::thread([&] {
            try {
                int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
                ::close(fd);
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    std::string name_;
    std::string address_;
    bool ok_ = false;
};

// The program started inside the namespace with its own HOME; its output is read as it comes.
class DisplaysProgram {
public:
    DisplaysProgram(const DisplaysNamespace& ns, const std::string& home, std::uint16_t port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::setenv("HOME", home.c_str(), 1);
            std::string portText = std::to_string(port);
            ::execlp("ip", "ip", "netns", "exec", ns.name().c_str(), CORVANE_PROGRAM, "--port", portText.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~DisplaysProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool waitFor(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

Message screenIn(const Message& push, const std::string& id) {
    for (const auto& s : push["screens"])
        if (s["id"] == id) return s;
    return nullptr;
}

TEST(RealProgramDisplays, ThePhoneSeesAndChangesTheDisplaysAndGetsThisMachinesStatistics) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    DisplaysNamespace ns("10.213.9.1");
    ASSERT_TRUE(ns.ok());
    TempFolder home;
    PhoneIdentity identity = PhoneIdentity::generate();
    Bytes macKey;
    {
        ServerHarness pairing(home / "Library/Application Support/Corvane Remote", home / ".corvane-keychain");
        pairing.pairedPhone("Pixel", identity);
        macKey = pairing.store().identityPublicKey();
    }
    const std::uint16_t port = 47393;
    DisplaysProgram program(ns, home.path(), port);
    ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();

    ns.enter([&] {
        PhoneClient phone("10.213.9.1", port, identity);
        phone.open();
        phone.connectSession(macKey);
        std::int64_t id = 0;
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
        const double physical = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
        EXPECT_NEAR(stats["mem_total"].get<double>(), physical, physical * 0.05) << "the machine's own memory";
        EXPECT_GT(stats["mem_used"].get<std::int64_t>(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        auto second = phone.waitFor("stats", Millis(3000));
        const auto gap = std::chrono::steady_clock::now() - t0;
        EXPECT_GT(gap, Millis(500));
        EXPECT_LT(gap, Millis(1600));
        EXPECT_TRUE(second["cpu"].is_number()) << "the second sample has the processor's use";
        EXPECT_GE(second["cpu"].get<double>(), 0.0);
        EXPECT_LE(second["cpu"].get<double>(), 100.0);
    });
    EXPECT_TRUE(program.waitFor("temperatures from")) << program.output();
}

}  // namespace
}  // namespace corvane
