#include <gtest/gtest.h>

#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/TransferLimits.h"

using namespace corvane;

TEST(ClipTextLimit, KeepsWholeCharactersWithinTheLimit) {
    struct Case {
        std::string text;
        std::size_t keptBytes;
        bool truncated;
    };
    const std::string eAcute = "\xC3\xA9";                    // 2 bytes
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one character of 8 bytes
    const std::string combining = "e\xCC\x81";                // e + combining acute: one character
    const Case cases[] = {
        {"", 0, false},
        {std::string(12000, 'a'), 12000, false},
        {std::string(12001, 'a'), 12000, true},
        {std::string(11999, 'a') + eAcute, 11999, true},
        {std::string(11996, 'a') + flag, 11996, true},
        {std::string(11998, 'a') + combining, 11998, true},
        {std::string(11992, 'a') + flag + "b", 12000, true},
    };
    for (const auto& c : cases) {
        auto r = ClipText::limit(c.text);
        EXPECT_EQ(r.text, c.text.substr(0, c.keptBytes)) << c.text.size();
        EXPECT_EQ(r.truncated, c.truncated) << c.text.size();
    }
}

TEST(ClipTextLimit, InvalidUtf8StillCutsWithinTheLimit) {
    std::string text = std::string(11999, 'a') + "\xC3\xC3\xC3";
    auto r = ClipText::limit(text);
    EXPECT_TRUE(r.truncated);
    EXPECT_LE(r.text.size(), ClipText::maxBytes);
    EXPECT_GE(r.text.size(), 11999u);
}

TEST(DownloadsRules, PlainNames) {
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"report.pdf", true},  {".profile", true},    {"...", true},         {"", false},
        {".", false},          {"..", false},         {"a/b", false},        {"a:b", false},
        {"a\\b", false},       {"a\tb", false},       {"a\nb", false},       {"a\x7F", false},
        {std::string(1000, 'a'), true},               {std::string(1001, 'a'), false},
        {[] { std::string s; for (int i = 0; i < 334; ++i) s += "\xE2\x82\xAC"; return s; }(), false},
        {"caf\xC3\xA9 na\xC3\xAFve.txt", true},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadsRules::isPlainName(c.name), c.plain) << c.name;
    EXPECT_EQ(DownloadsRules::maxSize, 2147483648LL);
    EXPECT_EQ(DownloadsRules::chunkBytes * 4 / 3, 12288u);
}

TEST(Characters, TrimAndCountUserPerceivedCharacters) {
    EXPECT_EQ(Characters::trimmed("  Anna's phone\n"), "Anna's phone");
    EXPECT_EQ(Characters::trimmed("\xC2\xA0 x \xE2\x80\xA8"), "x");  // no-break space, line separator
    EXPECT_EQ(Characters::trimmed(" \t\r\n"), "");
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    EXPECT_EQ(Characters::firstCharacters(flag + flag + "ab", 3), flag + flag + "a");
    EXPECT_EQ(Characters::firstCharacters("ab", 60), "ab");
    EXPECT_EQ(Characters::firstCharacters("e\xCC\x81x", 1), "e\xCC\x81");
}

TEST(Characters, CanonicalFormComposesAccentsAndLeavesBrokenTextAlone) {
    EXPECT_EQ(Characters::canonical("Jose\xCC\x81"), "Jos\xC3\xA9");  // e + combining acute
    EXPECT_EQ(Characters::canonical("Jos\xC3\xA9"), "Jos\xC3\xA9");
    EXPECT_EQ(Characters::canonical("A\xFF"), "A\xFF");
    EXPECT_EQ(Characters::canonical(""), "");
}
