// The presentation-notes rules: the document name, the notes text, the message and the choice
// between presentation apps.
#include <gtest/gtest.h>

#include "CorvaneCore/facilities/SlideNotes.h"

namespace corvane {
namespace {

// Endings match in any case, and white space around the name goes first. In the last case 299
// letters and a two-byte character make 301 bytes once ".key" is gone. A cut at byte 300 would
// split that character, so it is dropped whole and 299 bytes remain.
TEST(SlideNotesRules, DocumentNamesLoseAKnownEndingAndStayWithin300Bytes) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"Talk.KEY", "Talk"},
        {"Deck.pptx", "Deck"},
        {"Deck.ppt", "Deck"},
        {" Plan.odp \n", "Plan"},
        {"Notes.txt", "Notes.txt"},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
        {std::string(299, 'a') + "\xC3\xA9.key", std::string(299, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(SlideNotes::docName(c.in), c.out) << c.in.value_or("(none)");
}

TEST(SlideNotesRules, NotesTextHasLineFeedsOnlyAndIsCutWithAnEllipsis) {
    // "\r\n" becomes one line feed, not two; the vertical tab and U+2028 count as line ends too,
    // and the last one is trimmed. The literal is split before "five" because "f" would be read as
    // part of the hex escape.
    EXPECT_EQ(SlideNotes::clean(std::string("one\r\ntwo\rthree\vfour\xE2\x80\xA8" "five\n")),
              "one\ntwo\nthree\nfour\nfive");
    EXPECT_EQ(SlideNotes::clean(std::string(" \n\t ")), std::nullopt);
    EXPECT_EQ(SlideNotes::clean(std::nullopt), std::nullopt);

    // 13000 bytes of two-byte characters: cut at a character boundary within 11997, then "…".
    std::string longText;
    for (int i = 0; i < 6500; ++i) longText += "\xC3\xA9";
    auto cleaned = SlideNotes::clean(longText);
    ASSERT_TRUE(cleaned);
    // 5998 characters take 11996 bytes and one more would need 11998, so the cut falls there. The
    // three-byte ellipsis brings the result to 11999.
    EXPECT_EQ(cleaned->size(), 11996u + 3u);
    EXPECT_TRUE(cleaned->ends_with("\xC3\xA9\xE2\x80\xA6"));
}

TEST(SlideNotesRules, TheMessageCarriesOnlyWhatIsSet) {
    EXPECT_EQ(SlideNotes{}.json(), Message::parse(R"({"t":"notes"})"));
    SlideNotes refused{.app = "Keynote", .problem = "needs_permission"};
    EXPECT_EQ(refused.json(), Message::parse(R"({"t":"notes","app":"Keynote","problem":"needs_permission"})"));
    // Filled by position, so this line depends on the order of the members: app, doc, slide,
    // slides, playing, text, problem.
    SlideNotes full{"PowerPoint", "Deck", 2, 5, true, "Hi", std::nullopt};
    EXPECT_EQ(full.json(), Message::parse(
                               R"({"t":"notes","app":"PowerPoint","doc":"Deck","slide":2,"slides":5,"playing":true,"text":"Hi"})"));
}

// The result is an index into the candidates. Playing outranks being in front, and the front app
// decides between two that both play. If neither plays, the front app and then the last used one
// decide; with no match, two candidates give no choice, while a single one is taken even in the
// background.
TEST(SlideNotesRules, ChoosesPlayingThenFrontThenLastUsedThenTheOnlyOne) {
    using SlideNotesChoice::Candidate;
    const std::string keynote = "com.apple.Keynote", powerpoint = "com.microsoft.Powerpoint";
    auto candidate = [](const std::string& id, bool playing) {
        SlideNotes notes;
        notes.playing = playing;
        return Candidate{id, notes};
    };
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        // May name an app that is not a candidate, such as Finder, and then has no say.
        std::optional<std::string> front;
        std::optional<std::string> last;
        std::optional<std::size_t> chosen;
    };
    const Case cases[] = {
        {"nothing answers", {}, std::nullopt, std::nullopt, std::nullopt},
        {"Keynote playing, PowerPoint in front",
         {candidate(keynote, true), candidate(powerpoint, false)}, powerpoint, std::nullopt, 0},
        {"both playing, PowerPoint in front",
         {candidate(keynote, true), candidate(powerpoint, true)}, powerpoint, std::nullopt, 1},
        {"neither playing, Finder in front, PowerPoint last",
         {candidate(keynote, false), candidate(powerpoint, false)}, "com.apple.finder", powerpoint, 1},
        {"neither playing, no choice before",
         {candidate(keynote, false), candidate(powerpoint, false)}, "com.apple.finder", std::nullopt, std::nullopt},
        {"only Keynote, in the background", {candidate(keynote, false)}, "com.apple.finder", std::nullopt, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SlideNotesChoice::choose(c.candidates, c.front, c.last), c.chosen) << c.what;
}

}  // namespace
}  // namespace corvane
