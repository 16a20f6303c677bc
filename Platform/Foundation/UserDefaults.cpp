#include "Platform/Foundation/UserDefaults.h"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Files.h"

namespace corvane::platform {

namespace {

// A missing or unreadable file reads as no values; preferences are never worth failing over.
nlohmann::json load(const std::string& path) {
    std::error_code error;
    auto text = readFile(path, error);
    if (error) return nlohmann::json::object();
    auto values = nlohmann::json::parse(text, nullptr, false);
    return values.is_object() ? values : nlohmann::json::object();
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

UserDefaults UserDefaults::standard() {
    return UserDefaults(homeDirectory() + "/Library/Preferences/Corvane Remote.json");
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto values = load(path_);
    auto it = values.find(key);
    return it != values.end() && it->is_boolean() && it->get<bool>();
}

bool UserDefaults::contains(const std::string& key) const { return load(path_).contains(key); }

bool UserDefaults::setBool(bool value, const std::string& key) {
    auto values = load(path_);
    values[key] = value;
    if (createDirectories(folderOf(path_), 0700)) return false;
    return !writeFileAtomically(path_, values.dump(2) + "\n", 0600);
}

}  // namespace corvane::platform
