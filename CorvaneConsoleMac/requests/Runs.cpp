#include "CorvaneConsoleMac/requests/Runs.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/requests/ButtonTimers.h"
#include "CorvaneConsoleMac/requests/LiveState.h"
#include "CorvaneConsoleMac/requests/MainQueueRun.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/LockedRuns.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

constexpr std::size_t maxSteps = 50;
constexpr std::int64_t defaultDelayMs = 80;
constexpr std::int64_t maxDelayMs = 5000;
constexpr std::int64_t maxTimerSeconds = 86400;

bool has(const Message& step, const char* key) { return step.is_object() && step.contains(key); }

// Whether a step sets an app's volume or mute, which the mixer's subscribers want to see at once.
bool setsAppVolume(const Message& step) {
    if (!step.is_object()) return false;
    auto action = step.find("action");
    if (action == step.end() || !action->is_string()) return false;
    const auto& id = action->get_ref<const std::string&>();
    return id.ends_with("_app") || id == "audio.set_app_volume";
}

void merge(Message& into, const Message& part) {
    if (!part.is_object()) return;
    for (auto it = part.begin(); it != part.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

Runs::Runs(LinkServices& link, Actions& actions, ButtonTimers& timers, std::weak_ptr<LivePolls> live)
    : link_(link), actions_(actions), timers_(timers), live_(std::move(live)) {
    std::weak_ptr<LinkServices> weak = link_.weakLink();
    actions_.isLocked = [weak] {
        auto link = weak.lock();
        return link ? link->locked() : true;
    };
    // The engine's power timers reach the phones as "state"; the engine calls this on the main thread.
    actions_.onStateChange = [ref = LinkRef(link_)](const Message& fields) {
        ref.async([fields](LinkServices& l) {
            Message msg = {{"t", "state"}};
            merge(msg, fields);
            l.broadcast(msg);
        });
    };
}

void Runs::addToWelcome(Message& welcome) {
    welcome["catalogue_version"] = actions_.catalogueVersion();
    welcome["unsupported"] = actions_.unsupported();
}

void Runs::addToStartingState(const PairedPhone&, Message& state) { merge(state, actions_.timerState()); }

void Runs::run(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    auto refuse = [&](const std::string& code, std::optional<std::string> detail = std::nullopt) {
        conn.send(Replies::error(code, id, detail));
    };
    std::vector<Message> steps = Fields::objects(msg, "steps");
    if (steps.empty() || steps.size() > maxSteps) return refuse("bad_request");
    const std::int64_t delayMs = std::clamp(Fields::integer(msg, "delay_ms").value_or(defaultDelayMs),
                                            std::int64_t{0}, maxDelayMs);
    const bool confirmed = Fields::boolean(msg, "confirmed").value_or(false);

    // TV steps are checked against the TV catalogue, which TV control doesn't have in this build.
    if (std::any_of(steps.begin(), steps.end(), [](const Message& s) { return has(s, "tv"); }))
        return refuse("bad_request");

    std::vector<std::size_t> timerSteps;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (has(steps[i], "timer")) timerSteps.push_back(i);
    if (timerSteps.size() > 1) return refuse("bad_request");
    // The steps after a timer step wait in a button timer, armed once those before it have run.
    std::optional<ButtonTimers::Timer> timer;
    if (timerSteps.size() == 1) {
        const std::size_t p = timerSteps.front();
        auto secondsLater = Fields::integer(steps[p], "timer");
        auto key = Fields::string(msg, "timer_key");
        const bool onlyWaitsAfter = std::all_of(steps.begin() + static_cast<std::ptrdiff_t>(p) + 1, steps.end(),
                                                [](const Message& s) { return has(s, "wait"); });
        if (!secondsLater || *secondsLater < 1 || *secondsLater > maxTimerSeconds || !key || key->empty() ||
            key->size() > ButtonTimers::maxKeyBytes || p + 1 == steps.size() || onlyWaitsAfter)
            return refuse("bad_request");
        const std::string& pid = conn.phone->pid;
        // Replacing a timer of the same key is always allowed.
        if (timers_.othersOf(pid, *key) >= ButtonTimers::maxTimersPerPhone) return refuse("too_many_timers");
        timer = ButtonTimers::Timer{pid,
                                    *key,
                                    link_.queue().clock().wallNow() +
                                        std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(*secondsLater)),
                                    std::vector<Message>(steps.begin() + static_cast<std::ptrdiff_t>(p) + 1, steps.end()),
                                    delayMs,
                                    confirmed,
                                    std::nullopt};
        steps.resize(p);
    }

    Actions* actions = &actions_;
    ButtonTimers* timers = &timers_;
    LinkRef link(link_);
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    std::weak_ptr<LivePolls> mixerPoll;
    if (std::any_of(steps.begin(), steps.end(), setsAppVolume)) mixerPoll = live_;
    auto run = [actions, steps = std::move(steps), delayMs, confirmed] {
        if (!steps.empty()) actions->run(steps, confirmed, delayMs);
    };
    runOnMain(link, std::move(run), [timers, link, weakConn, id, timer = std::move(timer),
                                     mixerPoll](const std::optional<RunFailure>& failure) mutable {
        Message reply = failure ? Replies::error(*failure, id) : Replies::ok(id);
        // Pushed before the reply goes, so the phone has the new levels by the time it sees "ok".
        if (!failure) {
            if (auto live = mixerPoll.lock()) live->readAgain("mixer");
        }
        // `timers` lives as long as the link does, which the block below holds while it runs.
        link.async([timers, weakConn, id, reply = std::move(reply), timer = std::move(timer)](LinkServices& l) mutable {
            bool arm = timer && reply.at("t") == "ok";
            // Runs of one phone may all pass the count on arrival and come back together: the
            // limit holds when the timer is stored, too.
            if (arm && timers->othersOf(timer->pid, timer->key) >= ButtonTimers::maxTimersPerPhone) {
                reply = Replies::error("too_many_timers", id);
                arm = false;
            }
            if (auto c = weakConn.lock()) c->send(reply);
            if (!arm) return;
            // A phone removed while its run was under way has had its timers dropped; this one
            // must not outlive it either.
            const auto phones = l.store().phones();
            if (std::none_of(phones.begin(), phones.end(), [&](const PairedPhone& p) { return p.pid == timer->pid; }))
                return;
            timers->arm(*timer);
        });
    });
}

bool Runs::mayRunWhileLocked(const std::vector<Message>& steps) {
    // A streaming action may run only when the connected app carries it out by itself.
    if (!actions_.streamingGoesToApp) return LockedRuns::allowed(steps, nullptr);
    return LockedRuns::allowed(steps, [this](const std::string& id) {
        auto found = actions_.catalogue.actions.find(id);
        return actions_.streamingGoesToApp(found == actions_.catalogue.actions.end() ? nullptr : &found->second);
    });
}

}  // namespace corvane
