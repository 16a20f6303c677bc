// The pure rules behind Mac control: which folders are packages, what an app's Info.plist says,
// how native actions read their parameters, and how app names are ordered.
#include <gtest/gtest.h>

#include "CorvaneCore/control/Collation.h"
#include "CorvaneCore/control/InfoPlist.h"
#include "CorvaneCore/control/Packages.h"
#include "CorvaneCore/control/Parameters.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {
namespace {

// Only the last extension decides, so "Safari.app.zip" is no package although it contains ".app".
// A name needs something before the dot: ".app" alone is refused, as is "app" without a dot.
TEST(Packages, ExtensionsCountWithoutRegardToCase) {
    const std::pair<const char*, bool> cases[] = {
        {"Safari.app", true},   {"Tool.APP", true},        {"Notes.rtfd", true},  {"Photos Library.photoslibrary", true},
        {"Driver.Kext", true},  {"Setup.pkg", true},       {".app", false},       {"app", false},
        {"Apps", false},        {"Safari.app.zip", false}, {"Documents", false}, {"", false},
    };
    for (auto [name, package] : cases) EXPECT_EQ(Packages::hasPackageExtension(name), package) << name;
}

// Only string values directly in the top dictionary are collected. The comment, the array with its
// nested dictionary, the boolean and the integer must each be stepped over without losing the
// pairing of the keys and values that follow them.
TEST(InfoPlist, TheTopDictionarysTextsAreRead) {
    auto info = InfoPlist::strings(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- what the app is -->
  <key>CFBundleIdentifier</key><string>com.example.Tom&amp;Jerry</string>
  <key>CFBundleName</key><string><![CDATA[Tom <&> Jerry]]></string>
  <key>CFBundleDocumentTypes</key>
  <array><dict><key>CFBundleTypeName</key><string>Nested</string></dict><string>x</string></array>
  <key>LSUIElement</key><true/>
  <key>CFBundleVersion</key><integer>7</integer>
  <key>CFBundleDisplayName</key><string>Caf&#233; &#x1F600;</string>
  <key>Empty</key><string/>
  <key>CFBundleName</key><string>Later wins</string>
</dict>
</plist>)");
    ASSERT_TRUE(info);
    // Entities are decoded to UTF-8: &#233; gives the bytes C3 A9 and &#x1F600; gives F0 9F 98 80.
    // The second CFBundleName replaces the one read from CDATA, and <string/> is kept as an empty
    // text instead of being left out.
    EXPECT_EQ(*info, (std::map<std::string, std::string>{{"CFBundleIdentifier", "com.example.Tom&Jerry"},
                                                         {"CFBundleName", "Later wins"},
                                                         {"CFBundleDisplayName", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
                                                         {"Empty", ""}}));
    // An empty dictionary is still a readable document, so the result is an empty map and not
    // nullopt.
    EXPECT_EQ(InfoPlist::strings("<plist><dict/></plist>"), (std::map<std::string, std::string>{}));
}

// One defect anywhere discards the whole document, so a caller gets no partial map. The cases
// cover a wrong root value, text that stops early, a key without a value, a value without a key,
// an unknown entity, the character number 0 and tags that close in the wrong order.
TEST(InfoPlist, DocumentsThatAreNoXMLDictionaryReadAsNothing) {
    const char* const documents[] = {
        "",
        "bplist00\xD1\x01\x02",
        "<plist><array><string>a</string></array></plist>",
        "<plist><dict><key>a</key><string>unfinished",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>no key</string></dict></plist>",
        "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
        "<plist><dict><key>a</key><string>&#0;</string></dict></plist>",
        "<plist><dict><key>a</key><array><array></dict></plist>",
    };
    for (const char* document : documents) EXPECT_EQ(InfoPlist::strings(document), std::nullopt) << document;
}

TEST(Parameters, WholeNumbersBooleansAndTexts) {
    // The values sit on the borders between JSON types: 5.0 is a float with a whole value, "5" is
    // a text that looks like a number, and "big" is the largest unsigned 64-bit number, which a
    // signed one can't hold.
    const Parameters::Message p = {{"int", 5},         {"whole", 5.0},      {"fraction", 2.5}, {"text", "5"},
                                   {"flag", true},     {"negative", -3},   {"huge", 1e300},   {"big", 18446744073709551615ULL},
                                   {"empty", ""},      {"name", "Speakers"}};
    EXPECT_EQ(Parameters::whole(p, "int"), 5);
    EXPECT_EQ(Parameters::whole(p, "whole"), 5);
    EXPECT_EQ(Parameters::whole(p, "negative"), -3);
    // None of these is converted: a fraction is not cut, a text is not parsed and true does not
    // count as 1. Numbers too large read as absent, just like a missing key.
    for (const char* key : {"fraction", "text", "flag", "huge", "big", "missing"})
        EXPECT_EQ(Parameters::whole(p, key), std::nullopt) << key;
    // A message that is not an object has no keys, so the lookup must give nothing instead of
    // throwing.
    EXPECT_EQ(Parameters::whole(Parameters::Message::array(), "int"), std::nullopt);

    // Both ends of the range are included: 5 passes for 0 to 5 and throws for 0 to 4. A value
    // outside is refused, not moved to the nearest end.
    EXPECT_EQ(Parameters::wholeIn(p, "int", 0, 5), 5);
    EXPECT_THROW(Parameters::wholeIn(p, "int", 0, 4), RunFailure);
    EXPECT_THROW(Parameters::wholeIn(p, "negative", 0, 100), RunFailure);
    EXPECT_TRUE(Parameters::boolean(p, "flag", false));
    // The default applies only when the key is absent. A value of the wrong type, such as the 5
    // below, throws instead of quietly becoming the default.
    EXPECT_TRUE(Parameters::boolean(p, "missing", true));
    EXPECT_THROW(Parameters::boolean(p, "int", true), RunFailure);
    EXPECT_EQ(Parameters::nonEmptyText(p, "name"), "Speakers");
    // An empty text, a wrong type and a missing key must give the same failure, a bare
    // "bad_request" with neither detail nor message. ADD_FAILURE catches the case where nothing is
    // thrown, which would otherwise pass unnoticed.
    for (const char* key : {"empty", "int", "missing"}) {
        try {
            Parameters::nonEmptyText(p, key);
            ADD_FAILURE() << key;
        } catch (const RunFailure& failure) {
            EXPECT_EQ(failure.code(), "bad_request");
            EXPECT_EQ(failure.detail(), std::nullopt);
            EXPECT_EQ(failure.msg(), std::nullopt);
        }
    }
}

TEST(Collation, NamesSortIgnoringCase) {
    // The literal for the accented name is split after \x89 because "c" is a hex digit and would
    // be read as part of the escape. Sorted by bytes, that name would come after "zoom" and the
    // capitals before "calendar".
    std::vector<std::pair<std::string, std::string>> apps{
        {"z", "zoom"}, {"b", "Books"}, {"a", "\xC3\x89" "clair"}, {"c", "calendar"}, {"d", "Eclipse"}};
    Collation::sortByName(apps);
    std::vector<std::string> names;
    for (const auto& [id, name] : apps) names.push_back(name);
    // The accented E compares like a plain "e", so the third letters put the names in order:
    // "ecla" comes before "ecli".
    EXPECT_EQ(names, (std::vector<std::string>{"Books", "calendar", "\xC3\x89" "clair", "Eclipse", "zoom"}));
}

}  // namespace
}  // namespace corvane
