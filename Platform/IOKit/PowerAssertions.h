#pragma once
// The power manager's assertions: a program holds one to keep the Mac or its display from
// sleeping, and declares user activity to wake the display as a key press would. An assertion
// lasts until it is released or the program ends.
//
// The stand-in keeps the held assertions in memory so tests can see what is held, by whom and
// how; user activity is held like any other assertion until released. Tests can make the power
// manager refuse to declare user activity.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::IOKit {

using AssertionID = std::uint32_t;

// The assertion type that keeps the display from sleeping while the user is idle.
inline constexpr const char* preventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
// The assertion type that user activity holds in the stand-in.
inline constexpr const char* userIsActive = "UserIsActive";
// The level of an assertion that is on.
inline constexpr int assertionLevelOn = 255;

// Creates an assertion of `type` at `level`, named so that the user can see who holds it;
// nothing when the power manager refuses.
std::optional<AssertionID> createAssertion(const std::string& type, int level, const std::string& name);
// Declares local user activity (the display wakes); nothing when the power manager refuses.
std::optional<AssertionID> declareUserActivity(const std::string& name);
// False when no such assertion is held.
bool releaseAssertion(AssertionID id);

// Stand-in: what is held now, oldest first.
struct Assertion {
    AssertionID id = 0;
    std::string type;
    int level = 0;
    std::string name;
};
std::vector<Assertion> heldAssertions();
void setUserActivityRefused(bool refused);
// Stand-in: releases everything and accepts user activity again.
void reset();

}  // namespace corvane::platform::IOKit
