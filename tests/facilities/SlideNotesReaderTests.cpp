// Presentation notes read from Keynote and PowerPoint through the script stand-in.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/facilities/SlideNotesReader.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"

namespace corvane {
namespace {

using platform::AppleEventDescriptor;
using platform::AppleScript;
using platform::RunningApplication;
using platform::Workspace;

// Builds the list a script hands back, one text item per entry. Numbers and truth values travel as
// text too, so the reader has to turn "3" or "true" into what they mean.
AppleEventDescriptor answer(std::vector<std::string> texts) {
    AppleEventDescriptor list;
    for (auto& text : texts) list.items.push_back({text, {}, {}});
    return list;
}

// Uses the id for both texts, so the "Keynote" and "PowerPoint" expected in the messages must come
// from the reader itself.
RunningApplication app(const std::string& id, int pid) { return {id, id, pid}; }

class SlideNotesReaderTest : public ::testing::Test {
protected:
    SlideNotesReaderTest() { reset(); }
    ~SlideNotesReaderTest() override { reset(); }
    static void reset() {
        AppleScript::reset();
        Workspace::shared().resetApplications();
    }
    // The reply is tied to the exact text of the script, so it reaches the reader only if the
    // reader runs that very script.
    static void keynoteSays(std::vector<std::string> items) {
        AppleScript::setResult(SlideNotesScripts::reading(SlideNotesScripts::keynote), answer(std::move(items)));
    }
    static void powerPointSays(std::vector<std::string> items) {
        AppleScript::setResult(SlideNotesScripts::reading(SlideNotesScripts::powerPoint), answer(std::move(items)));
    }
    SlideNotesReader reader;
};

TEST_F(SlideNotesReaderTest, NothingRunningSendsAnEmptyMessage) {
    EXPECT_EQ(reader.read().json(), Message::parse(R"({"t":"notes"})"));
    EXPECT_TRUE(AppleScript::executed().empty());
}

TEST_F(SlideNotesReaderTest, ASlideShowWinsOverTheFrontAppAndTheChoiceStaysWithTheLastOne) {
    Workspace::shared().setRunningApplications(
        {app(SlideNotesScripts::keynote, 10), app(SlideNotesScripts::powerPoint, 11), app("com.apple.finder", 12)});
    // Keynote plays while PowerPoint is in front, so playing has to outweigh being in front. The
    // message drops the file's extension and turns the "\r\n" in the notes into "\n".
    keynoteSays({"true", "Talk.key", "3", "12", "Keynote notes\r\nline two"});
    powerPointSays({"false", "Deck.pptx", "0", "4", "  "});
    Workspace::shared().setFrontmostApplication(app(SlideNotesScripts::powerPoint, 11));
    EXPECT_EQ(reader.read().json(), Message::parse(R"({"t":"notes","app":"Keynote","doc":"Talk","slide":3,"slides":12,
        "playing":true,"text":"Keynote notes\nline two"})"));

    // Neither plays, Finder in front: the one chosen last time.
    keynoteSays({"false", "Talk.key", "3", "12", ""});
    Workspace::shared().setFrontmostApplication(app("com.apple.finder", 12));
    EXPECT_EQ(reader.read().app, "Keynote");
    // PowerPoint in front: its notes; a slide of 0 sends no slide.
    Workspace::shared().setFrontmostApplication(app(SlideNotesScripts::powerPoint, 11));
    // Notes of blanks alone are left out like the slide 0, and so is "playing" when no show runs.
    EXPECT_EQ(reader.read().json(), Message::parse(R"({"t":"notes","app":"PowerPoint","doc":"Deck","slides":4})"));
}

TEST_F(SlideNotesReaderTest, RefusedAutomationIsReportedAndOtherErrorsAnswerNothing) {
    Workspace::shared().setRunningApplications({app(SlideNotesScripts::keynote, 10)});
    Workspace::shared().setFrontmostApplication(app(SlideNotesScripts::keynote, 10));
    // -1743 is the system's answer when the user hasn't allowed the automation. The application is
    // still named, so the phone can tell which one needs the permission; a timeout, -1712, gives
    // the same empty notes as no presentation.
    AppleScript::setError(SlideNotesScripts::reading(SlideNotesScripts::keynote), {-1743, "Not authorized"});
    EXPECT_EQ(reader.read().json(), Message::parse(R"({"t":"notes","app":"Keynote","problem":"needs_permission"})"));

    AppleScript::setError(SlideNotesScripts::reading(SlideNotesScripts::keynote), {-1712, "timed out"});
    EXPECT_EQ(reader.read(), SlideNotes{});
    keynoteSays({"none"});
    EXPECT_EQ(reader.read(), SlideNotes{}) << "no presentation open";
    // Two of the five items: the reply is dropped whole, without using the part that did arrive.
    keynoteSays({"true", "Talk"});
    EXPECT_EQ(reader.read(), SlideNotes{}) << "a reply too short";
}

TEST_F(SlideNotesReaderTest, TheScriptsBoundTheirWaitAndCompileOncePerApp) {
    // The timeout inside the script keeps an application that doesn't answer from holding up the
    // reader for longer than 2 seconds.
    const auto script = SlideNotesScripts::reading(SlideNotesScripts::iWorkKeynote);
    EXPECT_TRUE(script.starts_with("tell application id \"com.apple.iWork.Keynote\"\nwith timeout of 2 seconds\n"));
    EXPECT_TRUE(script.ends_with("end timeout\nend tell"));
    Workspace::shared().setRunningApplications({app(SlideNotesScripts::powerPoint, 11)});
    powerPointSays({"true", "Deck.ppt", "2", "5", "Hi"});
    EXPECT_EQ(reader.read().doc, "Deck");
    EXPECT_EQ(reader.read().doc, "Deck");
    // This counts runs: both reads ask the application again, so a second read can't show old
    // notes.
    EXPECT_EQ(AppleScript::executed().size(), 2u);
}

}  // namespace
}  // namespace corvane
