#pragma once
// Keep-awake and the sleep, screen-off and lock timers: switched by native actions, they run on
// the Mac by themselves afterwards. Each is one-shot: setting it again replaces it, setting it
// with 0 minutes stops it. Every change is reported as fields of a "state" message, and the
// current values open every session.
//
// Main queue only: the operations are called by the action engine there and the timers fire
// there, on the clock they were given. Nothing outlives the program: a new launch starts with
// all four off.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CorvaneCore/link/Messages.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Scripts;

class PowerTimers {
public:
    // The keys of the screen-off and lock timers, as the state carries them.
    static constexpr const char* screenOffKey = "screen_off_timer_ends";
    static constexpr const char* lockKey = "lock_timer_ends";

    // `clock` gives the time and runs the timers on the main queue; `report` gets each change.
    PowerTimers(bool dryRun, const Scripts& scripts, std::function<Clock&()> clock,
                std::function<void(const Message&)> report);
    // Lets go of the keep-awake assertion and stops the timers, as the end of the program does.
    ~PowerTimers();
    PowerTimers(const PowerTimers&) = delete;
    PowerTimers& operator=(const PowerTimers&) = delete;

    // Keeps the display awake for `minutes`, or until turned off; 0 minutes without until-off
    // turns it off.
    void setKeepAwake(std::int64_t minutes, bool untilOff);
    // Puts the Mac to sleep after `minutes`, pausing Music and Spotify first when asked.
    void setSleepTimer(std::int64_t minutes, bool pauseMedia);
    // The screen-off or lock timer under `key`: `fire` runs when it goes off (not in dry run).
    void setTimer(const std::string& key, std::int64_t minutes, std::function<void()> fire);

    // "keep_awake_ends", "keep_awake_until_off", "sleep_timer_ends", "screen_off_timer_ends" and
    // "lock_timer_ends": whole seconds since 1970, or null for what isn't running.
    Message timerState() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
