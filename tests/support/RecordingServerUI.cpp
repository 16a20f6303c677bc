/*
 * Stands in for the server's user interface: calls are recorded in a State under one mutex, and
 * tests on other threads wait on its condition variable. An approval that opens ends through
 * State::finish, be it by policy, answer, time-out, dismissal, replacement or destruction. The
 * State is shared, so blocks queued on the main queue can outlive the object. MainQueueThread runs
 * that queue; answers and time-outs need it running.
 */
#include "tests/support/RecordingServerUI.h"

#include <future>

namespace corvane::test {

// ---- MainQueueThread --------------------------------------------------------

MainQueueThread::MainQueueThread() : thread_([] { DispatchQueue::main().run(); }) {}

// The join would wait forever if the queue were not stopped first.
MainQueueThread::~MainQueueThread() {
    DispatchQueue::main().stop();
    thread_.join();
}

// Waits for a block of its own to run on the main queue. Never call it from that queue: the block
// would need the very thread that is waiting.
void MainQueueThread::drain() {
    std::promise<void> ran;
    auto done = ran.get_future();
    DispatchQueue::main().async([&ran] { ran.set_value(); });
    done.wait();
}

// ---- RecordingServerUI ------------------------------------------------------

struct RecordingServerUI::State {
    struct Open {
        std::function<void(bool)> done;
        TimerHandle timeout;
    };

    // Guards all the fields below. It is not recursive, so finish must be called without holding
    // it.
    std::mutex mutex;
    std::condition_variable changed;
    Policy policy = Policy::leaveOnScreen;
    std::vector<Warning> warnings;
    std::vector<Approval> approvals;
    std::map<ApprovalID, Open> open;
    std::optional<ApprovalID> onScreen;
    std::map<ApprovalID, Outcome> outcomes;
    std::map<ApprovalID, int> completions;
    std::vector<ApprovalID> dismissals;
    std::vector<std::string> connected;
    int pairingEnded = 0;
    int permissionNudges = 0;

    // Main queue. Ends the approval once: the completion runs outside the lock, since it may
    // ask for the next approval.
    void finish(ApprovalID id, Outcome outcome) {
        std::function<void(bool)> done;
        {
            std::lock_guard lock(mutex);
            auto it = open.find(id);
            // Removal from `open` is what makes the ending happen once: a time-out that fires
            // after an answer finds nothing here and changes nothing.
            if (it == open.end()) return;
            it->second.timeout.cancel();
            done = std::move(it->second.done);
            open.erase(it);
            if (onScreen == id) onScreen.reset();
            outcomes[id] = outcome;
            ++completions[id];
        }
        // Waiting tests are woken before the completion runs, so they may see the outcome and the
        // count a moment before `done` has returned.
        changed.notify_all();
        if (done) done(outcome == Outcome::allowed);
    }
};

RecordingServerUI::RecordingServerUI() : state_(std::make_shared<State>()) {}

RecordingServerUI::~RecordingServerUI() {
    // Approvals still on screen are answered "no" on the main queue, so none is left without its
    // single completion.
    std::vector<ApprovalID> left;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, open] : state_->open) left.push_back(id);
    }
    if (left.empty()) return;
    // The block holds the state itself, which therefore outlives this object until the block has
    // run.
    DispatchQueue::main().async([state = state_, left] {
        for (auto id : left) state->finish(id, Outcome::abandoned);
    });
}

void RecordingServerUI::warn(const std::string& title, const std::string& text) {
    {
        std::lock_guard lock(state_->mutex);
        state_->warnings.push_back({title, text});
    }
    state_->changed.notify_all();
}

void RecordingServerUI::askApproval(ApprovalID id, const std::string& title, const std::string& detail,
                                    const std::string& allow, double timeoutSeconds, std::function<void(bool)> done) {
    // Copied under the lock and used after it, because finish takes the same mutex.
    std::optional<ApprovalID> replaced;
    Policy policy;
    {
        std::lock_guard lock(state_->mutex);
        replaced = state_->onScreen;
        policy = state_->policy;
    }
    // One modal alert at a time: a newer request takes the place of the older one.
    if (replaced) state_->finish(*replaced, Outcome::replaced);
    {
        std::lock_guard lock(state_->mutex);
        // Recorded together with its opening, so a test that sees it can answer it.
        state_->approvals.push_back({id, title, detail, allow, timeoutSeconds});
        // Asking for 7 while 7 is on screen first ends the old request as replaced, with one
        // completion; the newcomer then lands here and raises the count to 2, which a test can
        // detect.
        if (state_->open.count(id) || state_->outcomes.count(id)) {
            // An id asked twice would break "exactly once"; answer the newcomer at once.
            ++state_->completions[id];
        } else {
            // Held weakly, so a pending time-out does not keep the state alive and does nothing
            // once it is gone.
            std::weak_ptr<State> weak = state_;
            auto timeout = DispatchQueue::main().asyncAfter(seconds(timeoutSeconds), [weak, id] {
                if (auto state = weak.lock()) state->finish(id, Outcome::timedOut);
            });
            state_->open[id] = {std::move(done), timeout};
            state_->onScreen = id;
            // A moved-from function may still hold something; emptying it makes sure the check
            // below answers only a repeated id.
            done = nullptr;
        }
    }
    state_->changed.notify_all();
    if (done) {
        done(false);
        return;
    }
    // A policy answers before this call returns, on the caller's thread; with leaveOnScreen the
    // approval stays open.
    if (policy == Policy::allow) state_->finish(id, Outcome::allowed);
    if (policy == Policy::deny) state_->finish(id, Outcome::denied);
}

void RecordingServerUI::dismissApproval(ApprovalID id) {
    {
        std::lock_guard lock(state_->mutex);
        state_->dismissals.push_back(id);
    }
    state_->finish(id, Outcome::dismissed);
    // finish returns without waking anyone when the id is not open, yet the dismissal has been
    // recorded and waiting tests must see it.
    state_->changed.notify_all();
}

void RecordingServerUI::needsPermission() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->permissionNudges;
    }
    state_->changed.notify_all();
}

void RecordingServerUI::connectionsChanged(std::vector<std::string> names) {
    {
        std::lock_guard lock(state_->mutex);
        state_->connected = std::move(names);
    }
    state_->changed.notify_all();
}

void RecordingServerUI::pairingEnded() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->pairingEnded;
    }
    state_->changed.notify_all();
}

void RecordingServerUI::setPolicy(Policy policy) {
    std::lock_guard lock(state_->mutex);
    state_->policy = policy;
}

// True means only that the approval was open at this moment. The answer is given later on the main
// queue, and a time-out or dismissal that gets there first wins; outcome() tells which it was.
bool RecordingServerUI::answer(ApprovalID id, bool allow) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->open.count(id)) return false;
    }
    DispatchQueue::main().async(
        [state = state_, id, allow] { state->finish(id, allow ? Outcome::allowed : Outcome::denied); });
    return true;
}

// The index counts from 0 over all requests ever recorded, finished and repeated ones included, so
// index 1 waits for the second request and returns at once if it has already come.
std::optional<RecordingServerUI::Approval> RecordingServerUI::waitForApproval(std::size_t index,
                                                                              std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return state_->approvals.size() > index; })) return std::nullopt;
    return state_->approvals[index];
}

std::optional<RecordingServerUI::Warning> RecordingServerUI::waitForWarning(std::size_t index,
                                                                            std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return state_->warnings.size() > index; })) return std::nullopt;
    return state_->warnings[index];
}

bool RecordingServerUI::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Called without the lock, since a predicate that uses the accessors below would otherwise
        // block on the mutex. It runs before the deadline check, so even a limit of zero tests it
        // once.
        if (predicate()) return true;
        std::unique_lock lock(state_->mutex);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by any change; the short step also covers changes made between the check and the wait.
        state_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Like the accessors after it, returns a copy, which stays valid while the main queue goes on
// recording.
std::vector<RecordingServerUI::Warning> RecordingServerUI::warnings() const {
    std::lock_guard lock(state_->mutex);
    return state_->warnings;
}

std::vector<RecordingServerUI::Approval> RecordingServerUI::approvals() const {
    std::lock_guard lock(state_->mutex);
    return state_->approvals;
}

// Nothing for an id that is still open or was never asked.
std::optional<RecordingServerUI::Outcome> RecordingServerUI::outcome(ApprovalID id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->outcomes.find(id);
    if (it == state_->outcomes.end()) return std::nullopt;
    return it->second;
}

// 0 while the approval is open, 1 once it has ended, more when its id was asked again.
int RecordingServerUI::completions(ApprovalID id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->completions.find(id);
    return it == state_->completions.end() ? 0 : it->second;
}

int RecordingServerUI::pairingEndedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->pairingEnded;
}

int RecordingServerUI::permissionNudges() const {
    std::lock_guard lock(state_->mutex);
    return state_->permissionNudges;
}

std::vector<std::string> RecordingServerUI::connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->connected;
}

std::vector<ApprovalID> RecordingServerUI::dismissals() const {
    std::lock_guard lock(state_->mutex);
    return state_->dismissals;
}

}  // namespace corvane::test
