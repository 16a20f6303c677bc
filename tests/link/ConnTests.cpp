// The connection's state gate, sending and closing, over scripted links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "CorvaneConsoleMac/link/Pairing.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Spec.h"
#include "Platform/Foundation/Files.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ServerProbe.h"

using namespace corvane;
using namespace corvane::test;

namespace {

class ConnTest : public ::testing::Test {
protected:
    ServerHarness f{HarnessOptions{.start = false}};
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST_F(ConnTest, HandshakeAnswersMessageTwoInTheClearAndWaitsForHello) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSecured(phone);
    f.onQueue([&, conn = conn, link = link] {
        EXPECT_EQ(conn->state, Conn::State::awaitHello);
        ASSERT_EQ(link->written.size(), 1u);
        EXPECT_EQ(link->written[0].size(), 2u + 48u);
        ASSERT_TRUE(conn->transport);
        EXPECT_EQ(conn->transport->remoteStatic(), phone.key().publicKey());
        EXPECT_FALSE(conn->responder);
        EXPECT_EQ(f.server().handshakes(), 0u);
    });
}

TEST_F(ConnTest, AFrameThatIsNoNoiseMessageClosesWithoutReply) {
    ScriptedPhone phone(Bytes(32, 7));  // the wrong computer key
    auto [conn, link] = f.admit();
    f.onQueue([&, conn = conn, link = link] {
        link->deliver(phone.hello1());
        EXPECT_EQ(conn->state, Conn::State::closed);
        EXPECT_EQ(conn->closeReason, "closed by this Mac");
        EXPECT_TRUE(link->written.empty());
        EXPECT_EQ(link->closes, 1);
        EXPECT_TRUE(test::ServerProbe(f.server()).conns().empty());
    });
}

TEST_F(ConnTest, TheKeyRequestMarkerNeverReachesNoise) {
    auto [conn, link] = f.admit();
    f.onQueue([&, conn = conn, link = link] {
        const std::string_view m = PairingWindow::keyRequestMarker;
        conn->rateStamp = Conn::RateStamp{"10.0.0.9", f.clock().now()};
        test::ServerProbe(f.server()).attempts()["10.0.0.9"] = {f.clock().now()};
        link->deliver(Framing::frame(Bytes(m.begin(), m.end())));
        // Only the key request takes the accept stamp back; a failed handshake would not.
        EXPECT_FALSE(conn->rateStamp);
        EXPECT_EQ(test::ServerProbe(f.server()).attempts().count("10.0.0.9"), 0u);
        EXPECT_EQ(conn->state, Conn::State::closed);
    });
}

TEST_F(ConnTest, FramesOfOneChunkRunInOrderAndStopAtTheClose) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::pending);
    f.onQueue([&, conn = conn, link = link] {
        // A ping, a broken message (dropped, the counter still moves on), a ping split across two
        // chunks, then a message the state forbids, then a ping that must never be looked at.
        Bytes ping1 = phone.seal({{"t", "ping"}, {"id", 1}, {"ts", "x"}});
        Bytes broken = phone.seal(Message::parse("[1]"));
        Bytes ping2 = phone.seal({{"t", "ping"}, {"id", 2}});
        link->deliver(concat({ping1, broken, Bytes(ping2.begin(), ping2.begin() + 5)}));
        EXPECT_EQ(conn->state, Conn::State::pending);
        link->deliver(concat({Bytes(ping2.begin() + 5, ping2.end()), phone.seal({{"t", "run"}}),
                              phone.seal({{"t", "ping"}, {"id", 3}})}));
        EXPECT_EQ(conn->state, Conn::State::closed);
        EXPECT_EQ(conn->closeReason, "closed by this Mac");
        auto replies = phone.open(link->written, 1);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0], Message({{"t", "pong"}, {"id", 1}, {"ts", "x"}}));
        EXPECT_EQ(replies[1], Message({{"t", "pong"}, {"id", 2}, {"ts", 0}}));
    });
}

struct GateCase {
    const char* name;
    Conn::State state;
    Message msg;
    bool staysOpen;
};

class ConnGate : public ::testing::TestWithParam<GateCase> {
protected:
    ServerHarness f{HarnessOptions{.start = false}};
};

TEST_P(ConnGate, LetsThroughOnlyWhatTheStateAllows) {
    const auto& c = GetParam();
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, c.state);
    f.onQueue([&, conn = conn, link = link] {
        auto before = conn->lastHeld;
        link->deliver(phone.seal(c.msg));
        EXPECT_EQ(conn->state != Conn::State::closed, c.staysOpen);
        if (!c.staysOpen) {
            EXPECT_EQ(conn->closeReason, "closed by this Mac");
        }
        if (c.msg["t"] == "held") {
            EXPECT_GT(conn->lastHeld, before);  // renewed in every state
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnGate,
    ::testing::Values(GateCase{"heldBeforeHello", Conn::State::awaitHello, {{"t", "held"}}, false},
                      GateCase{"pingBeforeHello", Conn::State::awaitHello, {{"t", "ping"}}, false},
                      GateCase{"revealBeforeHello", Conn::State::awaitHello, {{"t", "pair.reveal"}}, false},
                      GateCase{"heldWhilePending", Conn::State::pending, {{"t", "held"}}, true},
                      GateCase{"revealWithoutCommitment", Conn::State::pending, {{"t", "pair.reveal"}}, false},
                      GateCase{"requestWhilePending", Conn::State::pending, {{"t", "run"}}, false},
                      GateCase{"anythingWhenActive", Conn::State::active, {{"t", "whatever"}}, true},
                      GateCase{"heldWhenActive", Conn::State::active, {{"t", "held"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnTest, AnUndecryptableFrameClosesAndTheRestOfTheChunkIsIgnored) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::pending);
    f.onQueue([&, conn = conn, link = link] {
        link->deliver(concat({Framing::frame(Bytes(30, 1)), phone.seal({{"t", "ping"}})}));
        EXPECT_EQ(conn->closeReason, "couldn't decrypt");
        EXPECT_EQ(link->written.size(), 1u);  // only message 2
    });
}

TEST_F(ConnTest, AZeroLengthFrameIsABadFrame) {
    auto [conn, link] = f.admit();
    f.onQueue([&, conn = conn, link = link] {
        link->deliver(Bytes{0, 0, 1, 2});
        EXPECT_EQ(conn->closeReason, "bad frame");
    });
}

TEST_F(ConnTest, CloseHappensOnceAndSilencesTheConnection) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::active, "Ann");
    f.onQueue([&, conn = conn, link = link] {
        f.input().heldKeys[conn->phone->pid] = {"shift"};
        conn->close("closed by this Mac");
        link->end();  // the link's own end after close is ignored
        conn->close("again");
        conn->send({{"t", "pong"}});
        EXPECT_EQ(link->closes, 1);
        EXPECT_EQ(link->written.size(), 1u);
        EXPECT_EQ(conn->closeReason, "closed by this Mac");
        EXPECT_TRUE(f.input().heldKeys.empty());
    });
    EXPECT_EQ(f.countLog("phone left: Ann (Wi-Fi): closed by this Mac"), 1u);
}

TEST_F(ConnTest, TheLinkEndingClosesWithItsReason) {
    ScriptedPhone phone(f.computerKey());
    auto ble = std::make_shared<ScriptedLink>("ble");
    auto conn = f.onQueue([&] { return f.server().admit(ble, std::nullopt); });
    f.onQueue([&] {
        ble->deliver(ScriptedPhone(f.computerKey(), "ble").hello1());
        EXPECT_EQ(conn->state, Conn::State::awaitHello);  // the prologue follows the transport
        PairedPhone p;
        p.pid = "pid";
        p.name = "Bo";
        conn->phone = p;
        ble->end();
        EXPECT_EQ(conn->closeReason, "the link ended");
    });
    EXPECT_EQ(f.countLog("phone left: Bo (Bluetooth): the link ended"), 1u);
}

TEST_F(ConnTest, AMessageTooLargeToEncodeIsDroppedAndTheCounterStays) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::active);
    f.onQueue([&, conn = conn, link = link] {
        conn->send({{"t", "x"}, {"pad", std::string(Spec::maxMessageBytes, 'a')}});
        conn->send({{"t", "ok"}});
        auto got = phone.open(link->written, 1);  // decrypts only if the counter did not move
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["t"], "ok");
        EXPECT_EQ(conn->state, Conn::State::active);
    });
}

TEST(ConnSending, APhoneThatStopsReadingIsClosedBeforeItsRepliesPileUp) {
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    auto other = mac.pairedPhone("Tablet");
    // Commands with long names make every "cmds" reply some 15 KB.
    for (int i = 0; i < 10; ++i) mac.store().addCommand(std::string(1500, 'n'), "link", "https://example.com/" + std::to_string(i));
    // Some 150 MB of replies, far more than the socket buffers and the limit together hold.
    for (int i = 0; i < 10000; ++i) phone->send({{"t", "cmd.list"}, {"id", i}});
    EXPECT_TRUE(mac.waitForLog("phone left: Pixel (Wi-Fi): it stopped reading what this Mac sends"));
    // The other phone was never held up.
    EXPECT_EQ(other->ping(5)["id"], 5);
}

TEST_F(ConnTest, AConnectionNotYetKnownThatStopsReadingIsClosedAndLogged) {
    // A phone waiting for its pairing approval has no name to log the close under.
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::pending);
    f.onQueue([&, link = link] {
        link->backlog = Conn::maxQueuedBytes - 20;  // room for no pong
        link->deliver(phone.seal({{"t", "ping"}, {"id", 1}}));
        link->deliver(phone.seal({{"t", "ping"}, {"id", 2}}));
    });
    f.onQueue([&, conn = conn, link = link] {
        EXPECT_EQ(conn->state, Conn::State::closed);
        EXPECT_EQ(conn->closeReason, "it stopped reading what this Mac sends");
        EXPECT_EQ(link->written.size(), 1u);  // message 2 of the handshake, and no pong
    });
    EXPECT_EQ(f.countLog("closed a connection that stopped reading what this Mac sends"), 1u);
}

// A store change is written off the server queue, and what the Mac says after it waits until it
// is on disk: a crash can lose nothing that a phone has already heard of. A close in the meantime
// still lets the last words out, then ends the link.
TEST_F(ConnTest, RepliesAfterAStoreChangeWaitUntilItIsWritten) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::active, "Pixel");
    f.store().flush();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    platform::setAtomicWriteInterruption([&](const std::string&) {
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait();
    });
    const std::size_t before = f.onQueue([&, link = link] { return link->written.size(); });
    f.onQueue([&, conn = conn, link = link] {
        f.store().change([](StoreFile& d) { d.nickname = "Renamed"; });
        link->deliver(phone.seal({{"t", "ping"}, {"id", 7}}));
        conn->close("closed by this Mac");
    });
    entered.get_future().wait();
    f.onQueue([&, link = link] {
        EXPECT_EQ(link->written.size(), before);
        EXPECT_EQ(link->closes, 0);
    });
    release.set_value();
    f.store().flush();
    f.onQueue([] {});  // the release the store's queue handed on
    platform::setAtomicWriteInterruption(nullptr);
    EXPECT_NE(contents(f.store().filePath()).find("Renamed"), std::string::npos);
    f.onQueue([&, link = link] {
        auto replies = phone.open(link->written, before);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], Message({{"t", "pong"}, {"id", 7}, {"ts", 0}}));
        EXPECT_EQ(link->closes, 1);
    });
}

// Once a session sends a frame as large as a file's chunk, its frames are decrypted and decoded
// off the server queue; the messages still come in order, and a frame that does not decrypt still
// closes the connection with nothing after it looked at.
TEST_F(ConnTest, LargeFramesAreDecodedElsewhereInOrderUntilOneFailsToDecrypt) {
    ScriptedPhone phone(f.computerKey());
    auto [conn, link] = f.admitSession(phone, Conn::State::active);
    f.store().flush();
    const std::string large(6000, 'x');
    const std::size_t before = f.onQueue([&, conn = conn, link = link] {
        const std::size_t written = link->written.size();
        // Sealed in the order they go, as the counters require.
        Bytes first = phone.seal({{"t", "ping"}, {"id", 0}});
        Bytes big = phone.seal({{"t", "ping"}, {"id", 1}, {"ts", large}});
        Bytes second = phone.seal({{"t", "ping"}, {"id", 2}});
        link->deliver(concat({first, Bytes(big.begin(), big.begin() + 100)}));
        link->deliver(concat({Bytes(big.begin() + 100, big.end()), second}));
        link->deliver(concat({Framing::frame(Bytes(40, 9)), phone.seal({{"t", "ping"}, {"id", 3}})}));
        return written;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (f.onQueue([&, conn = conn] { return conn->state != Conn::State::closed; }) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    f.onQueue([&, conn = conn, link = link] {
        EXPECT_EQ(conn->closeReason, "couldn't decrypt");
        auto replies = phone.open(link->written, before);
        ASSERT_EQ(replies.size(), 3u);
        for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(replies[i]["id"], i);
        EXPECT_EQ(replies[1]["ts"], large);
    });
}
