// Keep-awake and the sleep, screen-off and lock timers: what they hold, what they report to the
// phones, and what happens when they go off, on a manual clock.
#include "tests/control/EngineFixture.h"

namespace corvane {
namespace {

using platform::Launcher;
using PowerTimersTest = test::EngineTest;

// The whole timer state when nothing is set: the end times are null, while the until-off flag is
// false. Tests compare the complete message with it, so a field that is missing or added fails as
// well as a wrong value.
const Message allOff = {{"keep_awake_ends", nullptr},
                        {"keep_awake_until_off", false},
                        {"sleep_timer_ends", nullptr},
                        {"screen_off_timer_ends", nullptr},
                        {"lock_timer_ends", nullptr}};

// A second call replaces the running one instead of adding to it, even when it ends sooner. The
// test then checks the two other ways out: the timer's own end, and zero minutes after an
// until-off call.
TEST_F(PowerTimersTest, KeepAwakeHoldsOneAssertionUntilItsEndOrUntilTurnedOff) {
    auto& actions = make();
    EXPECT_EQ(actions.timerState(), allOff);
    const double start = wallSeconds();
    run("power.keep_awake", {{"minutes", 30}});
    clock.advance(std::chrono::minutes(5));
    run("power.keep_awake", {{"minutes", 10}});
    auto held = platform::IOKit::heldAssertions();
    // ASSERT rather than EXPECT, because the lines below read the first entry and must not run on
    // an empty list.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(held[0].level, 255);
    EXPECT_EQ(held[0].name, "Corvane Remote keep awake");
    // The first end is 30 × 60 = 1800 s after the start. The second call comes 300 s in and asks
    // for 600 s, so it ends at 900 s. Two reports in all: replacing a timer sends no "off" in
    // between.
    EXPECT_EQ(reported(), (std::vector<Message>{{{"keep_awake_ends", start + 1800}, {"keep_awake_until_off", false}},
                                                {{"keep_awake_ends", start + 900}, {"keep_awake_until_off", false}}}));
    EXPECT_EQ(clock.pending(), 1u);  // the first timer is gone

    // It ends by itself ten minutes after the second call.
    clock.advance(std::chrono::minutes(10) - seconds(1));
    // Still held one second before the end and released on the next step, which pins the end to
    // the second call and not to the first.
    EXPECT_EQ(platform::IOKit::heldAssertions().size(), 1u);
    clock.advance(seconds(1));
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    EXPECT_EQ(reported().back(), (Message{{"keep_awake_ends", nullptr}, {"keep_awake_until_off", false}}));

    forget();
    // With both given, until_off wins over the minutes: no end time is reported, and the two hours
    // that follow are far beyond the five minutes asked for.
    run("power.keep_awake", {{"minutes", 5}, {"until_off", true}});
    EXPECT_EQ(reported().back(), (Message{{"keep_awake_ends", nullptr}, {"keep_awake_until_off", true}}));
    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(platform::IOKit::heldAssertions().size(), 1u);
    EXPECT_EQ(actions.timerState()["keep_awake_until_off"], true);
    // Zero minutes without until_off is how keep-awake is turned off; the release is reported like
    // the end of a timer.
    run("power.keep_awake", {{"minutes", 0}});
    EXPECT_EQ(reported().back(), (Message{{"keep_awake_ends", nullptr}, {"keep_awake_until_off", false}}));
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
}

TEST_F(PowerTimersTest, TheSleepTimerPausesThePlayersThenPutsTheMacToSleep) {
    auto& actions = make();
    const double start = wallSeconds();
    // Each script asks first whether the player is running, since telling an application that
    // isn't running would launch it. The texts must match the engine's exactly: both the error set
    // below and the comparison of scripts go by them.
    const std::string pauseMusic = "if application \"Music\" is running then tell application \"Music\" to pause";
    const std::string pauseSpotify = "if application \"Spotify\" is running then tell application \"Spotify\" to pause";
    // A player that refuses doesn't keep the Mac awake.
    platform::AppleScript::setError(pauseMusic, {-1743, "Not authorised"});
    run("power.sleep_timer", {{"minutes", 20}});
    // 20 × 60 = 1200. The start was read before the command and the clock only moves when the test
    // advances it, so exact equality holds.
    EXPECT_EQ(actions.timerState()["sleep_timer_ends"], start + 1200);
    clock.advance(std::chrono::minutes(20));
    // Spotify's script is expected although Music's failed: one player's error skips neither the
    // next player nor the sleep command.
    EXPECT_EQ(scripts(), (std::vector<std::string>{pauseMusic, pauseSpotify}));
    EXPECT_EQ(launches(), (std::vector<Launcher::Launch>{{Launcher::pmset, {"sleepnow"}}}));
    EXPECT_EQ(reported(), (std::vector<Message>{{{"sleep_timer_ends", start + 1200}}, {{"sleep_timer_ends", nullptr}}}));
    EXPECT_EQ(actions.timerState(), allOff);

    // Without pausing the players; and a cancelled timer does nothing.
    platform::AppleScript::reset();
    // Forgets the earlier sleepnow, so that the counts below start from zero.
    Launcher::shared().reset();
    run("power.sleep_timer", {{"minutes", 1}, {"pause_media", false}});
    clock.advance(std::chrono::minutes(1));
    EXPECT_TRUE(scripts().empty());
    EXPECT_EQ(launches().size(), 1u);
    run("power.sleep_timer", {{"minutes", 1}});
    run("power.sleep_timer_cancel");
    EXPECT_EQ(reported().back(), (Message{{"sleep_timer_ends", nullptr}}));
    clock.advance(std::chrono::minutes(2));
    // Still the one launch of the run without pausing: the clock has gone a minute past the
    // cancelled timer's end.
    EXPECT_EQ(launches().size(), 1u);
}

// Both timers run side by side with different lengths, so that the end of each can be seen without
// the other.
TEST_F(PowerTimersTest, TheScreenOffAndLockTimersDoTheirActionsWhenTheyGoOff) {
    auto& actions = make();
    const double start = wallSeconds();
    run("power.screen_off_timer", {{"minutes", 2}});
    run("power.lock_timer", {{"minutes", 3}});
    EXPECT_EQ(actions.timerState()["screen_off_timer_ends"], start + 120);
    EXPECT_EQ(actions.timerState()["lock_timer_ends"], start + 180);
    clock.advance(std::chrono::minutes(2));
    EXPECT_EQ(launches(), (std::vector<Launcher::Launch>{{Launcher::pmset, {"displaysleepnow"}}}));
    // At two minutes only the screen timer is due; the lock must wait for its third minute.
    EXPECT_EQ(platform::Login::screenLocks(), 0);
    clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(platform::Login::screenLocks(), 1);
    // Each report carries just the field that changed, in the order of events: two starts, then
    // the two ends as they fall due.
    EXPECT_EQ(reported(), (std::vector<Message>{{{"screen_off_timer_ends", start + 120}},
                                                {{"lock_timer_ends", start + 180}},
                                                {{"screen_off_timer_ends", nullptr}},
                                                {{"lock_timer_ends", nullptr}}}));

    // Without the login framework the lock is the system's own shortcut.
    platform::Login::setAvailable(false);
    run("power.lock_timer", {{"minutes", 1}});
    clock.advance(std::chrono::minutes(1));
    // Key code 12 with control and command is Q. Both the press and the release are expected, with
    // the same modifiers.
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 12 ctrl+cmd", "keyUp 12 ctrl+cmd"}));

    // Cancelled, nothing happens.
    forget();
    run("power.lock_timer", {{"minutes", 1}});
    run("power.lock_timer_cancel");
    run("power.screen_off_timer", {{"minutes", 1}});
    run("power.screen_off_timer_cancel");
    EXPECT_EQ(reported().back(), (Message{{"screen_off_timer_ends", nullptr}}));
    // Index 1 counts from the forget() above: lock timer set, lock timer cancelled, then the same
    // pair for the screen timer.
    EXPECT_EQ(reported()[1], (Message{{"lock_timer_ends", nullptr}}));
    clock.advance(std::chrono::minutes(5));
    EXPECT_TRUE(posted().empty());
    // The one launch is the displaysleepnow from the first part; forget() leaves the launches
    // alone, so the count must not have grown.
    EXPECT_EQ(launches().size(), 1u);
    EXPECT_EQ(actions.timerState(), allOff);
}

// A dry run keeps all the bookkeeping, with the same end times and reports, and leaves out the
// effects on the system.
TEST_F(PowerTimersTest, InADryRunTheTimersRunAndReportButDoNothing) {
    auto& actions = make(true);
    const double start = wallSeconds();
    run("power.keep_awake", {{"minutes", 5}});
    run("power.sleep_timer", {{"minutes", 5}});
    run("power.screen_off_timer", {{"minutes", 5}});
    run("power.lock_timer", {{"minutes", 5}});
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    EXPECT_EQ(actions.timerState(), (Message{{"keep_awake_ends", start + 300},
                                             {"keep_awake_until_off", false},
                                             {"sleep_timer_ends", start + 300},
                                             {"screen_off_timer_ends", start + 300},
                                             {"lock_timer_ends", start + 300}}));
    clock.advance(std::chrono::minutes(5));
    EXPECT_EQ(actions.timerState(), allOff);
    // Four timers with one report each at the start and one each at the end.
    EXPECT_EQ(reported().size(), 8u);
    EXPECT_TRUE(scripts().empty());
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(platform::Login::screenLocks(), 0);
    EXPECT_TRUE(posted().empty());
}

// Keep-awake goes from until-off to a timed call and still holds a single assertion. The second
// make() then has to let go of it and drop the pending lock timer.
TEST_F(PowerTimersTest, NothingOutlivesTheProgram) {
    make();
    run("power.keep_awake", {{"minutes", 0}, {"until_off", true}});
    run("power.keep_awake", {{"minutes", 30}});
    run("power.lock_timer", {{"minutes", 30}});
    EXPECT_EQ(platform::IOKit::heldAssertions().size(), 1u);
    // The program ends and starts again: nothing is held, nothing goes off, all four are off.
    auto& actions = make();
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    EXPECT_EQ(actions.timerState(), allOff);
    // An hour is well past the 30 minutes of the lock timer, so a timer left over from the first
    // engine would have locked the screen by now.
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(platform::Login::screenLocks(), 0);
}

}  // namespace
}  // namespace corvane
