#include "Platform/Foundation/UserDefaults.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/link/Encoding.h"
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

template <class Value>
bool UserDefaults::set(const std::string& key, Value value) {
    auto values = load(path_);
    values[key] = std::move(value);
    if (createDirectories(folderOf(path_), 0700)) return false;
    return !writeFileAtomically(path_, values.dump(2) + "\n", 0600);
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto values = load(path_);
    auto it = values.find(key);
    return it != values.end() && it->is_boolean() && it->get<bool>();
}

bool UserDefaults::setBool(bool value, const std::string& key) { return set(key, value); }

std::optional<std::int64_t> UserDefaults::integerForKey(const std::string& key) const {
    auto values = load(path_);
    auto it = values.find(key);
    if (it == values.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

bool UserDefaults::setInteger(std::int64_t value, const std::string& key) { return set(key, value); }

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
    auto values = load(path_);
    auto it = values.find(key);
    if (it == values.end() || !it->is_object() || it->size() != 1) return std::nullopt;
    auto data = it->find("data");
    if (data == it->end() || !data->is_string()) return std::nullopt;
    return base64Decode(data->get<std::string>());
}

bool UserDefaults::setData(const Bytes& value, const std::string& key) {
    return set(key, nlohmann::json{{"data", base64Encode(value)}});
}

std::optional<std::map<std::string, std::int64_t>> UserDefaults::integerDictionaryForKey(const std::string& key) const {
    auto values = load(path_);
    auto it = values.find(key);
    if (it == values.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> out;
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
        const auto& v = entry.value();
        if (!v.is_number_integer()) return std::nullopt;
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        out[entry.key()] = v.get<std::int64_t>();
    }
    return out;
}

bool UserDefaults::setIntegerDictionary(const std::map<std::string, std::int64_t>& value, const std::string& key) {
    return set(key, nlohmann::json(value));
}

bool UserDefaults::removeObjectForKey(const std::string& key) {
    auto values = load(path_);
    if (!values.contains(key)) return true;
    values.erase(key);
    if (createDirectories(folderOf(path_), 0700)) return false;
    return !writeFileAtomically(path_, values.dump(2) + "\n", 0600);
}

bool UserDefaults::contains(const std::string& key) const { return load(path_).contains(key); }

}  // namespace corvane::platform
