// Button timers: the later half of a phone's run, kept on the server queue, checked once a second
// while any exist, listed to their phone in "state" and carried out by the action engine on the
// main queue when they fall due. What a timer did is logged only; its phone sees it leave the list.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

constexpr double checkInterval = 1;

// The timers in the order the phone sees them: earliest first, equal times as stored.
std::vector<const Server::ButtonTimer*> byEnds(std::vector<const Server::ButtonTimer*> timers) {
    std::stable_sort(timers.begin(), timers.end(), [](auto* a, auto* b) { return a->ends < b->ends; });
    return timers;
}

class Timers final : public TimerRequests {
public:
    explicit Timers(Server& server) : server_(server) {}

    void cancel(Conn& conn, const Message& msg) override {
        const auto id = Fields::id(msg);
        auto key = Fields::string(msg, "key");
        if (!key || key->empty() || key->size() > Server::maxTimerKeyBytes)
            return conn.send(Replies::error("bad_request", id));
        const std::string pid = conn.phone->pid;
        auto removed = std::erase_if(server_.buttonTimers, [&](const Server::ButtonTimer& t) {
            return t.pid == pid && t.key == *key;
        });
        if (removed == 0) return conn.send(Replies::error("not_found", id));
        conn.send(Replies::ok(id));
        server_.sendTimers(pid);
        server_.refreshAwake();
        server_.log("timer stopped by the phone");
    }

private:
    Server& server_;  // the server holds this handler
};

// Runs a timer without TV steps on the main queue, as a run would, and logs how it went.
void fire(Server& server, Server::ButtonTimer timer) {
    Actions* actions = &server.actions;
    LogFunction log = server.log;
    std::weak_ptr<ServerUI> ui = server.ui;
    DispatchQueue::main().async([actions, log, ui, timer = std::move(timer)] {
        try {
            actions->run(timer.steps, timer.confirmed, timer.delayMs);
            log("timer went off: ran " + std::to_string(timer.steps.size()) + " step(s)");
        } catch (const RunFailure& failure) {
            log("timer went off: stopped, " + failure.code() + (failure.msg() ? " (" + *failure.msg() + ")" : ""));
            if (failure.code() == "needs_permission")
                DispatchQueue::main().async([ui] {
                    if (auto strong = ui.lock()) strong->needsPermission();
                });
        } catch (const std::exception&) {
            log("timer went off: stopped, failed");
        }
    });
}

}  // namespace

void Server::installTimerRequests() { requests.timers = std::make_shared<Timers>(*this); }

Message Server::timerList(const std::string& pid) const {
    std::vector<const ButtonTimer*> mine;
    for (const auto& t : buttonTimers)
        if (t.pid == pid) mine.push_back(&t);
    Message list = Message::array();
    for (const ButtonTimer* t : byEnds(std::move(mine))) {
        // Whole seconds since 1970, rounded up, so a phone never counts down past the moment.
        auto ends = std::chrono::ceil<std::chrono::seconds>(t->ends.time_since_epoch()).count();
        list.push_back({{"key", t->key}, {"ends", ends}});
    }
    return list;
}

void Server::sendTimers(const std::string& pid) {
    const Message msg = {{"t", "state"}, {"timers", timerList(pid)}};
    for (auto& [key, conn] : conns)
        if (conn->phone && conn->phone->pid == pid && conn->state == Conn::State::active && conn->transport)
            conn->send(msg);
}

void Server::refreshAwake() {
    if (!tvs) return;
    tvs->stayAwake(std::any_of(buttonTimers.begin(), buttonTimers.end(), [](const ButtonTimer& t) { return t.tvCert; }));
}

// A removed phone leaves no timers behind; it has no session left to tell.
void Server::dropButtonTimers(const std::string& pid) {
    std::erase_if(buttonTimers, [&](const ButtonTimer& t) { return t.pid == pid; });
    refreshAwake();
}

void Server::startTimer(ButtonTimer timer) {
    std::erase_if(buttonTimers, [&](const ButtonTimer& t) { return t.pid == timer.pid && t.key == timer.key; });
    const double in = std::chrono::duration<double>(timer.ends - queue.clock().wallNow()).count();
    const std::string line = "timer set: " + std::to_string(timer.steps.size()) + " step(s)" +
                             (timer.tvCert ? ", for a TV," : "") + " in " + std::to_string(std::llround(in)) + " s";
    const std::string pid = timer.pid;
    buttonTimers.push_back(std::move(timer));
    sendTimers(pid);
    refreshAwake();
    log(line);
    if (!timerTick)
        timerTick.emplace(queue, seconds(checkInterval), [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->checkTimers();
        });
}

void Server::checkTimers() {
    const WallTime now = queue.clock().wallNow();
    std::vector<ButtonTimer> due, waiting;
    for (auto& t : buttonTimers) (t.ends <= now ? due : waiting).push_back(std::move(t));
    buttonTimers = std::move(waiting);

    if (!due.empty()) {
        std::vector<std::string> phones;
        for (const auto& t : due)
            if (std::find(phones.begin(), phones.end(), t.pid) == phones.end()) phones.push_back(t.pid);
        for (const auto& pid : phones) sendTimers(pid);

        std::stable_sort(due.begin(), due.end(), [](const ButtonTimer& a, const ButtonTimer& b) { return a.ends < b.ends; });
        // A timer that may not run now is dropped, not kept for later: the moment it was set for
        // has passed.
        for (auto& t : due) {
            if (approvalOnScreen >= 1) {
                log("timer went off: not run, an approval is on screen");
            } else if (locked && !(requests.runs && requests.runs->mayRunWhileLocked(t.steps))) {
                log("timer went off: not run, the Mac is locked");
            } else if (paused) {
                log("timer went off: not run, control is paused");
            } else if (t.tvCert) {
                // TV control has no catalogue in this build, so there is no driver for the TV.
                log("timer went off: not run, this Mac doesn't control that TV any more");
            } else {
                fire(*this, std::move(t));
            }
        }
        refreshAwake();
    }
    if (buttonTimers.empty()) timerTick.reset();
}

}  // namespace corvane
