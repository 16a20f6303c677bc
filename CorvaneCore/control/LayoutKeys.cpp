/*
 * Builds and searches tables that tell which key press types a character. One table comes from
 * asking a translator about the 128 key codes under four modifier choices; another is written out
 * for the US layout. Lookups go through a list of tables in the caller's order, and in each table
 * the exact character is tried before its lower-case form.
 */
#include "CorvaneCore/control/LayoutKeys.h"

#include <utility>

#include "CorvaneCore/control/TextUnits.h"

namespace corvane {

LayoutKeys::LayoutKeys(const Translator& translate) {
    // Main keys before the keypad, and fewer modifiers before more: a character gets the
    // plainest key that types it.
    static constexpr std::pair<bool, bool> choices[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (bool keypad : {false, true}) {
        for (auto [shift, option] : choices) {
            for (int code = 0; code < 128; ++code) {
                // The first pass takes the codes outside the keypad set and the second those in
                // it, so a digit found on the main keys keeps that key.
                if (keypadCodes().contains(code) != keypad) continue;
                auto character = translate(code, shift, option);
                // The first hit for a character stays, which is what gives the order of the loops
                // its effect. White space other than the plain space, such as a tab or a no-break
                // space, gets no entry.
                if (!character || hits.contains(*character) || TextUnits::isOtherWhitespace(*character)) continue;
                hits.emplace(*character, KeyHit{code, shift, option});
            }
        }
    }
}

std::optional<KeyHit> LayoutKeys::operator[](const std::string& character) const {
    if (auto it = hits.find(character); it != hits.end()) return it->second;
    // The hit is returned as stored for the lower-case form: if only "a" is in the table, "A"
    // gives the key of "a" with its modifiers, without Shift added.
    if (auto it = hits.find(TextUnits::lowercasedFirst(character)); it != hits.end()) return it->second;
    return std::nullopt;
}

std::optional<KeyHit> LayoutKeys::lookup(const std::string& character, const std::vector<const LayoutKeys*>& maps) {
    for (const auto* map : maps) {
        // A lower-case match in an earlier map wins over an exact match in a later one.
        if (auto hit = (*map)[character]) return hit;
    }
    return std::nullopt;
}

const std::set<int>& LayoutKeys::keypadCodes() {
    static const std::set<int> codes{65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    return codes;
}

const LayoutKeys& LayoutKeys::ansi() {
    // Built on the first call and shared from then on, so the returned reference stays valid.
    static const LayoutKeys map = [] {
        LayoutKeys keys;
        const std::pair<const char*, int> plain[] = {
            {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},   {"x", 7},  {"c", 8},
            {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},  {"t", 17}, {"1", 18},
            {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"=", 24}, {"9", 25},  {"7", 26}, {"-", 27},
            {"8", 28}, {"0", 29}, {"]", 30}, {"o", 31}, {"u", 32}, {"[", 33}, {"i", 34},  {"p", 35}, {"l", 37},
            {"j", 38}, {"'", 39}, {"k", 40}, {";", 41}, {"\\", 42}, {",", 43}, {"/", 44}, {"n", 45}, {"m", 46},
            {".", 47}, {"`", 50}};
        const std::pair<const char*, int> shifted[] = {
            {"!", 18}, {"@", 19}, {"#", 20}, {"$", 21}, {"^", 22}, {"%", 23}, {"+", 24}, {"(", 25}, {"&", 26}, {"_", 27},
            {"*", 28}, {")", 29}, {"}", 30}, {"{", 33}, {"\"", 39}, {":", 41}, {"|", 42}, {"<", 43}, {"?", 44},
            {">", 47}, {"~", 50}};
        // Letters are listed in lower case only; capitals reach them through the fallback of the
        // subscript.
        for (auto [character, code] : plain) keys.hits[character] = KeyHit{code, false, false};
        for (auto [character, code] : shifted) keys.hits[character] = KeyHit{code, true, false};
        return keys;
    }();
    return map;
}

}  // namespace corvane
