/*
 * Checks the JSON types before reading the lock flag, because get<bool>() throws on a value that
 * is not Boolean.
 */
#include "CorvaneCore/link/ScreenLock.h"

namespace corvane::ScreenLock {

bool isLocked(const std::optional<nlohmann::json>& session) {
    if (!session || !session->is_object()) return true;
    auto it = session->find("CGSSessionScreenIsLocked");
    if (it == session->end() || !it->is_boolean()) return false;
    return it->get<bool>();
}

}  // namespace corvane::ScreenLock
