/*
 * Checks how a layout's keys are turned round into a map from a character to the key press that
 * types it, and how characters are then looked up. The tests feed the map small tables through a
 * translator, which answers what a key code types with or without shift and option. Lookups go
 * through one map or through a list of maps tried in order, and the built-in US map is checked
 * last.
 */
#include "CorvaneCore/control/LayoutKeys.h"

#include <map>
#include <tuple>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A translator from a table of (code, shift, option) → character.
LayoutKeys::Translator table(std::map<std::tuple<int, bool, bool>, std::string> entries) {
    return [entries = std::move(entries)](int code, bool shift, bool option) -> std::optional<std::string> {
        auto it = entries.find({code, shift, option});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    };
}

TEST(LayoutKeys, ThePlainestMainKeyWins) {
    // The table is sorted by code, so the order written here has no effect. "x" can be typed by
    // three keys, and the one without modifiers wins over shift and option. Tab, return and the
    // no-break space are left out of the map, while the plain space stays.
    LayoutKeys keys(table({
        {{83, false, false}, "1"},   // keypad
        {{18, false, false}, "1"},
        {{0, false, false}, "a"},
        {{0, true, false}, "A"},
        {{1, true, false}, "x"},     // typed plainly by code 7 below
        {{7, false, false}, "x"},
        {{2, false, true}, "x"},
        {{14, false, true}, "é"},
        {{48, false, false}, "\t"},
        {{36, false, false}, "\r"},
        {{3, false, false}, "\u00a0"},
        {{49, false, false}, " "},
    }));
    EXPECT_EQ(keys["1"], (KeyHit{18, false, false}));
    EXPECT_EQ(keys["A"], (KeyHit{0, true, false}));
    EXPECT_EQ(keys["x"], (KeyHit{7, false, false}));
    EXPECT_EQ(keys["é"], (KeyHit{14, false, true}));
    EXPECT_EQ(keys[" "], (KeyHit{49, false, false}));
    EXPECT_FALSE(keys["\t"]);
    EXPECT_FALSE(keys["\r"]);
    EXPECT_FALSE(keys["\u00a0"]);
}

TEST(LayoutKeys, LookupFallsBackToLowerCaseThenToTheNextMap) {
    LayoutKeys lower(table({{{0, false, false}, "a"}}));
    EXPECT_EQ(lower["A"], (KeyHit{0, false, false}));
    EXPECT_EQ(lower["Ä"], std::nullopt);

    LayoutKeys accents(table({{{14, false, true}, "é"}}));
    EXPECT_EQ(LayoutKeys::lookup("é", {&accents, &LayoutKeys::ansi()}), (KeyHit{14, false, true}));
    // The fall back to lower case also works beyond ASCII, so "É" finds the key of "é".
    EXPECT_EQ(LayoutKeys::lookup("É", {&accents, &LayoutKeys::ansi()}), (KeyHit{14, false, true}));
    EXPECT_EQ(LayoutKeys::lookup("é", {&LayoutKeys::ansi()}), std::nullopt);
    // Each map is tried whole (exact, then lower case) before the next.
    EXPECT_EQ(LayoutKeys::lookup("A", {&lower, &LayoutKeys::ansi()}), (KeyHit{0, false, false}));
}

TEST(LayoutKeys, TheUSMap) {
    const auto& ansi = LayoutKeys::ansi();
    EXPECT_EQ(ansi.hits.size(), 68u);
    EXPECT_EQ(ansi["+"], (KeyHit{24, true, false}));
    EXPECT_EQ(ansi["!"], (KeyHit{18, true, false}));
    // The US map finds "A" through "a", so the hit carries no shift, unlike "+" and "!".
    EXPECT_EQ(ansi["A"], (KeyHit{0, false, false}));
    EXPECT_EQ(ansi["`"], (KeyHit{50, false, false}));
    EXPECT_EQ(ansi["\\"], (KeyHit{42, false, false}));
    EXPECT_FALSE(ansi[" "]);
    EXPECT_EQ(LayoutKeys::keypadCodes().size(), 18u);
    EXPECT_TRUE(LayoutKeys().hits.empty());
    EXPECT_TRUE(LayoutKeys(table({})).hits.empty());
}

}  // namespace
}  // namespace corvane
