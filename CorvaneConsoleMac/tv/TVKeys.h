#pragma once
// The client key each TV gave this Mac, one keychain item per TV (service "Corvane Remote TVs",
// account the TV's certificate digest). A "tv-keys.json" left in the data folder by an older
// version is only read, to move its keys into the keychain: a key leaves the file only once the
// keychain holds it, and the file is rewritten readable by the user alone. No key is ever
// written to a file.
#include <optional>
#include <string>

namespace corvane::platform {
class Keychain;
}

namespace corvane::TVKeys {

inline constexpr const char* service = "Corvane Remote TVs";
inline constexpr const char* fileName = "tv-keys.json";

// The folder of the old key file: the data folder, set at launch.
void setFolder(std::string folder);
std::string folder();
// The keychain the keys live in; the user's unless a test sets another (nullptr: the user's).
void useKeychain(platform::Keychain* keychain);

std::optional<std::string> get(const std::string& cert);
// Nothing or an empty key removes the TV's key.
void set(const std::string& cert, const std::optional<std::string>& key);

}  // namespace corvane::TVKeys
