// A TV link's life against a fake TV over a real pinned TLS WebSocket on loopback: the owner
// letting go frees the link and ends the connection once what it was handed is written, within a
// second whatever the TV does; a link its owner keeps ends once, when the TV goes or a second
// after a close the TV never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "CorvaneConsoleMac/tv/TVLink.h"
#include "tests/support/FakeLGTV.h"

namespace corvane {
namespace {

using test::FakeLGTV;

// The TV queue on a manual clock, so nothing is timed out unless the test advances it.
struct LinkRig {
    ManualClock clock;
    DispatchQueue queue{"corvaneconsole.tv", clock};

    std::shared_ptr<TVLink> open(const FakeLGTV& tv) {
        auto opened = std::make_shared<std::promise<std::shared_ptr<TVLink>>>();
        auto future = opened->get_future();
        TVLink::open("wss://127.0.0.1:" + std::to_string(tv.port()) + "/", tv.cert(), queue, 5.0,
                     [opened](std::shared_ptr<TVLink> link, std::optional<TVLinkError> error) {
                         if (error) opened->set_exception(std::make_exception_ptr(std::runtime_error(error->code)));
                         else opened->set_value(std::move(link));
                     });
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no opening");
        return future.get();
    }
    // True once nothing holds the link any more, after the queue did what was due.
    bool freed(const std::weak_ptr<TVLink>& link) {
        for (int i = 0; i < 500; ++i) {
            queue.sync([] {});
            if (link.expired()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST(TVLinkRelease, TheOwnerLettingGoClosesTheConnectionAndFreesTheLink) {
    // Reading, and closing towards a TV that never answers the close: either way the owner's
    // release is the end, with no time passing on the queue's clock.
    for (const bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "closed first" : "reading");
        FakeLGTV tv;
        tv.setDeaf(true);
        LinkRig rig;
        auto link = rig.open(tv);
        ASSERT_TRUE(tv.waitFor([](const auto& s) { return s.connections == 1; }));
        int closes = 0;
        rig.queue.sync([&] {
            link->onClose = [&closes] { ++closes; };
            if (closedFirst) link->close();
        });
        std::weak_ptr<TVLink> weak = link;
        link.reset();
        EXPECT_TRUE(rig.freed(weak));
        EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.ended == 1; })) << "the TV saw its connection close";
        EXPECT_EQ(closes, 0) << "nobody is left to tell";
    }
}

TEST(TVLinkRelease, AKeptLinkWhoseCloseGoesUnansweredEndsAfterASecond) {
    FakeLGTV tv;
    tv.setDeaf(true);
    LinkRig rig;
    auto link = rig.open(tv);
    int closes = 0;
    rig.queue.sync([&] {
        link->onClose = [&closes] { ++closes; };
        link->close();
        link->close();
    });
    rig.clock.advance(seconds(0.9));
    EXPECT_FALSE(rig.queue.sync([&] { return link->ended(); }));
    rig.clock.advance(seconds(0.1));
    EXPECT_TRUE(rig.queue.sync([&] { return link->ended(); }));
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.ended == 1; }));
}

TEST(TVLinkRelease, ABacklogTheTVNeverReadsHoldsTheConnectionASecondAtMost) {
    // More than the sockets' buffers take, so writes are still under way when the owner lets go.
    for (const bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "closed first" : "released");
        FakeLGTV tv;
        tv.setDeaf(true);
        LinkRig rig;
        auto link = rig.open(tv);
        rig.queue.sync([&] {
            for (int i = 0; i < 64; ++i) link->send(std::string(256 * 1024, 'x'));
            if (closedFirst) link->close();
        });
        std::weak_ptr<TVLink> weak = link;
        link.reset();
        EXPECT_TRUE(rig.freed(weak));
        EXPECT_FALSE(tv.waitFor([](const auto& s) { return s.ended == 1; }, std::chrono::milliseconds(200)))
            << "what was handed over is still being written";
        rig.clock.advance(seconds(1.0));
        EXPECT_TRUE(tv.waitFor([](const auto& s) { return s.ended == 1; }));
    }
}

TEST(TVLinkRelease, ATVThatGoesAwayEndsTheLinkOnce) {
    FakeLGTV tv;
    LinkRig rig;
    auto link = rig.open(tv);
    std::atomic<int> closes{0};
    rig.queue.sync([&] { link->onClose = [&closes] { ++closes; }; });
    tv.stop();
    for (int i = 0; i < 500 && !rig.queue.sync([&] { return link->ended(); }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(rig.queue.sync([&] { return link->ended(); }));
    EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace corvane
