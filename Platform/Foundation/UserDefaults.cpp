/*
 * Stores named values as one JSON object in a file, behind a cache that copies of the same object
 * share. A read takes the cache's lock, lets the cache check the file with stat and parse it again
 * if need be, and picks out the typed value before unlocking. A write copies the whole object,
 * changes one key, marks the cache as out of date and replaces the file, so the next read takes
 * what is really on disk.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/Foundation/Files.h"

namespace corvane::platform {

namespace {

// A missing or unreadable file reads as no values; preferences are never worth failing over.
nlohmann::json load(const std::string& path) {
    std::error_code error;
    auto text = readFile(path, error);
    if (error) return nlohmann::json::object();
    auto values = Messages::parseOutside(text);
    // The rest of the code relies on an object here: with an array at the top level, assigning to
    // `values[key]` would throw.
    return values.is_object() ? values : nlohmann::json::object();
}

std::int64_t nanosecondsOf(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A file replaced by a rename has another inode, and one edited in place shows in its size or
// times. The change time is compared too because it moves even when a program sets the
// modification time back.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           nanosecondsOf(a.st_mtim) == nanosecondsOf(b.st_mtim) && nanosecondsOf(a.st_ctim) == nanosecondsOf(b.st_ctim);
}

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// Shared by all copies of one UserDefaults. `lock` guards everything in it but `settled`, which
// never changes.
struct UserDefaults::Cache {
    explicit Cache(std::chrono::nanoseconds settled) : settled(settled.count()) {}
    const std::int64_t settled;
    std::mutex lock;
    bool trusted = false;  // `values` is what the file described by `seen` holds
    struct stat seen {};
    nlohmann::json values = nlohmann::json::object();

    // The file's values, read again only when it changed. Called with `lock` held.
    const nlohmann::json& current(const std::string& path) {
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) {
            // A deleted file drops its values at once, and whatever appears there later is read
            // afresh even if it looks like the one seen before.
            trusted = false;
            values = nlohmann::json::object();
            return values;
        }
        if (trusted && sameFile(now, seen)) return values;
        // The file is read after the stat, not before. If it changes in between, `seen` describes
        // the older state and the next call notices the difference; the other way round, old
        // values could be kept under the new file's description.
        values = load(path);
        seen = now;
        timespec clock{};
        ::clock_gettime(CLOCK_REALTIME, &clock);
        const auto changed = std::max(nanosecondsOf(now.st_mtim), nanosecondsOf(now.st_ctim));
        // With three seconds to settle, a file changed one second ago is used but parsed again on
        // the next call, while one changed five seconds ago is kept. A time in the future gives a
        // negative age, which is not trusted under that setting either.
        trusted = nanosecondsOf(clock) - changed >= settled;
        return values;
    }
};

UserDefaults::UserDefaults(std::string path, std::chrono::nanoseconds settled)
    : path_(std::move(path)), cache_(std::make_shared<Cache>(settled)) {}

// Runs `f` with the lock held, so `f` must not call back into this object or a copy of it: the
// mutex is not recursive. The plain `auto` return type makes the result a copy, so no reference
// into the cache outlives the lock.
template <class F>
auto UserDefaults::withValues(F&& f) const {
    std::lock_guard lock(cache_->lock);
    return f(cache_->current(path_));
}

UserDefaults UserDefaults::standard() {
    return UserDefaults(homeDirectory() + "/Library/Preferences/Corvane Remote.json");
}

// Reading, changing and writing happen under one lock, so two threads setting different keys
// through copies of one UserDefaults both keep their change.
template <class Value>
bool UserDefaults::set(const std::string& key, Value value) {
    std::lock_guard lock(cache_->lock);
    // A copy, not a reference: if the write fails, the cache has not taken on a value that was
    // never stored.
    auto values = cache_->current(path_);
    values[key] = std::move(value);
    cache_->trusted = false;
    if (createDirectories(folderOf(path_), 0700)) return false;
    return !writeFileAtomically(path_, values.dump(2) + "\n", 0600);
}

bool UserDefaults::boolForKey(const std::string& key) const {
    return withValues([&](const nlohmann::json& values) {
        auto it = values.find(key);
        return it != values.end() && it->is_boolean() && it->get<bool>();
    });
}

bool UserDefaults::setBool(bool value, const std::string& key) { return set(key, value); }

std::optional<std::int64_t> UserDefaults::integerForKey(const std::string& key) const {
    return withValues([&](const nlohmann::json& values) -> std::optional<std::int64_t> {
        auto it = values.find(key);
        if (it == values.end() || !it->is_number_integer()) return std::nullopt;
        // JSON integers above INT64_MAX are held as unsigned, and converting them would wrap:
        // 9223372036854775808 would come out negative. They read as absent instead.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    });
}

bool UserDefaults::setInteger(std::int64_t value, const std::string& key) { return set(key, value); }

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
    return withValues([&](const nlohmann::json& values) -> std::optional<Bytes> {
        auto it = values.find(key);
        // Exactly one member, "data", holding a string, is what tells data from an integer
        // dictionary: {"data": 5} is a dictionary and reads as nothing here.
        if (it == values.end() || !it->is_object() || it->size() != 1) return std::nullopt;
        auto data = it->find("data");
        if (data == it->end() || !data->is_string()) return std::nullopt;
        return base64Decode(data->get<std::string>());
    });
}

bool UserDefaults::setData(const Bytes& value, const std::string& key) {
    return set(key, nlohmann::json{{"data", base64Encode(value)}});
}

// One unsuitable entry rejects the whole dictionary, so a caller never gets part of it. An empty
// object gives an empty map, not nothing.
std::optional<std::map<std::string, std::int64_t>> UserDefaults::integerDictionaryForKey(const std::string& key) const {
    return withValues([&](const nlohmann::json& values) -> std::optional<std::map<std::string, std::int64_t>> {
        auto it = values.find(key);
        if (it == values.end() || !it->is_object()) return std::nullopt;
        std::map<std::string, std::int64_t> out;
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            const auto& v = entry.value();
            if (!v.is_number_integer()) return std::nullopt;
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            out[entry.key()] = v.get<std::int64_t>();
        }
        return out;
    });
}

bool UserDefaults::setIntegerDictionary(const std::map<std::string, std::int64_t>& value, const std::string& key) {
    return set(key, nlohmann::json(value));
}

bool UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(cache_->lock);
    auto values = cache_->current(path_);
    // Removing an absent key succeeds without touching the file.
    if (!values.contains(key)) return true;
    values.erase(key);
    cache_->trusted = false;
    if (createDirectories(folderOf(path_), 0700)) return false;
    return !writeFileAtomically(path_, values.dump(2) + "\n", 0600);
}

// A key whose stored value is JSON null still counts as present.
bool UserDefaults::contains(const std::string& key) const {
    return withValues([&](const nlohmann::json& values) { return values.contains(key); });
}

}  // namespace corvane::platform
