/*
 * Checks click states against times and places passed in by hand, so no real clock is involved.
 * Within a test every call builds on the series left by the calls before it, so their order and
 * times matter. A series goes on only for the same button, near enough, soon enough and by the
 * same kind of call: whole clicks, or press and release.
 */
#include "CorvaneCore/control/ClickCounter.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr double interval = 0.5;

TEST(ClickCounter, ClicksInTimeAndPlaceKeepCounting) {
    ClickCounter c;
    EXPECT_EQ(c.clicks("left", 1, 100, 100, 10.0, interval), std::vector<int>{1});
    EXPECT_EQ(c.clicks("left", 1, 100, 100, 10.2, interval), std::vector<int>{2});
    EXPECT_EQ(c.clicks("left", 1, 100, 100, 10.8, interval), std::vector<int>{1}) << "0.6 s is too late";
    // Exactly 0.5 s after the click at 10.8 and 6 points off on both axes still counts; the next
    // test shows that 7 points do not.
    EXPECT_EQ(c.clicks("left", 1, 106, 94, 11.3, interval), std::vector<int>{2}) << "both limits count";
    EXPECT_EQ(c.clicks("left", 2, 100, 100, 20.0, interval), (std::vector<int>{1, 2}));
    EXPECT_EQ(c.clicks("left", 1, 100, 100, 20.1, interval), std::vector<int>{3});
    EXPECT_EQ(c.clicks("left", 0, 100, 100, 20.2, interval), std::vector<int>{4}) << "n below 1 is one click";
}

TEST(ClickCounter, AnotherPlaceButtonOrKindStartsAgain) {
    struct Case {
        const char* name;
        void (*second)(ClickCounter&, std::vector<int>&);
    };
    const Case cases[] = {
        {"7 points away", [](ClickCounter& c, std::vector<int>& s) { s = c.clicks("left", 1, 107, 100, 1.1, interval); }},
        {"other button", [](ClickCounter& c, std::vector<int>& s) { s = c.clicks("right", 1, 100, 100, 1.1, interval); }},
        {"press after click", [](ClickCounter& c, std::vector<int>& s) { s = {c.press("left", 100, 100, 1.1, interval)}; }},
    };
    for (const auto& tc : cases) {
        ClickCounter c;
        c.clicks("left", 1, 100, 100, 1.0, interval);
        std::vector<int> states;
        tc.second(c, states);
        EXPECT_EQ(states, std::vector<int>{1}) << tc.name;
    }
    ClickCounter c;
    c.press("left", 100, 100, 1.0, interval);
    c.release("left", 100, 100, 1.1);
    EXPECT_EQ(c.clicks("left", 1, 100, 100, 1.2, interval), std::vector<int>{1}) << "click after press";
}

TEST(ClickCounter, PressesCountFromTheirRelease) {
    ClickCounter c;
    EXPECT_EQ(c.press("left", 100, 100, 1.0, interval), 1);
    EXPECT_EQ(c.release("left", 100, 100, 1.4), 1);
    // This is 0.8 s after the press at 1.0 but only 0.4 s after the release at 1.4.
    EXPECT_EQ(c.press("left", 103, 98, 1.8, interval), 2) << "the interval runs from the release";
    EXPECT_EQ(c.release("left", 103, 98, 1.9), 2);

    // A drag ends the series.
    EXPECT_EQ(c.press("left", 103, 98, 2.0, interval), 3);
    // The release keeps the 3 of its press, so down and up agree; the next press starts again
    // although it comes 0.1 s later at the same spot.
    EXPECT_EQ(c.release("left", 150, 98, 2.1), 3);
    EXPECT_EQ(c.press("left", 150, 98, 2.2, interval), 1);
}

TEST(ClickCounter, AReleaseWithoutAPressChangesNothing) {
    ClickCounter c;
    c.clicks("left", 1, 100, 100, 1.0, interval);
    EXPECT_EQ(c.release("left", 100, 100, 1.1), 1);
    EXPECT_EQ(c.clicks("left", 1, 100, 100, 1.2, interval), std::vector<int>{2});
}

}  // namespace
}  // namespace corvane
