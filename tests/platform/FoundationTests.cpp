// What the Foundation stand-ins promise: relative dates in words, and preferences that survive a
// damaged file.
#include <gtest/gtest.h>

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/RelativeDateTimeFormatter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "tests/support/NestedJSON.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

TEST(RelativeDateTimeFormatter, WordsTheDistanceInTheLargestWholeUnit) {
    const Date now{800000000};
    // The offset is in seconds from now, negative for the past. What is left over after the
    // largest unit is cut off, not rounded: 3 hours and 5 seconds give 3 hours, 13 days give 1
    // week, 800 days give 2 years.
    struct Case {
        double offset;
        const char* words;
    } cases[] = {
        {0, "now"},           {-1, "1 second ago"},    {-59, "59 seconds ago"}, {-60, "1 minute ago"},
        {-3 * 3600 - 5, "3 hours ago"}, {-86400, "1 day ago"}, {-13 * 86400, "1 week ago"},
        {-45 * 86400, "1 month ago"},   {-800 * 86400, "2 years ago"}, {120, "in 2 minutes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelativeDateTimeFormatter().localizedString(Date{now.sinceReferenceDate + c.offset}, now), c.words)
            << c.offset;
}

TEST(UserDefaults, ValuesOutliveTheObjectAndADamagedFileReadsAsEmpty) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/Preferences/prefs.json";
    // Each step builds a new object, so a value can only carry over through the path. Before the
    // first write there is no file, and the key reads as false.
    EXPECT_FALSE(UserDefaults(path).boolForKey("hideWelcome"));
    ASSERT_TRUE(UserDefaults(path).setBool(true, "hideWelcome"));
    EXPECT_TRUE(UserDefaults(path).boolForKey("hideWelcome"));
    ASSERT_FALSE(writeFileAtomically(path, "{not json", 0600));
    EXPECT_FALSE(UserDefaults(path).boolForKey("hideWelcome"));
    // The same key is read at 64 and lost at 65, which pins the nesting limit from both sides.
    ASSERT_FALSE(writeFileAtomically(path, test::nestedJSON(R"({"hideWelcome":true,"x":@})", 64), 0600));
    EXPECT_TRUE(UserDefaults(path).boolForKey("hideWelcome"));
    ASSERT_FALSE(writeFileAtomically(path, test::nestedJSON(R"({"hideWelcome":true,"x":@})", 65), 0600));
    EXPECT_FALSE(UserDefaults(path).boolForKey("hideWelcome"));
    // A file that cannot be read does not block later writes. contains is what tells a stored
    // false from a key that is absent, since boolForKey gives false for both.
    EXPECT_TRUE(UserDefaults(path).setBool(false, "hideWelcome"));
    EXPECT_TRUE(UserDefaults(path).contains("hideWelcome"));
}

}  // namespace
}  // namespace corvane::platform
