// Button timers over a real session: a run that leaves its later steps on a timer, the timer list
// in "state", the steps carried out when the server's clock reaches the moment, "timer.cancel",
// the per-phone limit, the removal of a phone, and the timers that go off when they may not run.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <future>

#include "CorvaneConsoleMac/requests/ButtonTimers.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/ServerProbe.h"
#include "tests/support/HeldQueue.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
using test::described;
using test::ServerHarness;

const std::vector<std::string> cmdA = {"keyDown 0 cmd", "keyUp 0 cmd"};
const std::vector<std::string> cmdB = {"keyDown 11 cmd", "keyUp 11 cmd"};

class ButtonTimers : public ::testing::Test {
protected:
    ButtonTimers() {
        test::resetStage();
        platform::Accessibility::setProcessTrusted(true);
    }
    ~ButtonTimers() override { test::resetStage(); }

    Message ask(test::PhoneClient& p, const Message& request) { return p.ask(request); }
    // Sets a timer: `now` runs at once, `later` after `seconds`; returns the reply and, when it is
    // "ok", the timer list that follows it.
    std::pair<Message, Message> setTimer(test::PhoneClient& p, const std::string& key, Message seconds,
                                         Message later = {{{"keys", "cmd+b"}}}, Message now = Message::array(),
                                         std::int64_t id = 1) {
        Message steps = now;
        steps.push_back({{"timer", seconds}});
        for (auto& step : later) steps.push_back(step);
        auto reply = ask(p, {{"t", "run"}, {"id", id}, {"steps", steps}, {"timer_key", key}, {"delay_ms", 0}});
        if (reply["t"] != "ok") return {reply, nullptr};
        return {reply, nextTimers(p)};
    }
    // The next timer list, past other "state" messages (paused, locked).
    static Message nextTimers(test::PhoneClient& p) {
        for (;;) {
            auto state = p.waitFor("state");
            if (state.contains("timers")) return state["timers"];
        }
    }
    static std::vector<std::string> keys(const Message& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t["key"]);
        return out;
    }
    double wallSeconds() {
        return std::chrono::duration<double>(mac.clock().wallNow().time_since_epoch()).count();
    }
    std::size_t stored() {
        return mac.onQueue([&] { return mac.areas().timers->count(); });
    }
    bool ticking() {
        return mac.onQueue([&] { return mac.areas().timers->checking(); });
    }
    // Lets server time pass while the phone keeps its session alive.
    void pass(double secondsTotal) {
        for (double left = secondsTotal; left > 0; left -= 20) {
            mac.advance(std::min(left, 20.0));
            phone->ping(99);
        }
    }
    static Message ok(std::int64_t id) { return {{"t", "ok"}, {"id", id}}; }

    ServerHarness mac;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
};

TEST_F(ButtonTimers, TheStepsBeforeTheTimerRunNowAndTheRestWhenItFallsDue) {
    CG::clearPostedEvents();
    const double setAt = wallSeconds();
    auto [reply, list] = setTimer(*phone, "k", 60, {{{"wait", 10}}, {{"keys", "cmd+b"}}}, {{{"keys", "cmd+a"}}}, 4);
    EXPECT_EQ(reply, ok(4));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["key"], "k");
    // Whole seconds since 1970, rounded up.
    ASSERT_TRUE(list[0]["ends"].is_number_integer());
    EXPECT_GE(list[0]["ends"].get<double>(), setAt + 60);
    EXPECT_LT(list[0]["ends"].get<double>(), setAt + 61);
    EXPECT_TRUE(mac.waitForLog("timer set: 2 step(s) in 60 s"));
    EXPECT_EQ(described(CG::postedEvents()), cmdA);
    EXPECT_TRUE(ticking());

    pass(59);  // no list change in between
    EXPECT_EQ(described(CG::postedEvents()), cmdA);

    mac.advance(1);
    EXPECT_EQ(phone->expect("state"), (Message{{"t", "state"}, {"timers", Message::array()}}));
    EXPECT_TRUE(mac.waitForLog("timer went off: ran 2 step(s)"));
    auto both = cmdA;
    both.insert(both.end(), cmdB.begin(), cmdB.end());
    EXPECT_EQ(described(CG::postedEvents()), both);
    // The wait step and nothing else: the run's delay of 0 adds no pause.
    EXPECT_EQ(mac.pauses().back(), std::chrono::milliseconds(10));
    // With no timer left the check stops; a new timer starts it again.
    EXPECT_FALSE(ticking());
    setTimer(*phone, "k", 5);
    EXPECT_TRUE(ticking());
}

TEST_F(ButtonTimers, TheListIsOrderedByEndsAndShownWhenASessionOpens) {
    setTimer(*phone, "a", 100);
    setTimer(*phone, "b", 50);
    setTimer(*phone, "c", 100);
    // Equal ends keep the stored order; replacing "a" moves it behind "c" and keeps one of it.
    EXPECT_EQ(keys(setTimer(*phone, "a", 100).second), (std::vector<std::string>{"b", "c", "a"}));
    auto [reply, list] = setTimer(*phone, "b", 150);
    EXPECT_EQ(keys(list), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_GT(list[2]["ends"].get<double>(), list[1]["ends"].get<double>() + 49);

    // Another phone neither sees them nor is counted with them.
    auto other = mac.pairedPhone("Other");
    EXPECT_EQ((*other->lastState())["timers"], Message::array());
    // A new session of the same phone starts with its list.
    test::PhoneClient again = mac.phone(phone->identity());
    again.connectSession(mac.store().identityPublicKey());
    EXPECT_EQ((*again.lastState())["timers"], list);
}

TEST_F(ButtonTimers, TheRunChecksTheTimerAndTheLimitOfTwentyPerPhone) {
    // A fraction of a second is cut; the same run without a key is refused.
    EXPECT_EQ(setTimer(*phone, "k", 1.5).first, ok(1));
    EXPECT_EQ(setTimer(*phone, "", 60).first, (Message{{"t", "err"}, {"id", 1}, {"code", "bad_request"}}));
    EXPECT_EQ(setTimer(*phone, std::string(128, 'x'), 60).first, ok(1));
    for (int i = 0; i < 18; ++i) ASSERT_EQ(setTimer(*phone, "t" + std::to_string(i), 60).first, ok(1)) << i;
    EXPECT_EQ(stored(), 20u);
    EXPECT_EQ(setTimer(*phone, "one more", 60, {{{"keys", "cmd+b"}}}, Message::array(), 7).first,
              (Message{{"t", "err"}, {"id", 7}, {"code", "too_many_timers"}}));
    // Replacing one of the twenty is always allowed; another phone has its own twenty.
    EXPECT_EQ(setTimer(*phone, "t3", 90).first, ok(1));
    auto other = mac.pairedPhone("Other");
    EXPECT_EQ(setTimer(*other, "one more", 60).first, ok(1));
    EXPECT_EQ(stored(), 21u);
}

TEST_F(ButtonTimers, TheLimitHoldsForABurstOfRunsThatPassedItTogether) {
    // While the main queue is busy every run of the burst passes the count on arrival; they all
    // come back together afterwards, and only twenty timers may be stored.
    test::HeldQueue mainBusy(DispatchQueue::main());
    for (std::int64_t id = 1; id <= 25; ++id)
        phone->send({{"t", "run"}, {"id", id}, {"steps", {{{"timer", 60}}, {{"keys", "cmd+b"}}}},
                     {"timer_key", "k" + std::to_string(id)}});
    EXPECT_EQ(phone->ping(99)["id"], 99);  // all 25 have been taken in
    mainBusy.release();
    int ok = 0, refused = 0;
    while (ok + refused < 25) {
        auto reply = phone->receive();
        ASSERT_TRUE(reply);
        if ((*reply)["t"] == "ok") ++ok;
        if ((*reply)["t"] == "err") {
            EXPECT_EQ((*reply)["code"], "too_many_timers");
            ++refused;
        }
    }
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(stored(), 20u);
    // A session that opens gets its whole starting state.
    auto again = mac.phone(phone->identity());
    again.connectSession(mac.computerKey());
    ASSERT_TRUE(again.lastState());
    EXPECT_EQ((*again.lastState())["timers"].size(), 20u);
}

TEST_F(ButtonTimers, ARunWhoseFirstHalfFailsArmsNoTimer) {
    CG::clearPostedEvents();
    auto [reply, list] = setTimer(*phone, "k", 60, {{{"keys", "cmd+b"}}}, {{{"keys", "cmd+nosuch"}}}, 3);
    EXPECT_EQ(reply, (Message{{"t", "err"}, {"id", 3}, {"code", "bad_request"}, {"msg", "Unknown key in cmd+nosuch"}}));
    EXPECT_EQ(phone->ping(4)["id"], 4);  // and no timer list
    EXPECT_EQ(stored(), 0u);
    EXPECT_FALSE(ticking());
    pass(61);
    EXPECT_TRUE(CG::postedEvents().empty());
}

TEST_F(ButtonTimers, CancelRemovesTheTimerAndAnswersItsErrorsWithOrWithoutAnID) {
    setTimer(*phone, "k", 60);
    setTimer(*phone, "j", 60);
    struct Case {
        Message request;
        Message reply;
    };
    const Case cases[] = {
        {{{"key", "nope"}, {"id", 2}}, {{"t", "err"}, {"id", 2}, {"code", "not_found"}}},
        {{{"key", "nope"}}, {{"t", "err"}, {"code", "not_found"}}},
        {{{"key", std::string(129, 'k')}, {"id", 3}}, {{"t", "err"}, {"id", 3}, {"code", "bad_request"}}},
        {{{"key", ""}, {"id", 4}}, {{"t", "err"}, {"id", 4}, {"code", "bad_request"}}},
        {{{"key", 5}}, {{"t", "err"}, {"code", "bad_request"}}},
        {Message::object(), {{"t", "err"}, {"code", "bad_request"}}},
    };
    for (const auto& c : cases) {
        Message request = c.request;
        request["t"] = "timer.cancel";
        EXPECT_EQ(ask(*phone, request), c.reply) << request.dump();
    }
    EXPECT_EQ(stored(), 2u);

    // It passes no gate: paused, it still cancels.
    mac.onQueue([&] { mac.server().setPaused(true); });
    EXPECT_EQ(ask(*phone, {{"t", "timer.cancel"}, {"key", "k"}}), ok(0));
    EXPECT_EQ(keys(nextTimers(*phone)), std::vector<std::string>{"j"});
    EXPECT_TRUE(mac.waitForLog("timer stopped by the phone"));
    mac.onQueue([&] { mac.server().setPaused(false); });
    CG::clearPostedEvents();
    EXPECT_EQ(ask(*phone, {{"t", "timer.cancel"}, {"key", "j"}, {"id", 9}}), ok(9));
    pass(61);
    EXPECT_TRUE(CG::postedEvents().empty());
    EXPECT_FALSE(ticking());
}

TEST_F(ButtonTimers, ARemovedPhoneLeavesNoTimersBehind) {
    auto other = mac.pairedPhone("Other");
    setTimer(*phone, "a", 60);
    setTimer(*phone, "b", 60);
    setTimer(*other, "a", 60);
    mac.server().removePhone(phone->identity().pid());
    EXPECT_EQ(phone->expectBye(), "removed");
    EXPECT_EQ(mac.onQueue([&] { return mac.areas().timers->list(phone->identity().pid()); }), Message::array());
    EXPECT_EQ(stored(), 1u);

    // A run under way when its phone is removed arms nothing afterwards.
    test::HeldQueue mainBusy(DispatchQueue::main());
    other->send({{"t", "run"}, {"id", 1}, {"steps", {{{"timer", 60}}, {{"keys", "cmd+b"}}}}, {"timer_key", "late"}});
    EXPECT_EQ(other->ping(2)["id"], 2);  // the run has been taken and waits for the main queue
    mac.server().removePhone(other->identity().pid());
    EXPECT_EQ(other->expectBye(), "removed");
    mainBusy.release();
    // Let the run finish and hop back, then look.
    DispatchQueue::main().sync([] {});
    mac.onQueue([] {});
    EXPECT_EQ(stored(), 0u);
}

TEST_F(ButtonTimers, ATimerThatMayNotRunWhenDueIsDroppedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(Server&, bool)> set;
        Message steps;
        std::string line;  // empty when it runs
    };
    const Message spotlight = {{{"action", "system.spotlight"}}};
    const Message next = {{{"action", "media.next"}}};
    const std::vector<Case> cases = {
        {"paused", [](Server& s, bool on) { s.setPaused(on); }, spotlight, "timer went off: not run, control is paused"},
        {"locked", [](Server& s, bool on) { s.setLocked(on); }, spotlight, "timer went off: not run, the Mac is locked"},
        {"locked, allowed", [](Server& s, bool on) { s.setLocked(on); }, next, ""},
        {"approval", [](Server& s, bool on) { test::ServerProbe(s).gates().approvalsOnScreen = on ? 1 : 0; }, spotlight,
         "timer went off: not run, an approval is on screen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setTimer(*phone, "k", 10, c.steps);
        mac.onQueue([&] { c.set(mac.server(), true); });
        CG::clearPostedEvents();
        auto linesBefore = mac.logLines().size();
        mac.advance(10);
        EXPECT_EQ(nextTimers(*phone), Message::array());
        if (c.line.empty()) {
            EXPECT_TRUE(mac.waitForLog("timer went off: ran 1 step(s)"));
            EXPECT_EQ(described(CG::postedEvents()).size(), 2u);  // the media key down and up
        } else {
            EXPECT_TRUE(mac.waitForLog(c.line));
            EXPECT_TRUE(CG::postedEvents().empty());
        }
        mac.onQueue([&] { c.set(mac.server(), false); });
        // Lifting the hindrance doesn't bring a dropped timer back.
        mac.advance(2);
        EXPECT_EQ(stored(), 0u);
        auto lines = mac.logLines();
        EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end(),
                                [](const std::string& l) { return l.find("timer went off") != std::string::npos; }),
                  1);
    }
}

TEST_F(ButtonTimers, AFailingStepIsLoggedAndEndsTheTimer) {
    setTimer(*phone, "k", 5, {{{"keys", "cmd+nosuch"}}, {{"keys", "cmd+b"}}});
    setTimer(*phone, "p", 5, {{{"action", "system.select_all"}}});
    platform::Accessibility::setProcessTrusted(false);
    auto nudges = mac.ui().permissionNudges();
    CG::clearPostedEvents();
    mac.advance(5);
    EXPECT_TRUE(mac.waitForLog("timer went off: stopped, bad_request (Unknown key in cmd+nosuch)"));
    EXPECT_TRUE(mac.waitForLog("timer went off: stopped, needs_permission"));
    EXPECT_TRUE(mac.ui().waitUntil([&] { return mac.ui().permissionNudges() > nudges; }));
    EXPECT_TRUE(CG::postedEvents().empty());
}

}  // namespace
}  // namespace corvane
