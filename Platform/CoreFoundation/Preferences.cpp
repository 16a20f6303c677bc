/*
 * Keeps preference values in one in-memory map behind a mutex and hands out copies, so a caller's
 * changes reach the map only through setAppValue.
 */
#include "Platform/CoreFoundation/Preferences.h"

#include <map>
#include <mutex>
#include <utility>

namespace corvane::platform::Preferences {

namespace {

struct Values {
    std::mutex mutex;
    // The domain comes first in the pair, although the functions take the key first.
    std::map<std::pair<std::string, std::string>, nlohmann::json> byDomainAndKey;
};

Values& values() {
    static Values instance;
    return instance;
}

}  // namespace

std::optional<nlohmann::json> copyAppValue(const std::string& key, const std::string& domain) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    auto it = v.byDomainAndKey.find({domain, key});
    if (it == v.byDomainAndKey.end()) return std::nullopt;
    return it->second;
}

void setAppValue(const std::string& key, const std::string& domain, std::optional<nlohmann::json> value) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    // Only an empty optional removes the entry, and removing an unset one does nothing. A JSON
    // null is stored and read back as a value.
    if (value)
        v.byDomainAndKey[{domain, key}] = std::move(*value);
    else
        v.byDomainAndKey.erase({domain, key});
}

void reset() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    v.byDomainAndKey.clear();
}

}  // namespace corvane::platform::Preferences
