#pragma once
// The user's preferences for this program: a few named values that outlive a launch. The
// stand-in keeps them as JSON in "Library/Preferences" of the home folder, read when asked and
// written whole (atomically) on every change, so two launches never see half a file. Each value
// keeps its type: Booleans and integers as JSON's own, data as {"data": standard Base64}. A value
// read as another type than it has reads as absent.
//
// What was read is kept, with the file's identity, size and times, and read again only when the
// file changed (or changed so lately that a change within the same clock tick could hide), so a
// value read every second costs one stat. Copies of one UserDefaults share what they read and may
// be used from several threads.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform {

class UserDefaults {
public:
    // The defaults of the current user (the home folder as it is now).
    static UserDefaults standard();
    // A file changed this recently could change again within one tick of its timestamps (a second
    // on some file systems) without its times showing it: what is read of it is trusted only once
    // its last change is older than this.
    static constexpr std::chrono::nanoseconds settledAfter = std::chrono::seconds(3);

    // Defaults kept in this file, for tests.
    explicit UserDefaults(std::string path, std::chrono::nanoseconds settled = settledAfter);

    // False when the key is absent or not a Boolean.
    bool boolForKey(const std::string& key) const;
    // False when the value could not be stored.
    bool setBool(bool value, const std::string& key);

    // Nothing when the key is absent or not an integer.
    std::optional<std::int64_t> integerForKey(const std::string& key) const;
    bool setInteger(std::int64_t value, const std::string& key);

    // Nothing when the key is absent or not data.
    std::optional<Bytes> dataForKey(const std::string& key) const;
    bool setData(const Bytes& value, const std::string& key);

    // Nothing when the key is absent or not a dictionary whose every value is an integer.
    std::optional<std::map<std::string, std::int64_t>> integerDictionaryForKey(const std::string& key) const;
    bool setIntegerDictionary(const std::map<std::string, std::int64_t>& value, const std::string& key);

    // Removes the key's value, of any kind; true when nothing is left under the key.
    bool removeObjectForKey(const std::string& key);

    // The key has a value of any kind.
    bool contains(const std::string& key) const;

    const std::string& path() const { return path_; }

private:
    template <class Value>
    bool set(const std::string& key, Value value);
    template <class F>
    auto withValues(F&& f) const;

    struct Cache;
    std::string path_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace corvane::platform
