// Runs: a phone's button steps, checked on the server queue, carried out by the action engine on
// the main queue, and answered from the server queue.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

constexpr std::size_t maxSteps = 50;
constexpr std::int64_t defaultDelayMs = 80;
constexpr std::int64_t maxDelayMs = 5000;
constexpr std::int64_t maxTimerSeconds = 86400;

// The actions a locked Mac still lets a phone run: what sound, music, power and the displays do
// without showing anything of the user's.
const std::set<std::string>& allowedWhileLocked() {
    static const std::set<std::string> allowed{
        "media.play_pause", "media.next", "media.previous", "media.volume_up", "media.volume_down", "media.mute",
        "media.mute_on", "media.mute_off", "media.set_volume", "media.seek_back", "media.seek_forward",
        "media.seek_to", "power.sleep", "power.display_off", "power.wake_screen", "power.sleep_timer",
        "power.sleep_timer_cancel", "power.screen_off_timer", "power.screen_off_timer_cancel",
        "power.lock_timer_cancel", "music.repeat_off", "music.repeat_all", "music.repeat_one", "music.shuffle_on",
        "music.shuffle_off", "display.set_brightness", "display.brightness_up", "display.brightness_down",
        "display.warm_on", "display.warm_off", "display.set_warmth", "display.night_on", "display.night_off",
        "display.set_night_warmth", "display.set_night_brightness"};
    return allowed;
}

bool has(const Message& step, const char* key) { return step.is_object() && step.contains(key); }

class Runs final : public RunRequests {
public:
    explicit Runs(Server& server) : server_(server) {}

    void run(Conn& conn, const Message& msg) override;
    bool mayRunWhileLocked(const std::vector<Message>& steps) override;

private:
    Server& server_;  // the server holds this handler
};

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

    std::vector<std::size_t> timers;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (has(steps[i], "timer")) timers.push_back(i);
    if (timers.size() > 1) return refuse("bad_request");
    // The steps after a timer step wait in a button timer, armed once those before it have run.
    std::optional<Server::ButtonTimer> timer;
    if (timers.size() == 1) {
        const std::size_t p = timers.front();
        auto secondsLater = Fields::integer(steps[p], "timer");
        auto key = Fields::string(msg, "timer_key");
        const bool onlyWaitsAfter = std::all_of(steps.begin() + static_cast<std::ptrdiff_t>(p) + 1, steps.end(),
                                                [](const Message& s) { return has(s, "wait"); });
        if (!secondsLater || *secondsLater < 1 || *secondsLater > maxTimerSeconds || !key || key->empty() ||
            key->size() > Server::maxTimerKeyBytes || p + 1 == steps.size() || onlyWaitsAfter)
            return refuse("bad_request");
        const std::string& pid = conn.phone->pid;
        // Replacing a timer of the same key is always allowed.
        auto others = std::count_if(server_.buttonTimers.begin(), server_.buttonTimers.end(),
                                    [&](const Server::ButtonTimer& t) { return t.pid == pid && t.key != *key; });
        if (static_cast<std::size_t>(others) >= Server::maxTimersPerPhone) return refuse("too_many_timers");
        timer = Server::ButtonTimer{pid,
                                    *key,
                                    server_.queue.clock().wallNow() +
                                        std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(*secondsLater)),
                                    std::vector<Message>(steps.begin() + static_cast<std::ptrdiff_t>(p) + 1, steps.end()),
                                    delayMs,
                                    confirmed,
                                    std::nullopt};
        steps.resize(p);
    }

    Actions* actions = &server_.actions;
    std::weak_ptr<Server> weakServer = server_.weak_from_this();
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    std::weak_ptr<ServerUI> ui = server_.ui;
    DispatchQueue::main().async([actions, weakServer, weakConn, ui, steps = std::move(steps), delayMs, confirmed, id,
                                 timer = std::move(timer)] {
        Message reply = Replies::ok(id);
        try {
            if (!steps.empty()) actions->run(steps, confirmed, delayMs);
        } catch (const RunFailure& failure) {
            reply = Replies::error(failure, id);
            if (failure.code() == "needs_permission")
                DispatchQueue::main().async([ui] {
                    if (auto strong = ui.lock()) strong->needsPermission();
                });
        } catch (const std::exception&) {
            reply = Replies::error("failed", id);
        }
        auto server = weakServer.lock();
        if (!server) return;
        server->queue.async([weakServer, weakConn, reply = std::move(reply), timer = std::move(timer)] {
            if (auto c = weakConn.lock()) c->send(reply);
            auto s = weakServer.lock();
            if (!s || !timer || reply.at("t") != "ok") return;
            // A phone removed while its run was under way has had its timers dropped; this one
            // must not outlive it either.
            const auto phones = s->store.phones();
            if (std::none_of(phones.begin(), phones.end(), [&](const PairedPhone& p) { return p.pid == timer->pid; }))
                return;
            s->startTimer(*timer);
        });
    });
}

bool Runs::mayRunWhileLocked(const std::vector<Message>& steps) {
    const bool hasTV = std::any_of(steps.begin(), steps.end(), [](const Message& s) { return has(s, "tv"); });
    for (const auto& step : steps) {
        if (has(step, "tv")) continue;
        if (auto action = Fields::string(step, "action")) {
            // A streaming action would be allowed only when the connected streaming app performs
            // it itself; no streaming app can be connected in this build.
            if (!allowedWhileLocked().contains(*action)) return false;
            continue;
        }
        if (!(hasTV && (has(step, "timer") || has(step, "wait")))) return false;
    }
    return true;
}

}  // namespace

void Server::installRunRequests() {
    requests.runs = std::make_shared<Runs>(*this);
    installTimerRequests();
    // The front-app push names the catalogue family of the app in front.
    familyOf = [this](const std::string& appID) { return actions.catalogue.familyOf(appID); };
}

}  // namespace corvane
