/*
 * Keeps the Mac awake for a time or until told otherwise, and runs the sleep timer and any number
 * of timers named by a key. Each setter first drops what it replaces, then schedules the new end
 * through after() and reports the changed fields through `report`. Delays run on the engine's
 * clock, while wall times are kept beside them only to tell when each one ends. PowerTimers itself
 * just forwards to State, which it alone holds strongly, so pending work finds nothing once it is
 * destroyed.
 */
#include "CorvaneConsoleMac/control/PowerTimers.h"

#include <map>
#include <optional>

#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/IOKit/PowerAssertions.h"
#include "Platform/Process/Launcher.h"

namespace corvane {

namespace {

// Whole seconds since the clock's epoch, or null for "not set", which is how an ended timer is
// reported.
Message when(const std::optional<WallTime>& time) {
    if (!time) return nullptr;
    return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
}

Duration minutesOf(std::int64_t minutes) { return std::chrono::minutes(minutes); }

}  // namespace

// Held by the engine; the timers hold it weakly and do nothing once it is gone.
struct PowerTimers::State : std::enable_shared_from_this<State> {
    State(bool dry, const Scripts& s, std::function<Clock&()> c, std::function<void(const Message&)> r)
        : dryRun(dry), scripts(s), clock(std::move(c)), report(std::move(r)) {}

    const bool dryRun;
    const Scripts& scripts;
    const std::function<Clock&()> clock;
    const std::function<void(const Message&)> report;

    // 0 stands for none held.
    platform::IOKit::AssertionID keepAwakeAssertion = 0;
    TimerHandle keepAwakeTimer;
    std::optional<WallTime> keepAwakeEnds;
    bool keepAwakeUntilOff = false;
    TimerHandle sleepTimer;
    std::optional<WallTime> sleepTimerEnds;
    // Holds only timers still waiting, whereas `timerEnds` keeps a key after its timer has ended,
    // with an empty time.
    std::map<std::string, TimerHandle> timers;
    std::map<std::string, std::optional<WallTime>> timerEnds;

    // Runs `work` on the main queue after `delay`, while this state still exists.
    TimerHandle after(Duration delay, std::function<void(State&)> work) {
        // A strong pointer here would keep the state alive until the delay ran out.
        // weak_from_this() needs a State owned by a shared_ptr, as the constructor of PowerTimers
        // makes it.
        std::weak_ptr<State> weak = weak_from_this();
        return clock().schedule(DispatchQueue::main(), delay, [weak, work = std::move(work)] {
            if (auto state = weak.lock()) work(*state);
        });
    }

    void tell(const Message& fields) const {
        if (report) report(fields);
    }

    // Can be called with nothing held; zeroing the id makes sure that one assertion isn't released
    // twice.
    void releaseKeepAwake() {
        keepAwakeTimer.cancel();
        keepAwakeTimer = {};
        if (keepAwakeAssertion) platform::IOKit::releaseAssertion(keepAwakeAssertion);
        keepAwakeAssertion = 0;
    }

    void holdKeepAwake() {
        if (dryRun) return;
        // If the system refuses, 0 is stored and there is nothing to release later.
        keepAwakeAssertion = platform::IOKit::createAssertion(platform::IOKit::preventUserIdleDisplaySleep,
                                                              platform::IOKit::assertionLevelOn,
                                                              "Corvane Remote keep awake")
                                 .value_or(0);
    }

    void setKeepAwake(std::int64_t minutes, bool untilOff) {
        // Comes first so that a second call doesn't lose the id of an assertion still held.
        releaseKeepAwake();
        keepAwakeEnds.reset();
        keepAwakeUntilOff = untilOff;
        // Until-off wins over minutes: (60, true) holds without a timer and reports no end, (60,
        // false) ends after an hour, and (0, false) only switches off.
        if (untilOff) {
            holdKeepAwake();
        } else if (minutes > 0) {
            holdKeepAwake();
            keepAwakeEnds = clock().wallNow() + minutesOf(minutes);
            // The end goes through the same method as switching off by hand, so it releases the
            // assertion and reports both fields again.
            keepAwakeTimer = after(minutesOf(minutes), [](State& s) { s.setKeepAwake(0, false); });
        }
        tell({{"keep_awake_ends", when(keepAwakeEnds)}, {"keep_awake_until_off", keepAwakeUntilOff}});
    }

    // Zero minutes only cancels, and reports a null end.
    void setSleepTimer(std::int64_t minutes, bool pauseMedia) {
        sleepTimer.cancel();
        sleepTimer = {};
        sleepTimerEnds.reset();
        if (minutes > 0) {
            sleepTimerEnds = clock().wallNow() + minutesOf(minutes);
            sleepTimer = after(minutesOf(minutes), [pauseMedia](State& s) { s.sleepNow(pauseMedia); });
        }
        tell({{"sleep_timer_ends", when(sleepTimerEnds)}});
    }

    // The scripts test for a running player first, since a bare "tell" would launch the app only
    // to pause it.
    void sleepNow(bool pauseMedia) {
        if (pauseMedia) {
            // A player that doesn't answer must not keep the Mac awake.
            for (const char* script :
                 {"if application \"Music\" is running then tell application \"Music\" to pause",
                  "if application \"Spotify\" is running then tell application \"Spotify\" to pause"}) {
                try {
                    scripts.appleScript(script);
                } catch (const RunFailure&) {
                }
            }
        }
        sleepTimer = {};
        sleepTimerEnds.reset();
        // Reported before the command below, while the Mac is still awake to send it.
        tell({{"sleep_timer_ends", nullptr}});
        scripts.shell(platform::Launcher::pmset, {"sleepnow"});
    }

    // `key` is both the timer's name and the field it is reported under. A call cancels the timer
    // already set for the key, and zero minutes leaves it at that.
    void setTimer(const std::string& key, std::int64_t minutes, std::function<void()> fire) {
        if (auto it = timers.find(key); it != timers.end()) {
            it->second.cancel();
            timers.erase(it);
        }
        std::optional<WallTime> ends;
        if (minutes > 0) {
            ends = clock().wallNow() + minutesOf(minutes);
            timers[key] = after(minutesOf(minutes), [key, fire = std::move(fire)](State& s) {
                // The timer is cleared and reported before `fire` runs, so `fire` may set the same
                // key anew without that being wiped afterwards.
                s.timers.erase(key);
                s.timerEnds[key].reset();
                s.tell({{key, nullptr}});
                // A dry run counts down and reports the end all the same, but leaves out the
                // action.
                if (!s.dryRun && fire) fire();
            });
        }
        timerEnds[key] = ends;
        tell({{key, when(ends)}});
    }

    Message state() const {
        // A key that was never set reads as null, just like one whose timer has ended.
        auto endOf = [this](const char* key) {
            auto it = timerEnds.find(key);
            return it == timerEnds.end() ? Message(nullptr) : when(it->second);
        };
        // Of the keyed timers only these two appear here; one set under another key shows up only
        // in its own reports.
        return {{"keep_awake_ends", when(keepAwakeEnds)},
                {"keep_awake_until_off", keepAwakeUntilOff},
                {"sleep_timer_ends", when(sleepTimerEnds)},
                {screenOffKey, endOf(screenOffKey)},
                {lockKey, endOf(lockKey)}};
    }
};

PowerTimers::PowerTimers(bool dryRun, const Scripts& scripts, std::function<Clock&()> clock,
                         std::function<void(const Message&)> report)
    : state_(std::make_shared<State>(dryRun, scripts, std::move(clock), std::move(report))) {}

// State doesn't release the assertion by itself, so it is done here. Nothing is reported on the
// way out.
PowerTimers::~PowerTimers() {
    state_->releaseKeepAwake();
    state_->sleepTimer.cancel();
    for (auto& [key, timer] : state_->timers) timer.cancel();
}

void PowerTimers::setKeepAwake(std::int64_t minutes, bool untilOff) { state_->setKeepAwake(minutes, untilOff); }

void PowerTimers::setSleepTimer(std::int64_t minutes, bool pauseMedia) { state_->setSleepTimer(minutes, pauseMedia); }

void PowerTimers::setTimer(const std::string& key, std::int64_t minutes, std::function<void()> fire) {
    state_->setTimer(key, minutes, std::move(fire));
}

Message PowerTimers::timerState() const { return state_->state(); }

}  // namespace corvane
