// The natives of power: sleep, restart, keeping awake, the power timers and the screen.
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneConsoleMac/control/PowerTimers.h"
#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneCore/control/Parameters.h"
#include "Platform/IOKit/PowerAssertions.h"
#include "Platform/Login/Login.h"
#include "Platform/Process/Launcher.h"

namespace corvane {

namespace {

// 24 hours, the upper limit for keeping awake and for each timer below.
constexpr std::int64_t maxTimerMinutes = 1440;

// Declaring user activity is what lights the screen. The assertion is held for 5 s and then
// released; the release captures only its id, so it doesn't depend on the engine still being
// there.
void wakeScreen(const NativeContext& c) {
    if (c.dryRun()) return c.say("would wake the screen");
    auto assertion = platform::IOKit::declareUserActivity("Corvane Remote: wake");
    if (!assertion) return;
    c.clock().schedule(DispatchQueue::main(), seconds(5), [id = *assertion] { platform::IOKit::releaseAssertion(id); });
}

// Prefers the system's own lock call and types the lock shortcut only where that call isn't found.
// It runs from a timer, with no caller waiting for an error, so a failed key press is dropped.
void lockScreenNow(Input* input) {
    if (auto lock = platform::Login::lookUpLockScreenImmediate()) return (*lock)();
    try {
        if (input) input->combo("ctrl+cmd+q");
    } catch (const std::exception&) {
    }
}

void loginWindow(const NativeContext& c, const char* event) {
    // The guillemets, written as UTF-8 bytes, mark a raw event code: «event aevtrrst» for a
    // restart. The literal is split before "event" because its "e" is a hex digit and would be
    // read as part of \xAB.
    c.scripts().appleScript(std::string("tell application \"loginwindow\" to \xC2\xAB" "event ") + event + "\xC2\xBB");
}

constexpr NativeAction powerList[] = {
    {"power.sleep", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) { c.scripts().shell(platform::Launcher::pmset, {"sleepnow"}); }},
    {"power.display_off", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) { c.scripts().shell(platform::Launcher::pmset, {"displaysleepnow"}); }},
    {"power.wake_screen", NativeNeed::nothing, [](const NativeContext& c, const Message&) { wakeScreen(c); }},
    {"power.restart", NativeNeed::scripts, [](const NativeContext& c, const Message&) { loginWindow(c, "aevtrrst"); }},
    {"power.shutdown", NativeNeed::scripts, [](const NativeContext& c, const Message&) { loginWindow(c, "aevtrsdn"); }},
    {"power.log_out", NativeNeed::scripts, [](const NativeContext& c, const Message&) { loginWindow(c, "aevtrlgo"); }},
    {"power.keep_awake", NativeNeed::power,
     [](const NativeContext& c, const Message& p) {
         auto minutes = Parameters::wholeIn(p, "minutes", 0, maxTimerMinutes);
         // Zero minutes turns keeping awake off, even when "until_off" is true. With 30 minutes
         // and "until_off" true, the 30 goes unused, as PowerTimers lets until-off win.
         c.power().setKeepAwake(minutes, minutes != 0 && Parameters::boolean(p, "until_off", false));
     }},
    {"power.sleep_timer", NativeNeed::power,
     [](const NativeContext& c, const Message& p) {
         // Starts at 1 because 0 minutes is how the cancel natives stop a timer.
         auto minutes = Parameters::wholeIn(p, "minutes", 1, maxTimerMinutes);
         // Media is paused unless the step says otherwise.
         c.power().setSleepTimer(minutes, Parameters::boolean(p, "pause_media", true));
     }},
    {"power.sleep_timer_cancel", NativeNeed::power,
     [](const NativeContext& c, const Message&) { c.power().setSleepTimer(0, false); }},
    {"power.screen_off_timer", NativeNeed::power,
     [](const NativeContext& c, const Message& p) {
         auto minutes = Parameters::wholeIn(p, "minutes", 1, maxTimerMinutes);
         const Scripts* scripts = &c.scripts();  // the timer goes with the engine that owns both
         // Setting it again replaces the running timer, since PowerTimers keeps one per key.
         c.power().setTimer(PowerTimers::screenOffKey, minutes,
                            [scripts] { scripts->shell(platform::Launcher::pmset, {"displaysleepnow"}); });
     }},
    {"power.screen_off_timer_cancel", NativeNeed::power,
     [](const NativeContext& c, const Message&) { c.power().setTimer(PowerTimers::screenOffKey, 0, {}); }},
    {"power.lock_timer", NativeNeed::power,
     [](const NativeContext& c, const Message& p) {
         auto minutes = Parameters::wholeIn(p, "minutes", 1, maxTimerMinutes);
         // The timer goes with the engine, and the injector outlives the engine.
         c.power().setTimer(PowerTimers::lockKey, minutes, [input = c.inputIfAny()] { lockScreenNow(input); });
     }},
    {"power.lock_timer_cancel", NativeNeed::power,
     [](const NativeContext& c, const Message&) { c.power().setTimer(PowerTimers::lockKey, 0, {}); }},
};

}  // namespace

std::span<const NativeAction> powerNatives() { return powerList; }

}  // namespace corvane
