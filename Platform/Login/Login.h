#pragma once
// The private login framework's call that locks the screen at once, opened by path at run time;
// a system may lack the framework or the symbol.
//
// The stand-in has the call until a test takes it away, and counts the locks it made.
#include <functional>
#include <optional>

namespace corvane::platform::Login {

// Locks the screen at once.
using LockScreenImmediate = std::function<void()>;

// The call, or nothing when the framework or the symbol can't be found.
std::optional<LockScreenImmediate> lookUpLockScreenImmediate();

// Stand-in control and record.
void setAvailable(bool available);
int screenLocks();
void reset();

}  // namespace corvane::platform::Login
