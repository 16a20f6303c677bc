#pragma once
// Reading another domain's preferences, such as the system's keyboard shortcuts in
// "com.apple.symbolichotkeys". Values are property lists, given here as JSON: dictionaries as
// objects, arrays, numbers, Booleans and texts.
//
// The stand-in holds no preferences until a test sets some.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::platform::Preferences {

// The value of `key` in the preferences of the application domain `domain`; nothing when unset.
std::optional<nlohmann::json> copyAppValue(const std::string& key, const std::string& domain);

// Stand-in: sets (or with nothing, removes) a value.
void setAppValue(const std::string& key, const std::string& domain, std::optional<nlohmann::json> value);
void reset();

}  // namespace corvane::platform::Preferences
