/*
 * Holds one optional session dictionary behind a mutex; readers get a copy, and setters replace it
 * whole.
 */
#include "Platform/CoreGraphics/Session.h"

#include <mutex>

namespace corvane::platform::CoreGraphics {

namespace {

std::mutex sessionMutex;

// The caller holds sessionMutex, as the returned reference is to the shared value itself.
std::optional<nlohmann::json>& session() {
    static std::optional<nlohmann::json> current = unlockedSessionDictionary();
    return current;
}

}  // namespace

nlohmann::json unlockedSessionDictionary() {
    // Like the window server, an unlocked session simply has no lock key.
    return {{"kCGSSessionOnConsoleKey", true}, {"kCGSSessionLoginDoneKey", true}, {"kCGSSessionUserNameKey", "user"}};
}

std::optional<nlohmann::json> copyCurrentSessionDictionary() {
    std::lock_guard lock(sessionMutex);
    return session();
}

void setCurrentSessionDictionary(std::optional<nlohmann::json> dictionary) {
    std::lock_guard lock(sessionMutex);
    session() = std::move(dictionary);
}

void setScreenLocked(bool locked) {
    // Starts from the default dictionary, so entries set earlier are lost. Unlocking leaves the
    // lock key out instead of storing false.
    auto dictionary = unlockedSessionDictionary();
    if (locked) dictionary["CGSSessionScreenIsLocked"] = true;
    setCurrentSessionDictionary(std::move(dictionary));
}

}  // namespace corvane::platform::CoreGraphics
