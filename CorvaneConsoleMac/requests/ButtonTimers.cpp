#include "CorvaneConsoleMac/requests/ButtonTimers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/requests/MainQueueRun.h"
#include "CorvaneConsoleMac/tv/TVControl.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/LockedRuns.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

constexpr double checkInterval = 1;

}  // namespace

ButtonTimers::ButtonTimers(LinkServices& link, Actions& actions, TVControl& tvs)
    : link_(link), actions_(actions), tvs_(tvs) {}

void ButtonTimers::cancel(Conn& conn, const Message& msg) {
    const auto id = Fields::id(msg);
    auto key = Fields::string(msg, "key");
    if (!key || key->empty() || key->size() > maxKeyBytes) return conn.send(Replies::error("bad_request", id));
    const std::string pid = conn.phone->pid;
    auto removed = std::erase_if(timers_, [&](const Timer& t) { return t.pid == pid && t.key == *key; });
    if (removed == 0) return conn.send(Replies::error("not_found", id));
    conn.send(Replies::ok(id));
    sendTimers(pid);
    refreshAwake();
    link_.log("timer stopped by the phone");
}

std::size_t ButtonTimers::othersOf(const std::string& pid, const std::string& key) const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.pid == pid && t.key != key; }));
}

Message ButtonTimers::list(const std::string& pid) const {
    std::vector<const Timer*> mine;
    for (const auto& t : timers_)
        if (t.pid == pid) mine.push_back(&t);
    // Earliest first, equal times as stored.
    std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->ends < b->ends; });
    Message out = Message::array();
    for (const Timer* t : mine) {
        // Whole seconds since 1970, rounded up, so a phone never counts down past the moment.
        auto ends = std::chrono::ceil<std::chrono::seconds>(t->ends.time_since_epoch()).count();
        out.push_back({{"key", t->key}, {"ends", ends}});
    }
    return out;
}

void ButtonTimers::addToStartingState(const PairedPhone& phone, Message& state) { state["timers"] = list(phone.pid); }

void ButtonTimers::sendTimers(const std::string& pid) {
    const Message msg = {{"t", "state"}, {"timers", list(pid)}};
    for (const auto& conn : link_.sessions(pid))
        if (conn->transport) conn->send(msg);
}

void ButtonTimers::refreshAwake() {
    tvs_.stayAwake(std::any_of(timers_.begin(), timers_.end(), [](const Timer& t) { return t.tvCert.has_value(); }));
}

void ButtonTimers::phoneRemoved(const std::string& pid) {
    std::erase_if(timers_, [&](const Timer& t) { return t.pid == pid; });
    refreshAwake();
}

void ButtonTimers::stop() { tick_.reset(); }

void ButtonTimers::arm(Timer timer) {
    std::erase_if(timers_, [&](const Timer& t) { return t.pid == timer.pid && t.key == timer.key; });
    const double in = std::chrono::duration<double>(timer.ends - link_.queue().clock().wallNow()).count();
    const std::string line = "timer set: " + std::to_string(timer.steps.size()) + " step(s)" +
                             (timer.tvCert ? ", for a TV," : "") + " in " + std::to_string(std::llround(in)) + " s";
    const std::string pid = timer.pid;
    timers_.push_back(std::move(timer));
    sendTimers(pid);
    refreshAwake();
    link_.log(line);
    if (!tick_)
        tick_.emplace(link_.queue(), seconds(checkInterval), [this, weak = link_.weakLink()] {
            if (auto link = weak.lock()) check();
        });
}

void ButtonTimers::check() {
    const WallTime now = link_.queue().clock().wallNow();
    std::vector<Timer> due, waiting;
    for (auto& t : timers_) (t.ends <= now ? due : waiting).push_back(std::move(t));
    timers_ = std::move(waiting);

    if (!due.empty()) {
        std::vector<std::string> phones;
        for (const auto& t : due)
            if (std::find(phones.begin(), phones.end(), t.pid) == phones.end()) phones.push_back(t.pid);
        for (const auto& pid : phones) sendTimers(pid);

        std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.ends < b.ends; });
        // A timer that may not run now is dropped, not kept for later: the moment it was set for
        // has passed.
        for (auto& t : due) {
            // The gates of a run.
            auto closed = closedGate(link_, Gate::approvalRefuses | Gates::standard,
                                     [&] { return LockedRuns::allowed(t.steps, nullptr); });
            if (closed == Gate::approvalRefuses) {
                link_.log("timer went off: not run, an approval is on screen");
            } else if (closed == Gate::locked) {
                link_.log("timer went off: not run, the Mac is locked");
            } else if (closed) {
                link_.log("timer went off: not run, control is paused");
            } else if (t.tvCert) {
                // TV control has no catalogue in this build, so there is no driver for the TV.
                link_.log("timer went off: not run, this Mac doesn't control that TV any more");
            } else {
                fire(std::move(t));
            }
        }
        refreshAwake();
    }
    if (timers_.empty()) tick_.reset();
}

// Runs a timer without TV steps on the main queue, as a run would, and logs how it went.
void ButtonTimers::fire(Timer timer) {
    Actions* actions = &actions_;
    LinkRef link(link_);
    const std::size_t count = timer.steps.size();
    auto run = [actions, timer = std::move(timer)] { actions->run(timer.steps, timer.confirmed, timer.delayMs); };
    runOnMain(link, std::move(run), [link, count](const std::optional<RunFailure>& failure) {
        if (!failure) return link.log("timer went off: ran " + std::to_string(count) + " step(s)");
        link.log("timer went off: stopped, " + failure->code() + (failure->msg() ? " (" + *failure->msg() + ")" : ""));
    });
}

}  // namespace corvane
