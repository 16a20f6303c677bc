#pragma once
// Whether the window server's session dictionary says the screen is locked. Without a session
// dictionary (no window-server session at all) the screen counts as locked; a dictionary whose
// lock key is missing or not a Boolean counts as unlocked.
#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::ScreenLock {

bool isLocked(const std::optional<nlohmann::json>& session);

}  // namespace corvane::ScreenLock
