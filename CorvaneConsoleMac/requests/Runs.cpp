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
#include "CorvaneConsoleMac/tv/TVControl.h"
#include "CorvaneCore/tv/TVCatalogue.h"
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

// Whether a step runs a display action, which the screens' subscribers want to see at once.
bool changesDisplays(const Message& step) {
    if (!step.is_object()) return false;
    auto action = step.find("action");
    return action != step.end() && action->is_string() && action->get_ref<const std::string&>().starts_with("display.");
}

// Whether a step moves the player, whose new position the now-playing subscribers want to see.
bool movesMedia(const Message& step) {
    if (!step.is_object()) return false;
    auto action = step.find("action");
    return action != step.end() && action->is_string() && action->get_ref<const std::string&>().starts_with("media.");
}

void merge(Message& into, const Message& part) {
    if (!part.is_object()) return;
    for (auto it = part.begin(); it != part.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// The stop flags of the runs under way, by the connection that asked for them; server queue only.
struct Runs::Underway {
    std::multimap<const Conn*, std::shared_ptr<std::atomic<bool>>> flags;

    void forget(const Conn* conn, const std::shared_ptr<std::atomic<bool>>& flag) {
        auto [from, to] = flags.equal_range(conn);
        for (auto it = from; it != to; ++it)
            if (it->second == flag) {
                flags.erase(it);
                return;
            }
    }
};

// Each phone's runs, one after another in the order they came, while other phones' runs and the
// rest of the main queue's work go on around them; main queue only. The front of a line is the
// run under way.
struct Runs::Lines {
    std::map<std::string, std::deque<std::function<void()>>> byPhone;

    void join(const std::string& pid, std::function<void()> startRun) {
        auto& line = byPhone[pid];
        line.push_back(std::move(startRun));
        if (line.size() == 1) startFront(line);
    }
    void next(const std::string& pid) {
        auto it = byPhone.find(pid);
        if (it == byPhone.end()) return;
        it->second.pop_front();
        if (it->second.empty())
            byPhone.erase(it);
        else
            startFront(it->second);
    }
    // The run keeps its place at the front while it goes on; a run that ends at once calls next()
    // from inside, so it is taken out of the line before it starts.
    static void startFront(std::deque<std::function<void()>>& line) {
        auto startRun = std::move(line.front());
        line.front() = [] {};
        startRun();
    }
};

Runs::Runs(ServerServices& server, Actions& actions, ButtonTimers& timers, std::weak_ptr<LivePolls> live)
    : server_(server),
      actions_(actions),
      timers_(timers),
      live_(std::move(live)),
      underway_(std::make_shared<Underway>()),
      lines_(std::make_shared<Lines>()) {
    std::weak_ptr<ServerServices> weak = server_.weakServer();
    actions_.isLocked = [weak] {
        auto server = weak.lock();
        return server ? server->locked() : true;
    };
    // The engine's power timers reach the phones as "state"; the engine calls this on the main thread.
    actions_.onStateChange = [ref = ServerRef(server_)](const Message& fields) {
        ref.async([fields](ServerServices& s) {
            Message msg = {{"t", "state"}};
            merge(msg, fields);
            s.broadcast(msg);
        });
    };
}

void Runs::addToWelcome(Message& welcome) {
    welcome["catalogue_version"] = actions_.catalogueVersion();
    welcome["unsupported"] = actions_.unsupported();
}

void Runs::addToStartingState(const PairedPhone&, Message& state) { merge(state, actions_.timerState()); }

void Runs::connectionClosed(Conn& conn) {
    auto [from, to] = underway_->flags.equal_range(&conn);
    for (auto it = from; it != to; ++it) it->second->store(true);
    underway_->flags.erase(from, to);
}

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

    // TV steps are judged against the TV catalogue and the saved TVs; they only run later, from
    // the button timer they leave behind.
    std::optional<std::string> tvCert;
    if (std::any_of(steps.begin(), steps.end(), [](const Message& s) { return has(s, "tv"); })) {
        const auto& catalogue = timers_.tvs().catalogue();
        if (!catalogue) return refuse("bad_request");
        const auto saved = server_.store().tvs();
        auto brandOf = [&](const std::string& cert) -> const TVCatalogue::Brand* {
            auto tv = std::find_if(saved.begin(), saved.end(), [&](const SavedTV& t) { return t.cert == cert; });
            if (tv == saved.end()) return nullptr;
            auto brand = catalogue->brands.find(tv->brand);
            return brand == catalogue->brands.end() ? nullptr : &brand->second;
        };
        try {
            tvCert = TVRun::tvCert(steps, *catalogue, brandOf);
        } catch (const TVRuleProblem& problem) {
            return refuse(problem.code);
        } catch (const std::exception&) {
            return refuse("bad_request");
        }
    }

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
                                    server_.queue().clock().wallNow() +
                                        std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(*secondsLater)),
                                    std::vector<Message>(steps.begin() + static_cast<std::ptrdiff_t>(p) + 1, steps.end()),
                                    delayMs,
                                    confirmed,
                                    tvCert};
        steps.resize(p);
    }

    Actions* actions = &actions_;
    ButtonTimers* timers = &timers_;
    ServerRef server(server_);
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    std::weak_ptr<LivePolls> mixerPoll;
    if (std::any_of(steps.begin(), steps.end(), setsAppVolume)) mixerPoll = live_;
    std::weak_ptr<LivePolls> screensPoll;
    if (std::any_of(steps.begin(), steps.end(), changesDisplays)) screensPoll = live_;
    std::weak_ptr<LivePolls> nowPlayingPoll;
    if (std::any_of(steps.begin(), steps.end(), movesMedia)) nowPlayingPoll = live_;
    // Set once the connection ends: the run stops before its next step.
    auto left = std::make_shared<std::atomic<bool>>(false);
    underway_->flags.emplace(&conn, left);
    std::weak_ptr<Underway> underway = underway_;
    const Conn* asking = &conn;
    std::weak_ptr<Lines> lines = lines_;
    // The phone's runs go one after another; the engine's waits leave the main queue to others.
    auto run = [actions, lines, pid = conn.phone->pid, steps = std::move(steps), delayMs, confirmed,
                left](std::function<void(std::exception_ptr)> finished) mutable {
        auto line = lines.lock();
        if (!line) return;
        line->join(pid, [actions, lines, pid, steps = std::move(steps), delayMs, confirmed, left,
                         finished = std::move(finished)]() mutable {
            actions->start(
                std::move(steps), confirmed, delayMs, [left] { return left->load(); },
                [lines, pid, finished = std::move(finished)](std::exception_ptr failure) {
                    finished(failure);
                    if (auto line = lines.lock()) line->next(pid);
                });
        });
    };
    runOnMainLater(server, std::move(run), [actions, timers, server, weakConn, id, timer = std::move(timer), mixerPoll,
                                          screensPoll, nowPlayingPoll, underway, asking, left](const std::optional<RunFailure>& failure) mutable {
        Message reply = failure ? Replies::error(*failure, id) : Replies::ok(id);
        // Pushed before the reply goes, so the phone has the new levels by the time it sees "ok".
        if (!failure) {
            if (auto live = mixerPoll.lock()) live->readAgain("mixer");
            // The screens are read on their own queue; the push follows when it is free.
            if (auto screens = actions->facilities().screens; screens && !screensPoll.expired())
                screens->queue().async([screensPoll] {
                    if (auto live = screensPoll.lock()) live->readAgain("screens");
                });
            // A player takes a moment to move: what it plays is read again 0.3 s later.
            if (auto live = nowPlayingPoll.lock())
                DispatchQueue::main().asyncAfter(seconds(0.3), [nowPlayingPoll] {
                    if (auto again = nowPlayingPoll.lock()) again->readAgain("now_playing");
                });
        }
        // `timers` lives as long as the server does, which the block below holds while it runs.
        server.async([timers, weakConn, id, reply = std::move(reply), timer = std::move(timer), underway, asking,
                    left](ServerServices& s) mutable {
            if (auto u = underway.lock()) u->forget(asking, left);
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
            const auto phones = s.store().phones();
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
