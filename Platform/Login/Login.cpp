/*
 * Hands out a function that counts each lock and then runs an optional handler. Availability is
 * checked at lookup only, so a function already obtained keeps working.
 */
#include "Platform/Login/Login.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace corvane::platform::Login {

namespace {
std::atomic<bool> available{true};
std::atomic<int> locks{0};
std::mutex onLockMutex;
std::shared_ptr<const std::function<void()>> onLockHandler;

// The handler runs after the mutex is released, so it may call setOnLock itself; the shared
// pointer keeps it alive if it is replaced meanwhile.
void lockNow() {
    ++locks;
    std::shared_ptr<const std::function<void()>> handler;
    {
        std::lock_guard lock(onLockMutex);
        handler = onLockHandler;
    }
    if (handler && *handler) (*handler)();
}
}  // namespace

std::optional<LockScreenImmediate> lookUpLockScreenImmediate() {
    if (!available.load()) return std::nullopt;
    return LockScreenImmediate(lockNow);
}

void setAvailable(bool value) { available = value; }

int screenLocks() { return locks.load(); }

void setOnLock(std::function<void()> onLock) {
    std::lock_guard lock(onLockMutex);
    onLockHandler = std::make_shared<const std::function<void()>>(std::move(onLock));
}

void reset() {
    available = true;
    locks = 0;
    setOnLock(nullptr);
}

}  // namespace corvane::platform::Login
