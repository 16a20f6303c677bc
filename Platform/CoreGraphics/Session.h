#pragma once
// The window server's session dictionary: who is logged in at the console and whether the
// screen is locked. The stand-in keeps one dictionary in memory; it reads as an unlocked
// console session until a test sets another one (or none at all).
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::platform::CoreGraphics {

// Any JSON value stands for what the window server hands out: normally an object with text keys,
// where "CGSSessionScreenIsLocked" holds true while the screen is locked. Nothing means the
// process has no window-server session at all. Safe from any thread.
std::optional<nlohmann::json> copyCurrentSessionDictionary();

// Stand-in control for tests.
void setCurrentSessionDictionary(std::optional<nlohmann::json> dictionary);
// The unlocked console session the stand-in starts with.
nlohmann::json unlockedSessionDictionary();
// Shorthand: the default session with "CGSSessionScreenIsLocked" set to `locked`.
void setScreenLocked(bool locked);

}  // namespace corvane::platform::CoreGraphics
