#include "Platform/Login/Login.h"

#include <atomic>

namespace corvane::platform::Login {

namespace {
std::atomic<bool> available{true};
std::atomic<int> locks{0};
}  // namespace

std::optional<LockScreenImmediate> lookUpLockScreenImmediate() {
    if (!available.load()) return std::nullopt;
    return LockScreenImmediate([] { ++locks; });
}

void setAvailable(bool value) { available = value; }

int screenLocks() { return locks.load(); }

void reset() {
    available = true;
    locks = 0;
}

}  // namespace corvane::platform::Login
