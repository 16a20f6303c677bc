/*
 * Keeps a list of held power assertions for the whole process, guarded by one mutex. Creating an
 * assertion or declaring activity appends an entry and returns its number; releasing removes the
 * entry with that number.
 */
#include "Platform/IOKit/PowerAssertions.h"

#include <algorithm>
#include <mutex>

namespace corvane::platform::IOKit {

namespace {

struct PowerManager {
    std::mutex mutex;
    std::vector<Assertion> held;
    // Numbers start at 1 and keep counting through a reset, so a number from before it does not
    // match an assertion made soon after.
    AssertionID next = 1;
    bool refuseActivity = false;
};

PowerManager& manager() {
    static PowerManager instance;
    return instance;
}

// Must be called with the manager's mutex held; it does not lock by itself.
AssertionID hold(PowerManager& m, const std::string& type, int level, const std::string& name) {
    AssertionID id = m.next++;
    m.held.push_back({id, type, level, name});
    return id;
}

}  // namespace

std::optional<AssertionID> createAssertion(const std::string& type, int level, const std::string& name) {
    auto& m = manager();
    std::lock_guard lock(m.mutex);
    return hold(m, type, level, name);
}

std::optional<AssertionID> declareUserActivity(const std::string& name) {
    auto& m = manager();
    std::lock_guard lock(m.mutex);
    if (m.refuseActivity) return std::nullopt;
    return hold(m, userIsActive, assertionLevelOn, name);
}

bool releaseAssertion(AssertionID id) {
    auto& m = manager();
    std::lock_guard lock(m.mutex);
    auto it = std::find_if(m.held.begin(), m.held.end(), [id](const Assertion& a) { return a.id == id; });
    // Releasing the same number twice gives false the second time.
    if (it == m.held.end()) return false;
    m.held.erase(it);
    return true;
}

std::vector<Assertion> heldAssertions() {
    auto& m = manager();
    std::lock_guard lock(m.mutex);
    // Returns a copy, which later changes to the list do not affect.
    return m.held;
}

void setUserActivityRefused(bool refused) {
    auto& m = manager();
    std::lock_guard lock(m.mutex);
    m.refuseActivity = refused;
}

void reset() {
    auto& m = manager();
    std::lock_guard lock(m.mutex);
    m.held.clear();
    m.refuseActivity = false;
}

}  // namespace corvane::platform::IOKit
