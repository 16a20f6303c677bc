/*
 * Keeps permission answers in one mutex-guarded record for the whole process, where a request only
 * queues its completion. `answer` later settles the whole queue at once, and `accessPreflight`
 * reads what was recorded. The simulation calls change the same record, so a test's settings last
 * until `reset`.
 */
#include "Platform/TCC/TCC.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::platform::TCC {

namespace {

struct Request {
    std::string service;
    std::function<void(bool)> completion;
};

struct State {
    std::mutex mutex;
    bool framework = true;
    bool preflight = true;
    bool request = true;
    std::map<std::string, int> answers;
    std::vector<Request> pending;
    std::size_t made = 0;
};

State& state() {
    static State s;
    return s;
}

constexpr int undecided = 2;

}  // namespace

std::optional<int> accessPreflight(const std::string& service) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A missing framework or call hides even a recorded answer, so nullopt never means undecided.
    if (!s.framework || !s.preflight) return std::nullopt;
    auto it = s.answers.find(service);
    return it == s.answers.end() ? undecided : it->second;
}

bool accessRequest(const std::string& service, std::function<void(bool granted)> completion) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.framework || !s.request) return false;
    // Counts accepted requests only; answering them empties `pending` but leaves this total as it
    // is.
    ++s.made;
    s.pending.push_back({service, std::move(completion)});
    return true;
}

namespace Simulation {

void reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.framework = s.preflight = s.request = true;
    s.answers.clear();
    // Waiting completions are dropped without being called.
    s.pending.clear();
    s.made = 0;
}

void setAvailable(bool framework, bool preflight, bool request) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.framework = framework;
    s.preflight = preflight;
    s.request = request;
}

void setPreflight(const std::string& service, int answer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.answers[service] = answer;
}

std::size_t requestsMade() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.made;
}

std::size_t pendingRequests() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.pending.size();
}

void answer(bool granted) {
    std::vector<Request> answered;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // Emptying the queue under the lock means each completion is taken once; a request made
        // from inside a completion waits for the next `answer`.
        answered.swap(s.pending);
        for (const auto& request : answered) s.answers[request.service] = granted ? 0 : 1;
    }
    // Runs after the lock is released, because a completion may call back into these functions and
    // the mutex is not recursive.
    for (auto& request : answered) request.completion(granted);
}

}  // namespace Simulation

}  // namespace corvane::platform::TCC
