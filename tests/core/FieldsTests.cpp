/*
 * Checks how typed values are read from a JSON message that may hold anything under a key. The
 * cases share one constant message with a value of each kind, and each reader is tried on its own
 * type and on those it must not convert. A wrong type looks the same as a missing key: single
 * values come back as an empty optional, lists and the message type as empty. Nothing is expected
 * to throw, so callers can read a message without checking its shape first.
 */
#include <gtest/gtest.h>

#include "CorvaneCore/requests/Fields.h"

using nlohmann::json;
namespace Fields = corvane::Fields;

namespace {

// Several values stand at limits: "top" is the largest signed 64-bit number, "u" the largest
// unsigned one and "big" is far beyond both. "mixed" and "badSteps" each have one element that
// doesn't fit.
const json kMsg = json::parse(R"({
  "t": "x", "s": "text", "i": 7, "neg": -2.9, "frac": 2.9, "big": 1e300, "u": 18446744073709551615,
  "top": 9223372036854775807, "yes": true, "no": false, "zero": 0, "one": 1, "null": null,
  "obj": {"a": 1}, "list": ["a", "b"], "mixed": ["a", 5], "empty": [], "steps": [{"a": 1}, {}],
  "badSteps": [{"a": 1}, "x"]
})");

}  // namespace

TEST(Fields, TypeIsEmptyUnlessAString) {
    EXPECT_EQ(Fields::type(kMsg), "x");
    EXPECT_EQ(Fields::type(json{{"t", 5}}), "");
    EXPECT_EQ(Fields::type(json::object()), "");
    // Even a message that is an array and has no keys gives an empty type.
    EXPECT_EQ(Fields::type(json::array()), "");
}

TEST(Fields, StringOnlyForJsonStrings) {
    EXPECT_EQ(Fields::string(kMsg, "s"), "text");
    for (const char* key : {"i", "yes", "null", "obj", "list", "missing"})
        EXPECT_FALSE(Fields::string(kMsg, key)) << key;
}

TEST(Fields, IntegerCutsTowardsZeroAndRefusesBooleans) {
    EXPECT_EQ(Fields::integer(kMsg, "i"), 7);
    EXPECT_EQ(Fields::integer(kMsg, "frac"), 2);
    // The fraction is cut, not rounded down, so -2.9 gives -2 and not -3.
    EXPECT_EQ(Fields::integer(kMsg, "neg"), -2);
    EXPECT_EQ(Fields::integer(kMsg, "zero"), 0);
    EXPECT_EQ(Fields::integer(kMsg, "top"), INT64_MAX);
    // Out of range would wrap or be undefined; it counts as absent instead.
    EXPECT_FALSE(Fields::integer(kMsg, "big"));
    EXPECT_FALSE(Fields::integer(kMsg, "u"));
    // The smallest value is written as a subtraction because 9223372036854775808 on its own
    // doesn't fit a long long.
    EXPECT_EQ(Fields::integer(json{{"v", -9223372036854775807LL - 1}}, "v"), INT64_MIN);
    for (const char* key : {"yes", "no", "s", "null", "obj", "list", "missing"})
        EXPECT_FALSE(Fields::integer(kMsg, key)) << key;
    // The id follows the same rule for fractions, so 3.99 gives 3 and is not rounded to 4.
    EXPECT_EQ(Fields::id(json{{"id", 3.99}}), 3);
}

TEST(Fields, NumberRefusesBooleans) {
    EXPECT_EQ(Fields::number(kMsg, "frac"), 2.9);
    EXPECT_EQ(Fields::number(kMsg, "i"), 7.0);
    for (const char* key : {"yes", "s", "null", "list"}) EXPECT_FALSE(Fields::number(kMsg, key)) << key;
}

// Booleans and numbers are kept apart in both directions: 0 and 1 are no booleans here, just as
// true is no number above.
TEST(Fields, BooleanRefusesZeroAndOne) {
    EXPECT_EQ(Fields::boolean(kMsg, "yes"), true);
    EXPECT_EQ(Fields::boolean(kMsg, "no"), false);
    for (const char* key : {"zero", "one", "s", "null"}) EXPECT_FALSE(Fields::boolean(kMsg, key)) << key;
}

TEST(Fields, ListsAreEmptyUnlessEveryElementFits) {
    EXPECT_EQ(Fields::strings(kMsg, "list"), (std::vector<std::string>{"a", "b"}));
    // One element of the wrong type empties the whole list. Returning only "a" would hide that
    // part of the request was lost.
    EXPECT_TRUE(Fields::strings(kMsg, "mixed").empty());
    EXPECT_TRUE(Fields::strings(kMsg, "s").empty());
    EXPECT_TRUE(Fields::strings(kMsg, "missing").empty());
    // An empty object still counts as an object, so both steps are returned.
    EXPECT_EQ(Fields::objects(kMsg, "steps").size(), 2u);
    EXPECT_TRUE(Fields::objects(kMsg, "badSteps").empty());
    // A single object is not taken as a list of one.
    EXPECT_TRUE(Fields::objects(kMsg, "obj").empty());
    EXPECT_TRUE(Fields::objects(kMsg, "list").empty());
}
