// The server's intake, housekeeping tick, advertisement and broadcast.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Spec.h"
#include "Platform/Bonjour/Bonjour.h"
#include "tests/support/PhoneClient.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"

using namespace corvane;
using namespace corvane::test;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Sockets to the server that send nothing, as a phone still deciding would.
class RawSockets {
public:
    // Connects with a blocking call, so the TCP connection stands when this returns. Each socket
    // lives behind its own pointer, so a returned reference stays valid while later calls grow the
    // vector.
    tcp::socket& open(std::uint16_t port) {
        sockets_.emplace_back(std::make_unique<tcp::socket>(ctx_));
        sockets_.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return *sockets_.back();
    }
    // True when the server closed this socket (bounded real wait).
    static bool closedByServer(tcp::socket& s, std::chrono::milliseconds wait = 2000ms) {
        // Splits the wait into whole seconds and microseconds: 2000 ms gives 2 s and 0 us, 100 ms
        // gives 0 s and 100000 us.
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        ssize_t n = ::recv(s.native_handle(), &c, 1, 0);
        // An orderly close reads as 0 bytes and an abrupt one as ECONNRESET. A wait that runs out
        // gives -1 with another errno, so it counts as still open, and so does a received byte.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    // Declared before the sockets so that it is destroyed after them; they are bound to this
    // context. It is never run, since the calls here are blocking ones.
    asio::io_context ctx_;
    std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

// Waits (bounded, in real time) until the server's table holds `n` connections.
void waitForConns(ServerHarness& f, std::size_t n) {
    // At most 2000 rounds with 1 ms of sleep in each, so 2 s of real time or somewhat more. The
    // test clock plays no part: accepting a TCP connection takes real time even while that clock
    // stands still.
    for (int i = 0; i < 2000; ++i) {
        if (f.onQueue([&] { return test::ServerProbe(f.server()).conns().size(); }) == n) return;
        std::this_thread::sleep_for(1ms);
    }
    // FAIL returns from this helper alone. The calling test is marked as failed but runs on to its
    // next line.
    FAIL() << "the server never held " << n << " connections";
}

// Waits (bounded, in real time) until an accepted connection waits for a handshake slot.
void waitForIntakeToWait(ServerHarness& f) {
    for (int i = 0; i < 2000; ++i) {
        // A connection in this position is not in the table yet, so waitForConns cannot see it and
        // the intake itself has to be asked.
        if (f.onQueue([&] { return test::ServerProbe(f.server()).intakeWaits(); })) return;
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "no connection ever waited for a handshake slot";
}

}  // namespace

// ---- housekeeping tick -----------------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    Conn::State state;
    // Puts a pairing commitment on the connection before the clock moves. It separates the two
    // pending rows of the table: 10 s with it, 45 s without.
    bool commitment;
    // Both times count from admission, in seconds of the test clock. They lie 0.25 s apart, which
    // pins each limit from both sides: at exactly 5.0 s a silent handshake is still open, at 5.25
    // s it is gone.
    double quiet;      // still open after this long
    double closed;     // closed by this time
    const char* reason;
};

class ServerTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// Brings a connection straight into the state of the row, then moves the clock in two steps, up to
// the last moment it must survive and then just past it.
TEST_P(ServerTimeouts, CloseConnectionsOnTheTestClock) {
    const auto& c = GetParam();
    ServerHarness f{HarnessOptions{.start = false}};
    f.server().start();
    ScriptedPhone phone(f.computerKey());
    // A connection still in its handshake has no session keys, so it comes from admit(); the later
    // states need the scripted phone to have been through the handshake first.
    auto [conn, link] = c.state == Conn::State::handshake ? f.admit() : f.admitSession(phone, c.state);
    // The commitment is written straight into the pairer, with no pairing messages exchanged. The
    // capture conn = conn makes an ordinary variable of the structured binding for the lambda to
    // hold.
    if (c.commitment) f.onQueue([&, conn = conn] { test::ServerProbe(f.server()).pairer(*conn).commit = Bytes(32, 1); });
    f.clock().advance(seconds(c.quiet));
    EXPECT_NE(f.onQueue([&, conn = conn] { return conn->state; }), Conn::State::closed);
    // Advances by the difference, not the full time: for the silent session 45.0 s have passed
    // already and 0.25 s is added.
    f.clock().advance(seconds(c.closed - c.quiet));
    f.onQueue([&, conn = conn, link = link] {
        EXPECT_EQ(conn->state, Conn::State::closed);
        EXPECT_EQ(conn->closeReason, c.reason);
        EXPECT_EQ(link->closes, 1);
        // Leaves room for the one write a secured phone has already had from its admission; a bye
        // would come as a second one.
        EXPECT_TRUE(link->written.size() <= 1u) << "a time-out sends no bye";
    });
}

// The last argument turns each row's name into the test's name, so the names must be unique and
// made of letters, digits or underscores. The pending state appears twice because an unrevealed
// commitment has the shorter limit of 10 s.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerTimeouts,
    ::testing::Values(
        TimeoutCase{"silentHandshake", Conn::State::handshake, false, 5.0, 5.25, "handshake not finished in time"},
        TimeoutCase{"noHello", Conn::State::awaitHello, false, 5.0, 5.25, "handshake not finished in time"},
        TimeoutCase{"unrevealedPairing", Conn::State::pending, true, 10.0, 10.25, "pairing check not finished in time"},
        TimeoutCase{"silentPending", Conn::State::pending, false, 45.0, 45.25, "nothing heard for 45 s"},
        TimeoutCase{"silentSession", Conn::State::active, false, 45.0, 45.25, "nothing heard for 45 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers two timers that the same incoming message restarts: the 45 s silence limit of the session
// and the much shorter lease on held keys.
TEST(ServerTick, MessagesHoldASessionOpenAndTheHoldLeaseReleasesKeys) {
    ServerHarness f{HarnessOptions{.start = false}};
    f.server().start();
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::active, "Ann");
    const std::string pid = f.onQueue([&, conn = conn] { return conn->phone->pid; });
    // The 80 s in total are well past the 45 s limit, so the session survives only if each message
    // starts the silence count again; the longest gap is 20 s.
    for (int i = 0; i < 4; ++i) {  // 80 s with a message every 20 s
        f.clock().advance(seconds(20));
        f.onQueue([&, link = link] { link->deliver(phone.seal({{"t", "held"}})); });
    }
    EXPECT_EQ(f.onQueue([&, conn = conn] { return conn->state; }), Conn::State::active);

    // The held key is put in directly, under the phone's pid. The lease counts from the last
    // message, which the loop delivered just before, so 0.75 s later it has not run out.
    f.onQueue([&] { f.input().heldKeys[pid] = {"cmd"}; });
    f.clock().advance(seconds(0.75));
    EXPECT_EQ(f.countLog("hold lease expired; releasing"), 0u);
    // After this message 1.0 s passes without a release, though 1.75 s have gone by since the
    // message before it. Another 0.5 s makes 1.5 s of silence, and the key is let go.
    f.onQueue([&, link = link] { link->deliver(phone.seal({{"t", "held"}})); });  // renews the lease
    f.clock().advance(seconds(1.0));
    EXPECT_EQ(f.countLog("hold lease expired; releasing"), 0u);
    f.clock().advance(seconds(0.5));
    EXPECT_EQ(f.countLog("hold lease expired; releasing"), 1u);
    EXPECT_TRUE(f.onQueue([&] { return f.input().heldKeys.empty(); }));
    // With the keys released there is nothing left to expire, so later ticks must not log the
    // release again.
    f.clock().advance(seconds(2));
    EXPECT_EQ(f.countLog("hold lease expired; releasing"), 1u);
}

TEST(ServerTick, APairingWindowClosesAfterItsTimeOnlyWhenNoPhoneWaits) {
    ServerHarness f{HarnessOptions{.start = false}};
    f.server().start();
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::pending);
    // Builds the pairing window by hand, opened now and with this connection as its waiting phone,
    // so the test needs no pairing exchange.
    f.onQueue([&, conn = conn] {
        test::ServerProbe(f.server()).pairing().emplace();
        test::ServerProbe(f.server()).pairing()->opened = f.clock().now();
        test::ServerProbe(f.server()).pairing()->pending = conn;
    });
    // The pings are 25 s apart to stay under the 45 s silence limit. Without them the phone would
    // be dropped and the window would no longer have anyone waiting in it.
    for (int i = 0; i < 13; ++i) {  // 325 s, a ping every 25 s keeps the pending phone
        f.clock().advance(seconds(25));
        f.onQueue([&, link = link] { link->deliver(phone.seal({{"t", "ping"}})); });
    }
    EXPECT_TRUE(f.onQueue([&] { return test::ServerProbe(f.server()).pairing().has_value(); }));
    // Once the waiting phone is gone nothing holds the window open, and a quarter of a second on
    // the clock is enough for it to disappear.
    f.onQueue([&, conn = conn] { conn->close("closed by this Mac"); });
    f.clock().advance(seconds(0.25));
    EXPECT_FALSE(f.onQueue([&] { return test::ServerProbe(f.server()).pairing().has_value(); }));
}

TEST(ServerTick, RateStampsOfHostsThatLeftAreForgotten) {
    ServerHarness f{HarnessOptions{.start = false}};
    f.server().start();
    // Plants one stamp in each of the two tables, under different hosts. Both must be empty after
    // 61 s although neither host is heard from again; otherwise the tables would grow with every
    // address ever seen.
    f.onQueue([&] {
        test::ServerProbe(f.server()).attempts()["10.0.0.1"] = {f.clock().now()};
        test::ServerProbe(f.server()).keyAsks()["10.0.0.2"] = {f.clock().now()};
    });
    f.clock().advance(seconds(61));
    EXPECT_TRUE(f.onQueue([&] { return test::ServerProbe(f.server()).attempts().empty() && test::ServerProbe(f.server()).keyAsks().empty(); }));
    // Taking back the only stamp of a key drops the key too.
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admit();
    f.onQueue([&, conn = conn] {
        // The connection and the table must carry the same key and the same time for the stamp to
        // be found. The test clock moves only when advanced, so both calls of now() agree.
        conn->rateStamp = Conn::RateStamp{"10.0.0.3", f.clock().now()};
        test::ServerProbe(f.server()).attempts()["10.0.0.3"] = {f.clock().now()};
        EXPECT_EQ(f.server().uncount(*conn), std::optional<std::string>("10.0.0.3"));
        EXPECT_TRUE(test::ServerProbe(f.server()).attempts().empty());
        // The second call has nothing left to take back and returns no key, so one connection
        // cannot be uncounted twice.
        EXPECT_EQ(f.server().uncount(*conn), std::nullopt);
    });
}

// ---- intake over TCP -------------------------------------------------------------------------

TEST(ServerIntake, CompletesTheHandshakeWithThePhonesInitiator) {
    ServerHarness f{HarnessOptions{.start = false}};
    auto port = f.startListening();
    f.openPairing();  // the phone's key is new to the Mac: it may only pair
    EXPECT_EQ(f.countLog("listening on port " + std::to_string(port)), 1u);
    PhoneClient phone("127.0.0.1", port);
    phone.handshake(f.computerKey());
    EXPECT_TRUE(phone.secured());
    // The phone can be secured before this thread looks at the server's table, and the next line
    // reads the first entry, so the table must not be empty by then.
    waitForConns(f, 1);
    EXPECT_EQ(f.onQueue([&] { return test::ServerProbe(f.server()).conns().begin()->second->state; }), Conn::State::awaitHello);
    // The hello never comes: closed on time, silently.
    f.clock().advance(seconds(5.25));
    EXPECT_TRUE(phone.waitClosed());
    EXPECT_TRUE(f.onQueue([&] { return test::ServerProbe(f.server()).conns().empty(); }));
}

// There are eight handshake slots. The test fills them, lets a ninth connection queue, and then
// checks that slots are freed oldest first, one for each newcomer.
TEST(ServerIntake, WithEveryHandshakeSlotTakenTheOldestSilentConnectionMakesWay) {
    ServerHarness f{HarnessOptions{.start = false}};
    auto port = f.startListening();
    RawSockets raw;
    std::vector<tcp::socket*> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(&raw.open(port));
        // Waiting for each connection before opening the next fixes their order in the server, so
        // silent[0] is certain to be the oldest and silent[1] the next.
        waitForConns(f, static_cast<std::size_t>(i + 1));
    }
    // Too new to make way yet: the ninth waits for a slot, and so does everything behind it.
    tcp::socket& ninth = raw.open(port);
    // The ninth must have reached the intake before the clock moves; otherwise the grace could
    // pass before anything waits for a slot.
    waitForIntakeToWait(f);
    // The client's connect has succeeded by now, yet the table still holds eight: the ninth gets
    // no entry until a slot is free.
    EXPECT_EQ(f.onQueue([&] { return test::ServerProbe(f.server()).conns().size(); }), 8u);
    f.clock().advance(seconds(Server::handshakeGrace));
    EXPECT_TRUE(RawSockets::closedByServer(*silent[0]));
    // The shorter wait is for the case expected to stay open, since it is then spent in full.
    // After the swap the table is back at eight: seven old connections and the ninth.
    EXPECT_FALSE(RawSockets::closedByServer(ninth, std::chrono::milliseconds(100)));
    waitForConns(f, 8);
    // A phone gets in (the tenth of this host within the minute, which the host may still open),
    // to pair.
    f.openPairing();
    PhoneClient phone("127.0.0.1", port);
    phone.handshake(f.computerKey());
    EXPECT_TRUE(phone.secured());
    EXPECT_TRUE(RawSockets::closedByServer(*silent[1]));
    // Two connections have made way by now, silent[0] and silent[1], but the log has one line for
    // the whole crowd.
    EXPECT_EQ(f.countLog("many connections are opening without a handshake; the oldest make way for new ones"), 1u);
}

// Follows a sliding minute. The accepts are stamped at 1, 2, up to 10 s, so the eleventh at 10 s
// is refused, and the first stamp to age out is the one from 1 s.
TEST(ServerIntake, TheEleventhAcceptOfAHostWithinAMinuteIsRefused) {
    ServerHarness f{HarnessOptions{.start = false}};
    auto port = f.startListening();
    f.openPairing();  // the phones' keys are new to the Mac: they may only pair
    std::vector<std::unique_ptr<PhoneClient>> phones;
    for (int i = 0; i < 10; ++i) {
        f.clock().advance(seconds(1));
        phones.push_back(std::make_unique<PhoneClient>("127.0.0.1", port));
        phones.back()->handshake(f.computerKey());  // out of the handshake count, still stamped
    }
    RawSockets raw;
    // Room in the limit does not return when phones leave: the early ones have already been closed
    // for want of a hello, but their stamps still count.
    EXPECT_TRUE(RawSockets::closedByServer(raw.open(port)));
    // 60 s after the first accept, one more is let in (the refusal did not extend the block).
    f.clock().advance(seconds(50));
    EXPECT_TRUE(RawSockets::closedByServer(raw.open(port)));
    f.clock().advance(seconds(1));
    PhoneClient late("127.0.0.1", port);
    late.handshake(f.computerKey());
    EXPECT_TRUE(late.secured());
}

TEST(ServerIntake, ANonLocalPeerIsRefusedWithALogLineAndCountsForNothing) {
    ServerHarness f{HarnessOptions{.start = false, .allowLoopback = false}};
    auto port = f.startListening();
    RawSockets raw;
    EXPECT_TRUE(RawSockets::closedByServer(raw.open(port)));
    EXPECT_EQ(f.countLog("refused connection from a non-local address"), 1u);
    // The refusal comes before any counting, so a refused peer uses up neither an accept stamp nor
    // a place in the table.
    EXPECT_TRUE(f.onQueue([&] { return test::ServerProbe(f.server()).attempts().empty() && test::ServerProbe(f.server()).conns().empty(); }));

    // Once a minute per host at the most, with the count of the refusals in between.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(RawSockets::closedByServer(raw.open(port)));
    f.advance(59.75);
    EXPECT_EQ(f.logLines().back(), "refused connection from a non-local address");
    f.advance(0.5);
    EXPECT_EQ(f.logLines().back(), "refused connection from a non-local address (4 more from the same address in the last minute)");
    // A minute without refusals must add no line, so there is never a summary of zero.
    const auto lines = f.logLines().size();
    f.advance(61);
    EXPECT_EQ(f.logLines().size(), lines);
    EXPECT_TRUE(RawSockets::closedByServer(raw.open(port)));
    // The summary begins with the same words but is not counted, because countLog compares whole
    // lines: the two are the first refusal and the one just now.
    EXPECT_EQ(f.countLog("refused connection from a non-local address"), 2u);
}

// IPv6 addresses share a key when their first four groups, the /64 network, agree: fd00:1:2:3 with
// any ending is one host to the limits, and fd00:1:2:4 is another. Leading zeros make no
// difference, and an IPv4 address mapped into IPv6 has the key of the plain address.
TEST(ServerIntake, RateKeysGroupIPv6ByItsNetworkAndIPv4ByAddress) {
    EXPECT_EQ(Server::rateKey("fd00:1:2:3:aaaa::1"), Server::rateKey("fd00:1:2:3:bbbb::2"));
    EXPECT_NE(Server::rateKey("fd00:1:2:3::1"), Server::rateKey("fd00:1:2:4::1"));
    EXPECT_EQ(Server::rateKey("fd00:0001:0002:0003::1"), Server::rateKey("fd00:1:2:3::9"));
    EXPECT_NE(Server::rateKey("10.0.0.1"), Server::rateKey("10.0.0.2"));
    EXPECT_EQ(Server::rateKey("::ffff:10.0.0.1"), Server::rateKey("10.0.0.1"));
}

// ---- listener and advertisement ----------------------------------------------------------------

namespace {

// Takes the first four characters of the rotating ID, so the advertised name changes along with
// it: an ID starting with 12ab gives "Corvane Remote 12ab".
std::string expectedName(const std::string& rid) { return "Corvane Remote " + rid.substr(0, 4); }

// Holds a port the way another program would.
struct PortSquatter {
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    PortSquatter() {
        acceptor.open(tcp::v6());
        // Has to be set before the bind. One socket then takes the port for IPv4 and IPv6 alike,
        // so the server cannot get it through either. Port 0 in the bind lets the system choose a
        // free one, which port() reads back.
        acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind(tcp::endpoint(tcp::v6(), 0));
        acceptor.listen();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The descriptor of the listening socket on `port` in this process.
int listeningDescriptor(std::uint16_t port) {
    // Starts after the three standard streams. The server runs in this very process, so its
    // descriptors can be found by trying the numbers; one that is closed or not a socket fails in
    // getsockname and is passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optLen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        // Accepted connections have the same local port as their listener, so the port alone would
        // not tell them apart; SO_ACCEPTCONN is set for the listener.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening) continue;
        std::uint16_t p = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        if (p == port) return fd;
    }
    return -1;
}

}  // namespace

TEST(ServerListener, AdvertisesTheRotatingIDAndRenewsItOnlyWhenItChanges) {
    ServerHarness f{HarnessOptions{.start = false}};
    auto port = f.startListening();
    auto rid = rotatingID(f.store().discoveryKey(), f.clock().wallNow());
    auto service = platform::Bonjour::shared().current(port);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name, expectedName(rid));
    EXPECT_EQ(service->type, "_corvaneconsole._tcp");
    EXPECT_EQ(service->txt, (std::map<std::string, std::string>{{"pv", "1"}, {"rid", rid}}));
    EXPECT_EQ(textOf(f.onQueue([&] { return f.server().bleInfo(); })), "{\"pv\":[1],\"rid\":\"" + rid + "\"}");

    // Within one period the check runs every 30 s and changes nothing; the next period's ID is
    // advertised at the latest 30 s after it starts.
    auto periodEnd = std::chrono::system_clock::time_point(
        std::chrono::seconds((rotatingPeriod(f.clock().wallNow()) + 1) * static_cast<std::uint64_t>(Spec::ridPeriod)));
    auto untilNext = std::chrono::duration_cast<Duration>(periodEnd - f.clock().wallNow());
    f.clock().advance(untilNext - seconds(1));
    auto history = platform::Bonjour::shared().history(port);
    if (rotatingID(f.store().discoveryKey(), f.clock().wallNow()) == rid) {
        EXPECT_EQ(history.size(), 1u);
    }
    // The clock stood 1 s before the boundary, so this lands 30 s after it, the latest moment at
    // which the periodic check may notice the new ID.
    f.clock().advance(seconds(31));
    auto next = rotatingID(f.store().discoveryKey(), f.clock().wallNow());
    ASSERT_NE(next, rid);
    EXPECT_EQ(platform::Bonjour::shared().current(port)->txt.at("rid"), next);
    EXPECT_EQ(platform::Bonjour::shared().current(port)->name, expectedName(next));
    // One entry for the first ID and one for its successor: the checks in between that found the
    // same ID did not advertise again.
    EXPECT_EQ(platform::Bonjour::shared().history(port).size(), 2u);
}

TEST(ServerListener, FallsBackToAFreePortWhenTheConfiguredOneIsTaken) {
    // Must exist before the harness and outlive it, so that the port is taken both when the server
    // asks for it and afterwards.
    PortSquatter squatter;
    ServerHarness f{HarnessOptions{.start = false, .port = squatter.port()}};
    auto port = f.startListening();
    EXPECT_NE(port, squatter.port());
    const auto p = std::to_string(port);
    EXPECT_EQ(f.countLog("listening on port " + p + " (port " + std::to_string(squatter.port()) +
                         " is taken by another program; phones must use port " + p + ")"),
              1u)
        << "the start-up line names the port phones must use";
    EXPECT_TRUE(platform::Bonjour::shared().current(port));
    PhoneClient phone("127.0.0.1", port);
    phone.handshake(f.computerKey());
    EXPECT_TRUE(phone.secured());
}

TEST(ServerListener, AListenerThatFailsIsReplacedAndTheReplacementAdvertisedAtOnce) {
    ServerHarness f{HarnessOptions{.start = false}};
    auto first = f.startListening();
    ASSERT_TRUE(platform::Bonjour::shared().current(first));
    int fd = listeningDescriptor(first);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);  // the pending accept fails as a broken listener's would
    std::uint16_t second = 0;
    // Ends as soon as the server reports a port that is neither 0 nor the old one, or after 2000
    // rounds. Real time is needed because the failing accept is a real socket event.
    for (int i = 0; i < 2000 && (second == 0 || second == first); ++i) {
        second = f.onQueue([&] { return f.server().listeningPort(); });
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(second, first);
    EXPECT_FALSE(platform::Bonjour::shared().current(first));
    // The test clock is never moved in this test, so the advertisement cannot have come from the
    // 30 s check; it has to come with the new listener.
    auto service = platform::Bonjour::shared().current(second);
    ASSERT_TRUE(service) << "the replacement must not wait for the next rotating ID";
    EXPECT_EQ(service->txt.at("rid"), rotatingID(f.store().discoveryKey(), f.clock().wallNow()));
}

// ---- sessions seen from the server ------------------------------------------------------------

TEST(ServerSessions, BroadcastReachesActiveSessionsOnly) {
    ServerHarness f{HarnessOptions{.start = false}};
    ScriptedPhone a(f.computerKey()), b(f.computerKey()), c(f.computerKey());
    auto [active, activeLink] = f.admitSession(a, Conn::State::active, "A");
    auto [pending, pendingLink] = f.admitSession(b, Conn::State::pending);
    auto [hello, helloLink] = f.admitSecured(c);
    f.onQueue([&] { f.server().broadcast({{"t", "state"}, {"paused", true}}); });
    f.onQueue([&, al = activeLink, pl = pendingLink, hl = helloLink] {
        // Opening starts at index 1 because the first write belongs to the admission. The other
        // two links still hold just that write, so the broadcast passed them by.
        auto got = a.open(al->written, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Message({{"t", "state"}, {"paused", true}}));
        EXPECT_EQ(pl->written.size(), 1u);
        EXPECT_EQ(hl->written.size(), 1u);
    });
    // The action engine's state changes go out the same way, with "t" of the server's.
    f.actions().onStateChange({{"t", "other"}, {"keep_awake_until_off", true}});
    // An empty turn on the queue gives anything the callback put there a chance to run before the
    // writes are read. The new message is then at index 2.
    f.onQueue([] {});
    f.onQueue([&, al = activeLink] {
        auto got = a.open(al->written, 2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], Message({{"t", "other"}, {"keep_awake_until_off", true}}));
    });
}

TEST(ServerSessions, TheConnectedListAndActivePhonesKeepEqualNames) {
    ServerHarness f{HarnessOptions{.start = false}};
    auto* ui = &f.ui();
    ScriptedPhone a(f.computerKey()), b(f.computerKey()), c(f.computerKey());
    auto [c1, l1] = f.admitSession(a, Conn::State::active, "Zed");
    auto [c2, l2] = f.admitSession(b, Conn::State::active, "Amy");
    auto [c3, l3] = f.admitSession(c, Conn::State::active, "Amy");
    f.onQueue([&] { f.server().reportConnections(); });
    // The names come sorted, and two phones called Amy stay two entries. The list reaches the
    // interface in its own time, hence the wait.
    EXPECT_TRUE(ui->waitUntil([&] { return ui->connected() == std::vector<std::string>{"Amy", "Amy", "Zed"}; }));
    auto phones = f.server().activePhones();
    ASSERT_EQ(phones.size(), 3u);
    EXPECT_EQ(phones[0].second, "Amy");
    EXPECT_EQ(phones[2].second, "Zed");
    // No reportConnections() follows here: closing a session must update the connected list by
    // itself.
    f.onQueue([&, c1 = c1] { c1->close("closed by this Mac"); });
    EXPECT_TRUE(ui->waitUntil([&] { return ui->connected() == std::vector<std::string>{"Amy", "Amy"}; }));
}
