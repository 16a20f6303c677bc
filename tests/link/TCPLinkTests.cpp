#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/link/TCPLink.h"
#include "Platform/Dispatch/Dispatch.h"

using namespace corvane;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One link on the loopback interface, with a plain blocking socket as the phone.
class TCPLinkTest : public ::testing::Test {
protected:
    ManualClock clock;
    DispatchQueue queue{"test.tcplink", clock};
    asio::io_context phoneContext;
    tcp::socket phone{phoneContext};
    std::shared_ptr<TCPLink> link;

    std::vector<Bytes> chunks;  // what onData saw, on the queue
    int closes = 0;

    void SetUp() override {
        auto accepted = std::make_shared<std::promise<tcp::socket>>();
        auto acceptor = queue.sync([&] {
            auto a = std::make_shared<tcp::acceptor>(queue.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            a->async_accept([accepted](const boost::system::error_code& ec, tcp::socket s) {
                if (!ec) accepted->set_value(std::move(s));
            });
            return a;
        });
        auto port = queue.sync([&] { return acceptor->local_endpoint().port(); });
        phone.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        auto socket = accepted->get_future().get();
        link = queue.sync([&] { return TCPLink::make(std::move(socket), queue); });
        queue.sync([&] { acceptor->close(); });
    }

    void TearDown() override {
        queue.sync([&] { link.reset(); });
    }

    void start() {
        queue.sync([&] {
            link->start([this](Bytes b) { chunks.push_back(std::move(b)); }, [this] { ++closes; });
        });
    }

    // Everything the queue has been handed so far has run.
    void settle() {
        for (int i = 0; i < 5; ++i) queue.sync([] {});
    }

    Bytes received() {
        return queue.sync([&] {
            Bytes all;
            for (auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
            return all;
        });
    }

    // Reads until the phone's side ends; returns the bytes and whether it ended cleanly.
    std::pair<Bytes, bool> phoneReadAll() {
        Bytes all;
        std::uint8_t buf[65536];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = phone.read_some(asio::buffer(buf), ec);
            all.insert(all.end(), buf, buf + n);
            if (ec) return {all, ec == asio::error::eof};
        }
    }

    void waitUntil(const std::function<bool()>& done) {
        // A bounded poll for bytes in flight on the loopback interface; no time-out is measured.
        for (int i = 0; i < 2000 && !done(); ++i) {
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), seed);
    return b;
}

}  // namespace

TEST_F(TCPLinkTest, PassesBytesOnUnchangedAndReportsAHalfCloseExactlyOnce) {
    EXPECT_EQ(link->transport(), "tcp");
    Bytes sent = pattern(200000, 3);  // larger than one receive, so it comes in several chunks
    asio::write(phone, asio::buffer(sent));
    start();  // bytes that arrived before start are delivered first
    phone.shutdown(tcp::socket::shutdown_send);
    waitUntil([&] { return queue.sync([&] { return closes > 0; }); });
    settle();
    EXPECT_EQ(received(), sent);
    EXPECT_EQ(queue.sync([&] { return closes; }), 1);
    for (auto& c : queue.sync([&] { return chunks; })) {
        EXPECT_FALSE(c.empty());
        EXPECT_LE(c.size(), TCPLink::receiveChunk);
    }

    // Closing afterwards ends our side too and reports nothing more.
    queue.sync([&] { link->close(); });
    auto [rest, clean] = phoneReadAll();
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(clean);
    settle();
    EXPECT_EQ(queue.sync([&] { return closes; }), 1);
}

TEST_F(TCPLinkTest, WritesLeaveInOrderAndCloseFlushesThemBeforeTheEnd) {
    start();
    Bytes expected;
    queue.sync([&] {
        for (int i = 0; i < 200; ++i) {
            Bytes part = pattern(1000 + i * 37, static_cast<std::uint8_t>(i));
            expected.insert(expected.end(), part.begin(), part.end());
            link->write(std::move(part));
        }
        link->close();
        link->write(bytesOf("after close"));  // never sent
    });
    auto [got, clean] = phoneReadAll();
    EXPECT_TRUE(clean);
    EXPECT_EQ(got, expected);
}

TEST_F(TCPLinkTest, CloseEndsTheSocketWithinASecondWhenThePeerNeverReads) {
    start();
    // Far more than the socket buffers hold, so the writes stall on a phone that does not read.
    queue.sync([&] {
        for (int i = 0; i < 64; ++i) link->write(Bytes(1 << 20, 0x5a));
        link->close();
    });
    settle();
    clock.advance(seconds(0.9));
    settle();
    EXPECT_EQ(queue.sync([&] { return closes; }), 0) << "nothing may end the socket before the grace is over";
    clock.advance(seconds(0.1));
    waitUntil([&] { return queue.sync([&] { return closes > 0; }); });
    EXPECT_EQ(queue.sync([&] { return closes; }), 1);  // the cut shows as the end of the link
    auto [got, clean] = phoneReadAll();
    (void)clean;
    EXPECT_LT(got.size(), std::size_t{64} << 20);
}

TEST_F(TCPLinkTest, ALinkDroppedWithoutCloseStillEndsTheSocket) {
    start();
    queue.sync([&] { link.reset(); });
    auto [got, clean] = phoneReadAll();
    EXPECT_TRUE(got.empty());
    (void)clean;
}

// A link that hands its reading to another queue from inside onData: the rest of the stream comes
// there, in order, and the link still ends as before, whichever side ends it.
class TCPLinkReadElsewhere : public TCPLinkTest {
protected:
    DispatchQueue reading{"test.reading", clock};
    Bytes elsewhere;  // on `reading`
    std::atomic<bool> allThere{true};
    std::atomic<bool> handedOver{false};
    const Bytes sent = pattern(300000, 7);

    void startAndSend() {
        queue.sync([&] {
            link->start(
                [&](Bytes b) {
                    chunks.push_back(std::move(b));
                    if (chunks.size() > 1) return;
                    handedOver = static_cast<bool>(link->readOn(reading, [&](std::span<const std::uint8_t> b) {
                        allThere = allThere && reading.isCurrent();
                        elsewhere.insert(elsewhere.end(), b.begin(), b.end());
                        return true;
                    }));
                },
                [this] { ++closes; });
        });
        asio::write(phone, asio::buffer(sent));
    }

    Bytes everything() {
        Bytes all = received();
        reading.sync([&] { all.insert(all.end(), elsewhere.begin(), elsewhere.end()); });
        return all;
    }

    void expectTheStreamWhole() {
        EXPECT_TRUE(handedOver);
        EXPECT_TRUE(allThere);
        EXPECT_EQ(queue.sync([&] { return chunks.size(); }), 1u);
        EXPECT_EQ(everything(), sent);
    }
};

TEST_F(TCPLinkReadElsewhere, APhoneThatHalfClosesIsHeardOnceAndCloseStillEndsCleanly) {
    startAndSend();
    phone.shutdown(tcp::socket::shutdown_send);
    waitUntil([&] { return queue.sync([&] { return closes > 0; }); });
    settle();
    EXPECT_EQ(queue.sync([&] { return closes; }), 1);
    queue.sync([&] { link->close(); });
    auto [rest, clean] = phoneReadAll();
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(clean);
    expectTheStreamWhole();
}

TEST_F(TCPLinkReadElsewhere, ALinkDroppedWithoutCloseStillEndsTheSocket) {
    startAndSend();
    waitUntil([&] { return everything().size() >= sent.size(); });
    queue.sync([&] { link.reset(); });
    auto [got, clean] = phoneReadAll();  // the reading end's own descriptor must not keep it open
    EXPECT_TRUE(got.empty());
    (void)clean;
    expectTheStreamWhole();
}

// Once the reading is elsewhere the link writes without watching the socket: many small writes
// that the socket cannot take at once still arrive whole, in order, before the end of the stream.
TEST_F(TCPLinkReadElsewhere, SmallWritesTheSocketCannotTakeAtOnceArriveWholeAndInOrder) {
    startAndSend();
    waitUntil([&] { return everything().size() >= sent.size(); });
    Bytes expected;
    queue.sync([&] {
        for (int i = 0; i < 40000; ++i) {
            Bytes piece = pattern(500 + i % 50, static_cast<std::uint8_t>(i));
            expected.insert(expected.end(), piece.begin(), piece.end());
            link->write(std::move(piece));
        }
        link->close();
    });
    auto [got, clean] = phoneReadAll();
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(clean);
    expectTheStreamWhole();
}
