// Sessions end to end: hello, the welcome and state, replacement, removal, and the paused and
// locked switches, over loopback TCP against a server in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "CorvaneCore/link/Identifiers.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/Host.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"

namespace corvane::test {
namespace {

class SessionTest : public ::testing::Test {
protected:
    ServerHarness mac;

    std::vector<std::string> connStates() {
        return mac.onQueue([this] {
            std::vector<std::string> out;
            for (auto& [key, conn] : test::ServerProbe(mac.server()).conns())
                if (conn->phone) out.push_back(conn->phone->pid + (conn->state == Conn::State::active ? ":active" : ""));
            return out;
        });
    }
};

TEST_F(SessionTest, APairedPhoneConnectsAndGetsTheWelcomeAndState) {
    platform::Host::setLocalizedName("Studio");
    auto paired = mac.pairedPhone("Pixel");
    paired->close();

    PhoneClient phone = mac.phone(paired->identity());
    auto welcome = phone.connectSession(mac.store().identityPublicKey());
    platform::Host::useMachineName();

    std::vector<std::string> features = {"front_app", "share_files", "volume",    "downloads", "send_to_phone",
                                         "stats",     "clip_image",  "zoom",      "shortcuts", "mic",
                                         "open_file", "now_playing", "audio",     "notes",     "timers",
                                         "mixer",     "tv_find",     "wake_send", "screens",   "streaming"};
    EXPECT_EQ(welcome["proto"], 1);
    EXPECT_EQ(welcome["proto_version"], "1.34.0");
    EXPECT_EQ(welcome["versions"], Message::array({1}));
    EXPECT_EQ(welcome["cid"], deviceID(mac.store().identityPublicKey()));
    EXPECT_EQ(welcome["name"], "Studio");
    EXPECT_EQ(welcome["system_name"], "Studio");
    EXPECT_EQ(welcome["os"], "mac");
    EXPECT_TRUE(welcome["os_version"].is_string());
    EXPECT_EQ(welcome["app_version"], "0.71.0");
    EXPECT_TRUE(welcome["catalogue_version"].is_string());
    EXPECT_EQ(welcome["features"].get<std::vector<std::string>>(), features) << "no \"ble\" while it is off, no \"tv\"";
    EXPECT_TRUE(welcome["unsupported"].is_array());
    EXPECT_EQ(welcome["permissions"], (Message{{"accessibility", true}, {"automation_finder", nullptr}}));
    EXPECT_EQ(welcome["paused"], false);
    EXPECT_EQ(welcome["locked"], false);
    EXPECT_TRUE(welcome["phone_nickname"].is_null());
    EXPECT_FALSE(welcome.contains("tv_brands"));
    for (const char* key : {"t", "proto", "proto_version", "versions", "cid", "name", "system_name", "os", "os_version",
                            "app_version", "catalogue_version", "features", "unsupported", "permissions", "paused",
                            "locked", "phone_nickname"})
        EXPECT_TRUE(welcome.contains(key)) << key;

    const auto& state = *phone.lastState();
    EXPECT_EQ(state["timers"], Message::array());
    EXPECT_EQ(state["tvs"], Message::array());
    EXPECT_FALSE(state.contains("id"));

    EXPECT_TRUE(mac.waitForLog("phone connected: Pixel over Wi-Fi"));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().connected() == std::vector<std::string>{"Pixel"}; }));
    auto stored = mac.store().phone(paired->identity().publicKey);
    ASSERT_TRUE(stored && stored->lastSeen);
}

TEST_F(SessionTest, NicknamesAndPermissionsInTheWelcome) {
    auto paired = mac.pairedPhone("Pixel");
    auto pid = paired->identity().pid();
    paired->close();
    mac.onQueue([&] { mac.store().setPhoneNickname(pid, ""); });
    platform::Accessibility::setProcessTrusted(false);
    PhoneClient phone = mac.phone(paired->identity());
    auto welcome = phone.connectSession(mac.store().identityPublicKey());
    platform::Accessibility::setProcessTrusted(true);
    EXPECT_EQ(welcome["phone_nickname"], "");
    EXPECT_EQ(welcome["permissions"]["accessibility"], false);
    EXPECT_TRUE(mac.waitForLog("phone connected: Pixel over Wi-Fi"));
}

TEST_F(SessionTest, ANewerSessionReplacesTheOlderOne) {
    auto first = mac.pairedPhone("Pixel");
    PhoneClient second = mac.phone(first->identity());
    second.connectSession(mac.store().identityPublicKey());
    EXPECT_EQ(first->expectBye(), "replaced");
    EXPECT_TRUE(mac.ui().waitUntil([&] { return connStates().size() == 1; }));
    EXPECT_EQ(connStates(), std::vector<std::string>{first->identity().pid() + ":active"});
}

TEST_F(SessionTest, HelloChecks) {
    auto paired = mac.pairedPhone("Pixel");
    paired->close();
    struct Case {
        const char* name;
        Message hello;
        std::optional<std::string> bye;  // nothing: the session opens
    };
    const std::vector<Case> cases = {
        {"majors 1 and 2", {{"versions", {1, 2}}, {"mode", "connect"}}, std::nullopt},
        {"major 1 as 1.0", {{"versions", {1.0}}, {"mode", "connect"}}, std::nullopt},
        {"only major 2", {{"versions", {2}}, {"mode", "connect"}}, "closing"},
        {"no versions", {{"mode", "connect"}}, "closing"},
        {"versions as text", {{"versions", {"1"}}, {"mode", "connect"}}, "closing"},
        {"no mode", {{"versions", {1}}}, "closing"},
        {"another mode", {{"versions", {1}}, {"mode", "watch"}}, "closing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneClient phone = mac.phone(paired->identity());
        phone.handshake(mac.store().identityPublicKey());
        Message hello = c.hello;
        hello["t"] = "hello";
        phone.send(hello);
        if (c.bye) {
            EXPECT_EQ(phone.expectBye(), *c.bye);
        } else {
            phone.expect("welcome");
            phone.expect("state");
        }
    }

    PhoneClient stranger = mac.phone();
    stranger.handshake(mac.store().identityPublicKey());
    stranger.hello("connect");
    EXPECT_EQ(stranger.expectBye(), "not_paired");
}

TEST_F(SessionTest, TheProtocolVersionIsKeptToItsFirst32Characters) {
    auto paired = mac.pairedPhone("Pixel");
    paired->close();
    auto versionOfSession = [&] {
        return mac.onQueue([&] {
            for (auto& [key, conn] : test::ServerProbe(mac.server()).conns())
                if (conn->state == Conn::State::active) return conn->protoVersion;
            return std::string("none");
        });
    };
    PhoneClient longer = mac.phone(paired->identity());
    longer.handshake(mac.store().identityPublicKey());
    longer.hello("connect", {{"proto_version", std::string(40, '9')}});
    longer.expect("welcome");
    EXPECT_EQ(versionOfSession(), std::string(32, '9'));
    longer.close();
    ASSERT_TRUE(mac.ui().waitUntil([&] { return connStates().empty(); }));

    PhoneClient missing = mac.phone(paired->identity());
    missing.handshake(mac.store().identityPublicKey());
    missing.send({{"t", "hello"}, {"versions", {1}}, {"mode", "connect"}});
    missing.expect("welcome");
    EXPECT_EQ(versionOfSession(), "1.0.0");
}

TEST_F(SessionTest, RemovingAPhoneTurnsItAwayAndItCannotComeBack) {
    auto phone = mac.pairedPhone("Pixel");
    mac.server().removePhone(phone->identity().pid());
    EXPECT_EQ(phone->expectBye(), "removed");
    EXPECT_TRUE(mac.store().phones().empty());
    PhoneClient again = mac.phone(phone->identity());
    EXPECT_THROW(again.connectSession(mac.store().identityPublicKey()), PhoneError);
    PhoneClient asked = mac.phone(phone->identity());
    asked.handshake(mac.store().identityPublicKey());
    asked.hello("connect");
    EXPECT_EQ(asked.expectBye(), "not_paired");
}

TEST_F(SessionTest, PauseAndLockAreBroadcastToSessionsOnly) {
    auto active = mac.pairedPhone("Pixel");
    auto [link, code] = mac.openPairing();
    PhoneClient pairing = mac.phone();
    pairing.handshake(link.computerKey);
    ASSERT_EQ(pairing.pairHello(PairAdmission::byCode(code))["t"], "pair.pending");

    mac.input().heldKeys["someone"] = {"shift"};
    mac.server().setPaused(true);
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"paused", true}}));
    EXPECT_TRUE(mac.onQueue([&] { return mac.input().heldKeys.empty(); })) << "pausing lets go of held keys";
    mac.server().setPaused(false);
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"paused", false}}));

    mac.onQueue([&] { mac.server().setLocked(true); });
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"locked", true}}));
    mac.onQueue([&] { mac.server().setLocked(false); });
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"locked", false}}));

    EXPECT_FALSE(pairing.receive(Millis(100))) << "a pairing phone hears no broadcast";

    // A session that opens while paused and locked says so in its welcome.
    mac.server().setPaused(true);
    mac.onQueue([&] { mac.server().setLocked(true); });
    active->expect("state");
    active->expect("state");
    PhoneClient later = mac.phone(active->identity());
    auto welcome = later.connectSession(mac.store().identityPublicKey());
    EXPECT_EQ(welcome["paused"], true);
    EXPECT_EQ(welcome["locked"], true);
}

// The program is stopped and started again over the same store and keychain: the phone it paired
// before is still known by the same Mac key.
TEST(Restart, APairedPhoneReconnectsToARestartedServer) {
    TempFolder folder;
    PhoneIdentity identity = PhoneIdentity::generate();
    Bytes macKey;
    {
        ServerHarness first(&folder.path());
        auto phone = first.pairedPhone("Pixel", identity);
        macKey = first.store().identityPublicKey();
    }
    ServerHarness second(&folder.path());
    EXPECT_EQ(second.store().identityPublicKey(), macKey);
    PhoneClient phone = second.phone(identity);
    auto welcome = phone.connectSession(macKey);
    EXPECT_EQ(welcome["cid"], deviceID(macKey));
    EXPECT_TRUE(second.waitForLog("phone connected: Pixel over Wi-Fi"));
}

// ---- the real program in a network namespace of its own -------------------------------------

// A network namespace with a private address on its loopback interface: the program sees phones
// from 10.x, a local address, while nothing leaves this machine.
class Namespace {
public:
    explicit Namespace(std::string address) : name_("corvane-pair-" + std::to_string(::getpid())), address_(std::move(address)) {
        run("ip netns del " + name_ + " 2>/dev/null");
        ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up") &&
              run("ip -n " + name_ + " addr add " + address_ + "/32 dev lo");
    }
    ~Namespace() { run("ip netns del " + name_ + " 2>/dev/null"); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Runs `work` on a thread that has entered the namespace; sockets it opens stay there.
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
class ProgramInNamespace {
public:
    ProgramInNamespace(const Namespace& ns, const std::string& home, std::uint16_t port) {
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
    ~ProgramInNamespace() { stop(); }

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
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

TEST(RealProgram, APairedPhoneGetsItsWelcomeAfterEveryRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    Namespace ns("10.213.7.1");
    ASSERT_TRUE(ns.ok());
    TempFolder home;
    const std::string dataDir = home / "Library/Application Support/Corvane Remote";

    // Paired once, by a server over the same store and keychain that the program will use.
    PhoneIdentity identity = PhoneIdentity::generate();
    Bytes macKey;
    {
        ServerHarness pairing(dataDir, home / ".corvane-keychain");
        pairing.pairedPhone("Pixel", identity);
        macKey = pairing.store().identityPublicKey();
    }

    const std::uint16_t port = 47391;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ProgramInNamespace program(ns, home.path(), port);
        ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();
        PhoneClient phone("10.213.7.1", port, identity);
        ns.enter([&] { phone.open(); });
        auto welcome = phone.connectSession(macKey);
        EXPECT_EQ(welcome["cid"], deviceID(macKey));
        EXPECT_TRUE(program.waitFor("phone connected: Pixel over Wi-Fi")) << program.output();
    }
}

}  // namespace
}  // namespace corvane::test
