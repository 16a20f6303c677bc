// Matching a spoken or typed app name against the installed apps.
#include "CorvaneCore/control/AppNames.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Words = std::vector<std::string>;

// Folding lowercases, drops accents, turns full-width letters into ASCII and spells "&" as "and".
// A dot stays between digits, so "v10.6" is one word, while the dot in "Node.js" splits it in two.
TEST(AppNames, NamesFoldIntoComparableWords) {
    EXPECT_EQ(AppNames::fold("Café & Bar"), (Words{"cafe", "and", "bar"}));
    EXPECT_EQ(AppNames::fold("ＡＢＣ Studio"), (Words{"abc", "studio"}));
    EXPECT_EQ(AppNames::fold("Final Cut Pro v10.6"), (Words{"final", "cut", "pro", "v10.6"}));
    EXPECT_EQ(AppNames::fold("Node.js — Tools!"), (Words{"node", "js", "tools"}));
    EXPECT_TRUE(AppNames::fold("?!…").empty());

    // Trailing numeric words come off together, and dotted ones are split, so {"2019", "16.1"}
    // becomes the one list 2019, 16, 1, which can be compared number by number.
    auto [words, version] = AppNames::withoutVersion({"office", "2019", "16.1"});
    EXPECT_EQ(words, Words{"office"});
    EXPECT_EQ(version, (std::vector<long long>{2019, 16, 1}));
    EXPECT_EQ(AppNames::withoutVersion({"2019"}).first, Words{"2019"});  // one word always stays
    EXPECT_EQ(AppNames::withoutMaker({"microsoft", "word"}), Words{"word"});
    // A maker's name standing alone is kept, otherwise a name of one word would leave nothing to
    // match.
    EXPECT_EQ(AppNames::withoutMaker({"apple"}), Words{"apple"});
}

TEST(AppNames, TheBestMatchForgivesVersionsAndMakers) {
    // The two Photoshop entries differ only in their year, so the version alone decides between
    // them.
    const std::vector<std::pair<std::string, std::string>> apps = {
        {"com.adobe.ps2023", "Adobe Photoshop 2023"},
        {"com.adobe.ps2024", "Adobe Photoshop 2024"},
        {"com.microsoft.word", "Microsoft Word"},
        {"com.apple.pages", "Pages"},
    };
    EXPECT_EQ(AppNames::bestMatch("PAGES", apps), "com.apple.pages");
    EXPECT_EQ(AppNames::bestMatch("adobe photoshop", apps), "com.adobe.ps2024");  // the later year
    // Without the maker the versions are dropped on both sides, so the latest wins.
    EXPECT_EQ(AppNames::bestMatch("Photoshop 2023", apps), "com.adobe.ps2024");
    EXPECT_EQ(AppNames::bestMatch("Adobe Photoshop 2023", apps), "com.adobe.ps2023");
    EXPECT_EQ(AppNames::bestMatch("Word", apps), "com.microsoft.word");
    // The maker typed need not be the app's own: dropping "microsoft" leaves "pages", which
    // matches the entry.
    EXPECT_EQ(AppNames::bestMatch("Microsoft Pages", apps), "com.apple.pages");
    // Dots fold to no words at all, and an empty name must match no app.
    EXPECT_EQ(AppNames::bestMatch("...", apps), std::nullopt);
}

}  // namespace
}  // namespace corvane
