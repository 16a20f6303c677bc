#pragma once
// The private login framework's call that locks the screen at once, opened by path at run time;
// a system may lack the framework or the symbol.
//
// The stand-in has the call until a test takes it away, and counts the locks it made; in the
// simulated Mac, a lock also locks its screen.
#include <functional>
#include <optional>

namespace corvane::platform::Login {

// Locks the screen at once.
using LockScreenImmediate = std::function<void()>;

// The call, or nothing when the framework or the symbol can't be found.
std::optional<LockScreenImmediate> lookUpLockScreenImmediate();

// Stand-in control and record.
void setAvailable(bool available);
// What locking does besides being counted (the simulated Mac locks its screen); nothing at first.
void setOnLock(std::function<void()> onLock);
int screenLocks();
void reset();

}  // namespace corvane::platform::Login
