#pragma once
// Button timers: the later half of a phone's run, kept in memory on the server queue, checked
// once a second while any exist, listed to their phone in "state" and carried out by the action
// engine on the main queue when they fall due. What a timer did is logged only; its phone sees it
// leave the list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Actions;
class TVControl;

class ButtonTimers final : public Area, public TimerRequests {
public:
    // The second half of a run, which a phone asked to run later.
    struct Timer {
        std::string pid;  // the phone that set it
        std::string key;  // the phone's "timer_key", unique per phone
        WallTime ends;
        std::vector<Message> steps;  // at least one of them not a wait step
        std::int64_t delayMs = 0;
        bool confirmed = false;
        std::optional<std::string> tvCert;  // the TV its TV steps drive
    };
    static constexpr std::size_t maxTimersPerPhone = 20;
    static constexpr std::size_t maxKeyBytes = 128;

    ButtonTimers(ServerServices& server, Actions& actions, TVControl& tvs);

    // "timer.cancel".
    void cancel(Conn& conn, const Message& msg) override;

    // The phone's timers other than the one under `key`, which a new timer of that key replaces.
    std::size_t othersOf(const std::string& pid, const std::string& key) const;
    // Stores the timer in place of the phone's one of the same key, tells the phone, and checks
    // every second while timers exist.
    void arm(Timer timer);
    // The phone's timers as its "state" lists them: [{"key","ends"}], earliest first.
    Message list(const std::string& pid) const;
    // The timers of every phone, and whether the check runs (only while there are timers).
    std::size_t count() const { return timers_.size(); }
    bool checking() const { return tick_.has_value(); }

    // Drops the timers that drive that TV, tells their phones, and says how many went.
    std::size_t dropForTV(const std::string& cert);
    // Keeps the Mac awake while a timer with TV steps waits.
    void refreshAwake();
    TVControl& tvs() { return tvs_; }

    void stop() override;
    void addToStartingState(const PairedPhone& phone, Message& state) override;
    // A removed phone leaves no timers behind; it has no session left to tell.
    void phoneRemoved(const std::string& pid) override;

private:
    void check();
    // {"t":"state","timers":...} to every session of that phone.
    void sendTimers(const std::string& pid);
    void fire(Timer timer);
    void fireWithTV(Timer timer);

    ServerServices& server_;
    Actions& actions_;
    TVControl& tvs_;
    std::vector<Timer> timers_;  // in the order they were stored
    std::optional<RepeatingTimer> tick_;
};

}  // namespace corvane
