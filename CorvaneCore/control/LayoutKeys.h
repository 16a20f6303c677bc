#pragma once
// Which key, with or without Shift and Option, types a character on a keyboard layout: a plain
// map built by asking a translator about every key code and modifier choice, plus the fixed map
// of the US (ANSI) layout that every lookup falls back on.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct KeyHit {
    int code = 0;  // virtual key code, 0…127
    bool shift = false;
    bool option = false;
    bool operator==(const KeyHit&) const = default;
};

struct LayoutKeys {
    // The character a key types with these modifiers (one user-perceived character, UTF-8), or
    // nothing (no output, a dead key, more than one character).
    using Translator = std::function<std::optional<std::string>(int code, bool shift, bool option)>;

    // Character → the key press that types it.
    std::unordered_map<std::string, KeyHit> hits;

    LayoutKeys() = default;
    explicit LayoutKeys(const Translator& translate);

    // The hit for the character, else for its lower-case form.
    std::optional<KeyHit> operator[](const std::string& character) const;
    // The first hit in the maps, in their order, each tried as the subscript does.
    static std::optional<KeyHit> lookup(const std::string& character, const std::vector<const LayoutKeys*>& maps);

    static const LayoutKeys& ansi();
    static const std::set<int>& keypadCodes();
};

}  // namespace corvane
