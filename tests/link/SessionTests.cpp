// Sessions end to end: hello, the welcome and state, replacement, removal, and the paused and
// locked switches, over loopback TCP against a server in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CorvaneCore/link/Identifiers.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/Host.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"

namespace corvane::test {
namespace {

// Each test gets a fixture of its own, and so a fresh server, store and interface. The harness is
// built with its default options, and no test here has to start the server.
class SessionTest : public ::testing::Test {
protected:
    ServerHarness mac;

    // Gives the pid of each connection whose phone is known, with ":active" added for an open
    // session; one without a phone yet is left out. The strings are built on the server's queue,
    // so the test thread never walks the live table.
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
    // The name is a setting of the whole process, so it is put back as soon as the welcome has
    // arrived, before any check can end the test.
    platform::Host::setLocalizedName("Studio");
    // This first session only does the pairing. The phone then comes back with the same identity,
    // so what follows is the welcome of a returning phone.
    auto paired = mac.pairedPhone("Pixel");
    paired->close();

    PhoneClient phone = mac.phone(paired->identity());
    auto welcome = phone.connectSession(mac.store().identityPublicKey());
    platform::Host::useMachineName();

    // Compared as a list, so the order counts as well as the names; a new feature in the server
    // needs its place here too.
    std::vector<std::string> features = {"front_app", "share_files", "volume",    "downloads", "send_to_phone",
                                         "stats",     "clip_image",  "zoom",      "shortcuts", "mic",
                                         "open_file", "now_playing", "audio",     "notes",     "timers",
                                         "mixer",     "tv_find",     "wake_send", "screens",   "streaming", "tv"};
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
    EXPECT_EQ(welcome["features"].get<std::vector<std::string>>(), features) << "no \"ble\" while it is off";
    EXPECT_TRUE(welcome["unsupported"].is_array());
    EXPECT_EQ(welcome["permissions"], (Message{{"accessibility", true}, {"automation_finder", nullptr}}));
    EXPECT_EQ(welcome["paused"], false);
    EXPECT_EQ(welcome["locked"], false);
    EXPECT_TRUE(welcome["phone_nickname"].is_null());
    EXPECT_EQ(welcome["tv_brands"], Message::array({"lg"}));
    for (const char* key : {"t", "proto", "proto_version", "versions", "cid", "name", "system_name", "os", "os_version",
                            "app_version", "catalogue_version", "features", "unsupported", "permissions", "paused",
                            "locked", "phone_nickname"})
        EXPECT_TRUE(welcome.contains(key)) << key;

    // The state that follows the welcome was already taken in by connectSession, which keeps it
    // for the test. It has no "id" because it answers no request.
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
    // An empty nickname is not the same as none: the welcome must give "" here, while a phone that
    // never had one set gets null.
    mac.onQueue([&] { mac.store().setPhoneNickname(pid, ""); });
    // Also a setting of the whole process. It has to be off while the session opens, since the
    // welcome reports it, and it is switched back before the checks.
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
    // The same identity means the same pid, and a phone has one session at a time, so opening the
    // second ends the first with the bye "replaced".
    PhoneClient second = mac.phone(first->identity());
    second.connectSession(mac.store().identityPublicKey());
    EXPECT_EQ(first->expectBye(), "replaced");
    // The bye can arrive before the old connection has left the server's table, so the count is
    // polled until one is left.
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
    // A list of versions passes when it holds the number 1, so {1, 2} and {1.0} open a session,
    // but the text "1" does not. A missing or unknown mode is turned away with the same "closing"
    // as a bad version.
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

    // An unknown key gets through the handshake; the refusal comes after the hello and has a
    // reason of its own, "not_paired", so a phone can tell it from a malformed hello.
    PhoneClient stranger = mac.phone();
    stranger.handshake(mac.store().identityPublicKey());
    stranger.hello("connect");
    EXPECT_EQ(stranger.expectBye(), "not_paired");
}

TEST_F(SessionTest, TheProtocolVersionIsKeptToItsFirst32Characters) {
    auto paired = mac.pairedPhone("Pixel");
    paired->close();
    // Returns the version of the first active session it meets, so the answer is clear only while
    // there is just one.
    auto versionOfSession = [&] {
        return mac.onQueue([&] {
            for (auto& [key, conn] : test::ServerProbe(mac.server()).conns())
                if (conn->state == Conn::State::active) return conn->protoVersion;
            return std::string("none");
        });
    };
    PhoneClient longer = mac.phone(paired->identity());
    longer.handshake(mac.store().identityPublicKey());
    // A value that is too long is cut, not refused: 40 nines go in, the session opens and 32 are
    // kept.
    longer.hello("connect", {{"proto_version", std::string(40, '9')}});
    longer.expect("welcome");
    EXPECT_EQ(versionOfSession(), std::string(32, '9'));
    longer.close();
    // The old session must be gone before the next one opens, or the lookup could return its 32
    // nines again.
    ASSERT_TRUE(mac.ui().waitUntil([&] { return connStates().empty(); }));

    PhoneClient missing = mac.phone(paired->identity());
    missing.handshake(mac.store().identityPublicKey());
    // Written out by hand so that it carries no proto_version at all; the session then counts as
    // "1.0.0".
    missing.send({{"t", "hello"}, {"versions", {1}}, {"mode", "connect"}});
    missing.expect("welcome");
    EXPECT_EQ(versionOfSession(), "1.0.0");
}

TEST_F(SessionTest, RemovingAPhoneTurnsItAwayAndItCannotComeBack) {
    auto phone = mac.pairedPhone("Pixel");
    // Removal does both things at once: it ends the open session with a bye and takes the phone
    // out of the store, so its key is unknown from then on.
    mac.server().removePhone(phone->identity().pid());
    EXPECT_EQ(phone->expectBye(), "removed");
    EXPECT_TRUE(mac.store().phones().empty());
    PhoneClient again = mac.phone(phone->identity());
    // No welcome comes, so connectSession throws. The second attempt goes step by step, to read
    // the reason the server gives.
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
    // This phone is now connected and secured but only pending, so it would be reached if
    // broadcasts went to every connection.
    ASSERT_EQ(pairing.pairHello(PairAdmission::byCode(code))["t"], "pair.pending");

    mac.input().heldKeys["someone"] = {"shift"};
    mac.server().setPaused(true);
    // The whole message is compared, so a switch sends the field that changed and nothing else: no
    // "locked" beside "paused".
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"paused", true}}));
    EXPECT_TRUE(mac.onQueue([&] { return mac.input().heldKeys.empty(); })) << "pausing lets go of held keys";
    mac.server().setPaused(false);
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"paused", false}}));

    mac.onQueue([&] { mac.server().setLocked(true); });
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"locked", true}}));
    mac.onQueue([&] { mac.server().setLocked(false); });
    EXPECT_EQ(active->expect("state"), (Message{{"t", "state"}, {"locked", false}}));

    // Four broadcasts have gone out by now, two for each switch. Receiving nothing within 100 ms
    // of real time shows that none was meant for this phone.
    EXPECT_FALSE(pairing.receive(Millis(100))) << "a pairing phone hears no broadcast";

    // A session that opens while paused and locked says so in its welcome.
    mac.server().setPaused(true);
    mac.onQueue([&] { mac.server().setLocked(true); });
    // One state for each switch. Once both have arrived, the server has applied both, and the
    // session opened next must report them.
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
    // Nothing is paired with the second server: it knows this phone from the stored data alone,
    // and the phone still expects the key of the first run.
    PhoneClient phone = second.phone(identity);
    auto welcome = phone.connectSession(macKey);
    EXPECT_EQ(welcome["cid"], deviceID(macKey));
    EXPECT_TRUE(second.waitForLog("phone connected: Pixel over Wi-Fi"));
}

// ---- the real program in a network namespace of its own -------------------------------------

TEST(RealProgram, APairedPhoneGetsItsWelcomeAfterEveryRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The program sees the phone at 10.x, a local address, while nothing leaves this machine.
    NetworkNamespace ns("pair", "10.213.7.1");
    ASSERT_TRUE(ns.ok());
    TempFolder home;
    PhoneIdentity identity = PhoneIdentity::generate();
    // The pairing is written into the home folder before the program first runs, so no window has
    // to be opened and the Mac key is known in advance.
    const Bytes macKey = ServerHarness::pairForProgram(home.path(), identity);

    // The program is a process of its own and is told its port on the command line, so the test
    // can use the same one in both runs.
    const std::uint16_t port = 47391;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Destroyed at the end of each round, so the second round starts a new process over the
        // same home folder.
        Program program({.netns = ns.name()}, home.path(), {"--port", std::to_string(port)});
        // Connecting earlier could fail because nothing listens yet. The program's output is added
        // to the failure message, as it is the only view into the other process.
        ASSERT_TRUE(program.waitFor("listening on port " + std::to_string(port))) << program.output();
        PhoneClient phone("10.213.7.1", port, identity);
        // A socket belongs to the namespace it was created in, so only the opening has to happen
        // inside; the handshake and the session then run over that socket from out here.
        ns.enter([&] { phone.open(); });
        auto welcome = phone.connectSession(macKey);
        EXPECT_EQ(welcome["cid"], deviceID(macKey));
        EXPECT_TRUE(program.waitFor("phone connected: Pixel over Wi-Fi")) << program.output();
    }
}

}  // namespace
}  // namespace corvane::test
