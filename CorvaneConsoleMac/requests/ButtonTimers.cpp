/*
 * Holds the timers phones have set and carries them out once their wall-clock time has passed. arm
 * stores a timer and starts a repeating check; check takes the due ones out of the list, tells
 * their phones, and hands each to fire or, when it drives a TV, to fireWithTV. The list, timers_,
 * is the shared state: code that changes it sends the phone its new list where a session may be
 * listening, and refreshAwake derives from it whether the Mac must stay awake.
 */
#include "CorvaneConsoleMac/requests/ButtonTimers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/requests/MainQueueRun.h"
#include "CorvaneConsoleMac/tv/LGTV.h"
#include "CorvaneConsoleMac/tv/TVControl.h"
#include "CorvaneCore/tv/TVCatalogue.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/LockedRuns.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// In seconds. A timer due at 10.3 s with checks at 10.1 and 11.1 goes off at 11.1, so up to about
// a second late.
constexpr double checkInterval = 1;

}  // namespace

ButtonTimers::ButtonTimers(ServerServices& server, Actions& actions, TVControl& tvs)
    : server_(server), actions_(actions), tvs_(tvs) {}

// Matches on the pid of the connection's phone as well as the key, so a phone can't stop another
// phone's timer that has the same key. The check is left running: if no timers remain, its next
// pass ends it.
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
    server_.log("timer stopped by the phone");
}

// A phone with 20 timers that sets one of them again gets 19 here, so a replacement isn't counted
// as one more.
std::size_t ButtonTimers::othersOf(const std::string& pid, const std::string& key) const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.pid == pid && t.key != key; }));
}

Message ButtonTimers::list(const std::string& pid) const {
    std::vector<const Timer*> mine;
    // Pointers avoid copying the steps; they hold only because timers_ doesn't change before this
    // method returns.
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
    // Sessions without a transport are passed over; addToStartingState gives a starting session
    // the list.
    for (const auto& conn : server_.sessions(pid))
        if (conn->transport) conn->send(msg);
}

void ButtonTimers::refreshAwake() {
    // Worked out afresh from the whole list rather than counted up and down, so it has to be
    // called again after timers are added or removed.
    tvs_.stayAwake(std::any_of(timers_.begin(), timers_.end(), [](const Timer& t) { return t.tvCert.has_value(); }));
}

void ButtonTimers::phoneRemoved(const std::string& pid) {
    std::erase_if(timers_, [&](const Timer& t) { return t.pid == pid; });
    refreshAwake();
}

// Ends the check only; timers_ keeps its entries, and a later arm would start the check again.
void ButtonTimers::stop() { tick_.reset(); }

void ButtonTimers::arm(Timer timer) {
    std::erase_if(timers_, [&](const Timer& t) { return t.pid == timer.pid && t.key == timer.key; });
    // The delay, the log line and the pid are all taken before the timer is moved into the list,
    // after which its fields can't be relied on.
    const double in = std::chrono::duration<double>(timer.ends - server_.queue().clock().wallNow()).count();
    const std::string line = "timer set: " + std::to_string(timer.steps.size()) + " step(s)" +
                             (timer.tvCert ? ", for a TV," : "") + " in " + std::to_string(std::llround(in)) + " s";
    const std::string pid = timer.pid;
    timers_.push_back(std::move(timer));
    sendTimers(pid);
    refreshAwake();
    server_.log(line);
    // One check serves the timers of all phones, so it is made only when none runs. The weak
    // reference keeps a tick from working on a server that is gone, and the lock holds the server
    // until check returns.
    if (!tick_)
        tick_.emplace(server_.queue(), seconds(checkInterval), [this, weak = server_.weakServer()] {
            if (auto server = weak.lock()) check();
        });
}

void ButtonTimers::check() {
    const WallTime now = server_.queue().clock().wallNow();
    std::vector<Timer> due, waiting;
    // Every entry is moved out, so timers_ must be refilled from waiting before anything reads it.
    // Due timers are then off the list before they run, and no later pass can run them twice.
    for (auto& t : timers_) (t.ends <= now ? due : waiting).push_back(std::move(t));
    timers_ = std::move(waiting);

    if (!due.empty()) {
        std::vector<std::string> phones;
        for (const auto& t : due)
            if (std::find(phones.begin(), phones.end(), t.pid) == phones.end()) phones.push_back(t.pid);
        // One message per phone, even when several of its timers fell due together.
        for (const auto& pid : phones) sendTimers(pid);

        // After a sleep many timers can be due in one pass; they are started in the order they
        // were set for, equal times as stored.
        std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.ends < b.ends; });
        // A timer that may not run now is dropped, not kept for later: the moment it was set for
        // has passed.
        for (auto& t : due) {
            // The gates of a run.
            auto closed = closedGate(server_, Gate::approvalRefuses | Gates::standard,
                                     [&] { return LockedRuns::allowed(t.steps, nullptr); });
            if (closed == Gate::approvalRefuses) {
                server_.log("timer went off: not run, an approval is on screen");
            } else if (closed == Gate::locked) {
                server_.log("timer went off: not run, the Mac is locked");
            } else if (closed) {
                server_.log("timer went off: not run, control is paused");
            } else if (t.tvCert) {
                fireWithTV(std::move(t));
            } else {
                fire(std::move(t));
            }
        }
        refreshAwake();
    }
    if (timers_.empty()) tick_.reset();
}

namespace {

// How a timer that stopped at a Mac step is logged.
void reportTimerFailure(const ServerRef& server, std::exception_ptr error) {
    try {
        // Rethrown because the type inside an exception_ptr can only be told by catching it;
        // anything but a RunFailure is logged without details.
        std::rethrow_exception(error);
    } catch (const RunFailure& failure) {
        server.log("timer went off: stopped, " + failure.code() + (failure.msg() ? " (" + *failure.msg() + ")" : ""));
        if (failure.code() == "needs_permission") server.tellUI([](ServerUI& ui) { ui.needsPermission(); });
    } catch (...) {
        server.log("timer went off: stopped, failed");
    }
}

}  // namespace

// Runs a timer without TV steps on the main queue, as a run would, and logs how it went.
void ButtonTimers::fire(Timer timer) {
    Actions* actions = &actions_;
    ServerRef server(server_);
    // Counted now, since the timer moves into the closure below and the log line is written after
    // the run.
    const std::size_t count = timer.steps.size();
    // Its waits leave the main queue to other work, as a run's do.
    auto run = [actions, timer = std::move(timer)](std::function<void(std::exception_ptr)> finished) {
        actions->start(timer.steps, timer.confirmed, timer.delayMs, {}, std::move(finished));
    };
    runOnMainLater(server, std::move(run), [server, count](const std::optional<RunFailure>& failure) {
        if (!failure) return server.log("timer went off: ran " + std::to_string(count) + " step(s)");
        server.log("timer went off: stopped, " + failure->code() + (failure->msg() ? " (" + *failure->msg() + ")" : ""));
    });
}

// A timer with TV steps runs as a task on the TV queue; its TV steps are skipped when the Mac
// slept past the catalogue's limit, since a TV turned on hours late surprises everyone.
void ButtonTimers::fireWithTV(Timer timer) {
    const WallTime now = server_.queue().clock().wallNow();
    const auto& catalogue = tvs_.catalogue();
    std::vector<Message> steps = timer.steps;
    // Without a catalogue there is no limit to compare with, so the TV steps stay however late it
    // is.
    if (catalogue && !TVRun::inTime(timer.ends, now, catalogue->lateSeconds)) {
        std::erase_if(steps, [](const Message& s) { return s.is_object() && s.contains("tv"); });
        // Whole minutes, rounded down: 11,430 s late is logged as 190 minutes.
        const auto late = std::chrono::duration_cast<std::chrono::seconds>(now - timer.ends).count();
        server_.log("timer went off " + std::to_string(late / 60) + " minutes late, as this Mac was asleep: its TV steps were skipped");
    }
    // Nothing worth running is left: a TV step and a wait lose the TV step and leave only the
    // wait. An empty list ends here too, as all_of is true for it.
    if (std::all_of(steps.begin(), steps.end(), [](const Message& s) { return s.is_object() && s.contains("wait"); })) return;
    std::shared_ptr<LGTV> driver;
    // The driver is looked up only if TV steps remain, so a late timer's Mac steps run even when
    // the TV is no longer controlled. With TV steps left and no driver, the whole timer is
    // dropped, Mac steps included.
    if (std::any_of(steps.begin(), steps.end(), [](const Message& s) { return s.is_object() && s.contains("tv"); })) {
        driver = tvs_.driver(*timer.tvCert);
        if (!driver) {
            server_.log("timer went off: not run, this Mac doesn't control that TV any more");
            return;
        }
    }
    Actions* actions = &actions_;
    ServerRef server(server_);
    TVControl::TimerRun run;
    run.driver = driver;
    run.steps = std::move(steps);
    run.delayMs = timer.delayMs;
    // A Mac step runs as a run's does, so one that waits for a streaming app's answer leaves the
    // main queue to others meanwhile.
    run.macStep = [actions, confirmed = timer.confirmed](const Message& step, std::function<void(std::exception_ptr)> done) {
        // Each Mac step starts alone with a delay of 0; the timer's own delay went into
        // run.delayMs. An exception thrown by start is passed to done, so the TV run still hears
        // that the step ended.
        DispatchQueue::main().async([actions, confirmed, step, done] {
            try {
                actions->start({step}, confirmed, 0, {}, done);
            } catch (...) {
                done(std::current_exception());
            }
        });
    };
    run.failed = [server](std::exception_ptr error) { reportTimerFailure(server, error); };
    tvs_.runTimer(std::move(run));
}

std::size_t ButtonTimers::dropForTV(const std::string& cert) {
    std::vector<std::string> phones;
    std::size_t dropped = 0;
    std::erase_if(timers_, [&](const Timer& t) {
        // A timer without TV steps has no tvCert, which is unequal to any cert, so it stays.
        if (t.tvCert != cert) return false;
        if (std::find(phones.begin(), phones.end(), t.pid) == phones.end()) phones.push_back(t.pid);
        ++dropped;
        return true;
    });
    // Sent after the removal, so the lists no longer show the dropped timers.
    for (const auto& pid : phones) sendTimers(pid);
    return dropped;
}

}  // namespace corvane
