/*
 * Pins down the limits on transferred text and file names and the character handling under them.
 * Several tests walk a table of inputs and compare the exact bytes that come back, with the tricky
 * characters spelled as UTF-8 escapes. Limits are counted in bytes, but text is cut between whole
 * user-perceived characters, so a result can end a little short of the limit. Broken UTF-8 is
 * covered apart, since some functions mend it and one hands it back as it came.
 */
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
    // The rows sit around the 12000 byte limit. 11999 letters and the two-byte accent make 12001
    // bytes, so the accent goes as a whole and 11999 stay. 11998 letters, e and its combining
    // accent also make 12001, and the e goes with its accent although it would fit alone. With
    // 11992 letters the flag ends at exactly 12000 and stays.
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
    // A lower bound instead of an exact size: the 11999 letters must survive, while the fate of
    // the first broken byte is left open.
    EXPECT_GE(r.text.size(), 11999u);
}

TEST(DownloadsRules, PlainNames) {
    struct Case {
        std::string name;
        bool plain;
    };
    // The long rows show that the length limit is in bytes: 1000 letters pass, and 334 euro signs
    // of three bytes each make 1002 and fail.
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
    // Integer division, so chunkBytes has to be 9216 exactly: 9216 * 4 / 3 is 12288, while 9217
    // already gives 12289.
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

TEST(ClipTextLimit, CountsTheTextAsAMessageWritesIt) {
    // Quotes and backslashes are written escaped, so 12000 of them would not fit one message.
    for (char c : {'"', '\\'}) {
        // Each of these characters takes two bytes once escaped, so 6000 of them use up the 12000.
        // The returned text itself is not escaped.
        auto r = ClipText::limit(std::string(12000, c));
        EXPECT_EQ(r.text, std::string(6000, c));
        EXPECT_TRUE(r.truncated);
    }
    // A control character takes six bytes written.
    auto controls = ClipText::limit(std::string(2001, '\x01'));
    EXPECT_EQ(controls.text.size(), 2000u);
    EXPECT_TRUE(controls.truncated);
    // Broken UTF-8 comes back mended, as a message can carry it.
    auto broken = ClipText::limit("a\xFF" "b");
    // The literals are split before b because a hex escape would take that letter in as another
    // digit.
    EXPECT_EQ(broken.text, "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(broken.truncated);
}

TEST(Characters, MendsBrokenUtf8) {
    EXPECT_TRUE(Characters::isValidUTF8("caf\xC3\xA9"));
    EXPECT_EQ(Characters::validUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
    for (const char* broken : {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {  // surrogate, overlong
        EXPECT_FALSE(Characters::isValidUTF8(broken)) << broken;
        const std::string mended = Characters::validUTF8(std::string("a") + broken);
        // Just the start is compared, as one broken sequence of several bytes may turn into more
        // than one replacement character.
        EXPECT_TRUE(mended.starts_with("a\xEF\xBF\xBD")) << broken;
        EXPECT_TRUE(Characters::isValidUTF8(mended));
    }
}

TEST(Characters, ShownTextCannotReorderOrHideWhatSurroundsIt) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text;
        bool multiline;
        std::string shown;
    };
    // Each unwanted character is replaced by one U+FFFD instead of being dropped, so the reader
    // sees that something was there. Multiline text keeps line feeds and tabs, but not carriage
    // returns or the Unicode line separator.
    const Case cases[] = {
        {"Anna's phone", false, "Anna's phone"},
        {"Bob\xE2\x80\xAE" "enohp", false, "Bob" + fffd + "enohp"},         // right-to-left override
        {"a\xE2\x81\xA6" "b\xE2\x81\xA9", false, "a" + fffd + "b" + fffd},  // isolate and its end
        {"a\xE2\x80\x8B" "b\xEF\xBB\xBF", false, "a" + fffd + "b" + fffd},  // zero width space, BOM
        {"two\nlines\r", false, "two" + fffd + "lines" + fffd},
        {"two\nlines\twith\r", true, "two\nlines\twith" + fffd},
        {"a\xE2\x80\xA8" "b", true, "a" + fffd + "b"},  // line separator
        // The joiners of an emoji sequence stay.
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", false, "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
        {"x\xFF", false, "x" + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(Characters::shown(c.text, c.multiline), c.shown) << c.text;
}
