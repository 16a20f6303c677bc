/*
 * Runs OBSLink against a fake OBS on a real port and checks what the link tells its owner: that it
 * is ready, which events came and how it ended. The callbacks come from outside the test's thread,
 * so LinkWatch records them under a mutex and the tests wait for a condition in real time. The
 * link's own time-outs run on a ManualClock instead and pass only when a test advances it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "CorvaneConsoleMac/streaming/OBSLink.h"
#include "CorvaneCore/streaming/StreamState.h"
#include "tests/support/FakeOBS.h"

namespace corvane {
namespace {

using test::FakeOBS;

// What a link told its owner, waited for in real time (the fake answers at once).
struct LinkWatch {
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    std::vector<std::string> events;
    std::optional<std::pair<OBSEnding, std::string>> ended;

    // Called before start(), so that no early callback is missed.
    void attach(OBSLink& link) {
        link.onReady = [this] { note([&] { ++ready; }); };
        link.onEvent = [this](const std::string& type, const Message&) { note([&] { events.push_back(type); }); };
        link.onEnd = [this](OBSEnding e, const std::string& reason) { note([&] { ended.emplace(e, reason); }); };
    }
    // The change and the notification both happen under the lock, so a waiter can't test its
    // predicate, miss the change and sleep on.
    template <class F>
    void note(F&& f) {
        std::lock_guard lock(mutex);
        f();
        changed.notify_all();
    }
    // The predicate runs with the mutex held, so it may read the fields but must not call note().
    // After five seconds the result is the predicate's last value: a callback that never comes
    // fails the test and doesn't hang it.
    template <class P>
    bool waitFor(P&& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), predicate);
    }
};

TEST(OBSLink, SignsInWithThePasswordRequestsAndReidentifies) {
    FakeOBS obs("hunter2");
    ManualClock clock;
    auto link = OBSLink::make(obs.port(), "hunter2", obsEventsWithoutMeters, clock);
    LinkWatch watch;
    watch.attach(*link);
    link->start();
    ASSERT_TRUE(watch.waitFor([&] { return watch.ready == 1; }));
    auto identify = obs.identifies().at(0);
    EXPECT_EQ(identify["rpcVersion"], 1);
    EXPECT_EQ(identify["eventSubscriptions"], obsEventsWithoutMeters);

    auto reply = link->requestSync("GetSceneList", std::nullopt, 3);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(StreamState::scenesTopFirst(reply.data["scenes"]), (std::vector<std::string>{"Main", "Break"}));
    // A request that OBS refuses is an ordinary reply with a code; the link stays up.
    reply = link->requestSync("SetCurrentProgramScene", Message{{"sceneName", "Nowhere"}}, 3);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.code, 600);

    // A new subscription on a ready link is identified again, and OBS's answer calls onReady a
    // second time.
    link->subscribe(obsEventsWithMeters);
    ASSERT_TRUE(watch.waitFor([&] { return watch.ready == 2; }));
    // 65615 is 79, the set without meters, plus 65536, the bit for the meters. Neither the version
    // nor the password is sent again.
    EXPECT_EQ(obs.identifies().at(1), Message::parse(R"({"eventSubscriptions":65615})"));
    obs.setMetering(true);
    ASSERT_TRUE(watch.waitFor([&] { return watch.events.size() >= 2; }));
    EXPECT_EQ(watch.events[0], "InputVolumeMeters");

    link->close();
    ASSERT_TRUE(watch.waitFor([&] { return watch.ended.has_value(); }));
    EXPECT_EQ(watch.ended->first, OBSEnding::closed);
    EXPECT_EQ(watch.ended->second, "closed by Corvane Remote");
    // Answered at once: nobody advances the clock here, so waiting for the time-out would never
    // end.
    EXPECT_EQ(link->requestSync("GetVersion", std::nullopt, 3).comment, "not connected");
}

TEST(OBSLink, EndingsOfAWrongPasswordARefusalAndSilence) {
    FakeOBS obs("right");
    ManualClock clock;
    {
        auto link = OBSLink::make(obs.port(), "wrong", 79, clock);
        LinkWatch watch;
        watch.attach(*link);
        link->start();
        ASSERT_TRUE(watch.waitFor([&] { return watch.ended.has_value(); }));
        EXPECT_EQ(watch.ended->first, OBSEnding::wrongPassword);
    }
    {
        // OBS asks for a password and this link has none, so it ends before sending an Identify.
        auto link = OBSLink::make(obs.port(), std::nullopt, 79, clock);
        LinkWatch watch;
        watch.attach(*link);
        link->start();
        ASSERT_TRUE(watch.waitFor([&] { return watch.ended.has_value(); }));
        EXPECT_EQ(watch.ended->first, OBSEnding::wrongPassword);
        EXPECT_TRUE(obs.identifies().size() == 1u);  // only the first link's Identify
    }
    obs.setSilent(true);
    {
        auto link = OBSLink::make(obs.port(), "right", 79, clock);
        LinkWatch watch;
        watch.attach(*link);
        link->start();
        // An empty block that waits its turn on the link's queue, so what start() put there has
        // run before the clock jumps past the opening time limit.
        link->queue().sync([] {});
        clock.advance(OBSLink::openingTimeout);
        ASSERT_TRUE(watch.waitFor([&] { return watch.ended.has_value(); }));
        EXPECT_EQ(watch.ended->first, OBSEnding::refused);
    }
    // With nothing listening, the ending is the same as for a server that stays silent.
    obs.quit();
    {
        auto link = OBSLink::make(obs.port(), "right", 79, clock);
        LinkWatch watch;
        watch.attach(*link);
        link->start();
        ASSERT_TRUE(watch.waitFor([&] { return watch.ended.has_value(); }));
        EXPECT_EQ(watch.ended->first, OBSEnding::refused);
    }
}

TEST(OBSLink, BadMessagesLateAnswersAndAnOversizedFrame) {
    FakeOBS obs;
    ManualClock clock;
    auto link = OBSLink::make(obs.port(), std::nullopt, 79, clock);
    LinkWatch watch;
    watch.attach(*link);
    link->start();
    ASSERT_TRUE(watch.waitFor([&] { return watch.ready == 1; }));

    obs.sendRawToAll("not json at all", false);
    // The length is given because the text holds a zero byte, where a plain C string would stop.
    obs.sendRawToAll(std::string("\xff\xfe\x00\x01", 4), true);
    obs.sendRawToAll(R"({"op":7,"d":{"requestId":"nobody","requestStatus":{"result":true}}})", false);
    obs.sendRawToAll(R"({"op":5,"d":{"eventType":"Binary","eventData":{}}})", true);
    // The fake sends in order, so this event being the first shows that the three messages before
    // it were dropped without ending the link, and that JSON in a binary frame is read too.
    ASSERT_TRUE(watch.waitFor([&] { return !watch.events.empty(); }));
    EXPECT_EQ(watch.events[0], "Binary");

    // A request OBS never answers: the time-out reply comes when the link's clock says so.
    obs.ignoreRequests("GetStats");
    std::optional<OBSReply> late;
    // requestSync blocks until the reply, so it needs a thread of its own; late is read only after
    // join().
    std::thread waiting([&] { late = link->requestSync("GetStats", std::nullopt, 3); });
    while (obs.requests().empty()) std::this_thread::yield();
    clock.advance(seconds(3));
    waiting.join();
    EXPECT_EQ(late->comment, "OBS didn't answer in time");
    EXPECT_TRUE(link->requestSync("GetVersion", std::nullopt, 3).ok);

    // One byte over the limit ends the connection, as closed and not refused because the link had
    // been ready.
    obs.sendRawToAll(std::string(obsMaxMessageBytes + 1, ' '), false);
    ASSERT_TRUE(watch.waitFor([&] { return watch.ended.has_value(); }));
    EXPECT_EQ(watch.ended->first, OBSEnding::closed);
}

}  // namespace
}  // namespace corvane
