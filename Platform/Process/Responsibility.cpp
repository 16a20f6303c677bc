/*
 * Looks a process up in one table shared by the whole program, which the Simulation functions fill
 * and clear under the same mutex.
 */
#include "Platform/Process/Responsibility.h"

#include <map>
#include <mutex>

namespace corvane::platform::Responsibility {

namespace {

struct State {
    std::mutex mutex;
    bool available = true;
    std::map<pid_t, pid_t> responsible;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::optional<pid_t> responsiblePid(pid_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.available) return std::nullopt;
    auto it = s.responsible.find(pid);
    // Only one step is followed: with 30 mapped to 20 and 20 mapped to 10, asking for 30 gives 20.
    return it == s.responsible.end() ? pid : it->second;
}

namespace Simulation {

void reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.available = true;
    s.responsible.clear();
}

void setAvailable(bool available) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.available = available;
}

void setResponsible(pid_t pid, pid_t responsible) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.responsible[pid] = responsible;
}

}  // namespace Simulation

}  // namespace corvane::platform::Responsibility
