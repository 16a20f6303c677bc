// The real program in a network namespace of its own, with its HOME and its XDG_CONFIG_HOME in a
// temporary folder: a fake OBS listens on the namespace's loopback, a process named "obs" runs,
// and a paired phone watches the streaming state and switches the scene.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "CorvaneCore/link/Identifiers.h"
#include "tests/support/FakeOBS.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::FakeOBS;
using test::PhoneClient;
using test::PhoneIdentity;
using test::ServerHarness;
using test::TempFolder;

class StreamingNamespace {
public:
    explicit StreamingNamespace(std::string address)
        : name_("corvane-stream-" + std::to_string(::getpid())), address_(std::move(address)) {
        run("ip netns del " + name_ + " 2>/dev/null");
        ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up") &&
              run("ip -n " + name_ + " addr add " + address_ + "/32 dev lo");
    }
    ~StreamingNamespace() { run("ip netns del " + name_ + " 2>/dev/null"); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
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
    std::string name_, address_;
    bool ok_ = false;
};

// A child process: the program in the namespace, or the stand-in "obs".
class Child {
public:
    Child(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env, bool capture) {
        int fds[2] = {-1, -1};
        if (capture && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            if (capture) ::dup2(fds[1], STDOUT_FILENO);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (capture) {
            ::close(fds[1]);
            fd_ = fds[0];
        }
    }
    ~Child() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool waitFor(const std::string& text, int seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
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
    StreamingNamespace ns("10.213.9.1");
    ASSERT_TRUE(ns.ok());
    TempFolder home;
    const std::string dataDir = home / "Library/Application Support/Corvane Remote";
    PhoneIdentity identity = PhoneIdentity::generate();
    Bytes macKey;
    {
        ServerHarness pairing(dataDir, home / ".corvane-keychain");
        pairing.pairedPhone("Pixel", identity);
        macKey = pairing.store().identityPublicKey();
    }
    std::unique_ptr<FakeOBS> obs;
    ns.enter([&] { obs = std::make_unique<FakeOBS>("hunter2"); });
    const std::string settings = home / ".config/obs-studio/plugin_config/obs-websocket";
    std::filesystem::create_directories(settings);
    std::ofstream(settings + "/config.json")
        << Message{{"server_enabled", true}, {"server_port", obs->port()}, {"auth_required", true},
                   {"server_password", "hunter2"}}
               .dump();

    const std::uint16_t port = 47393;
    Child program({"ip", "netns", "exec", ns.name(), CORVANE_PROGRAM, "--port", std::to_string(port)},
                  {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / ".config"}}, true);
    ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();
    PhoneClient phone("10.213.9.1", port, identity);
    ns.enter([&] { phone.open(); });
    phone.connectSession(macKey);
    phone.send({{"t", "sub"}, {"topics", {"streaming"}}});
    EXPECT_EQ(phone.expect("streaming"), Message::parse(R"({"t":"streaming","connected":false})"));

    // OBS starts: a process whose command name is "obs".
    std::filesystem::copy_file("/bin/sleep", home / "obs");
    auto obsProcess = std::make_unique<Child>(std::vector<std::string>{home / "obs", "600"},
                                              std::vector<std::pair<std::string, std::string>>{}, false);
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
