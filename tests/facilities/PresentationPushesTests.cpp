// "notes" and "now_playing" seen by a paired phone over a real session: the notes follow the
// slide of the presentation app, with the permission case and the lock, and now playing comes
// from Music when no helper is beside the program.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "CorvaneConsoleMac/facilities/SlideNotesReader.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

using platform::AppleEventDescriptor;
using platform::AppleScript;

// Only the texts are set, and their order is what gives them meaning to the reader of the script's
// answer.
AppleEventDescriptor itemsOf(std::vector<std::string> texts) {
    AppleEventDescriptor list;
    for (auto& text : texts) list.items.push_back({text, {}, {}});
    return list;
}

// These three are shared by the whole process. The lock is among them because a Mac left locked
// would hold back the notes of the next test.
void resetPresentationMac() {
    AppleScript::reset();
    platform::Workspace::shared().resetApplications();
    platform::CoreGraphics::setScreenLocked(false);
}

class PresentationPushes : public ::testing::Test {
protected:
    // The server and the phone are made by their initialisers before this body runs, so they start
    // on the state the test before left, and the reset follows.
    PresentationPushes() { resetPresentationMac(); }
    ~PresentationPushes() override {
        // The phone leaves first, then the server it is connected to. The shared state is reset
        // last, when no running server can still read it.
        phone.reset();
        macHolder.reset();
        resetPresentationMac();
    }

    // The items are whether the show is playing, the document, the slide, the number of slides and
    // the notes. The phone gets "Talk.key" as "Talk".
    void keynoteShows(const std::string& slide, const std::string& notes) {
        AppleScript::setResult(SlideNotesScripts::reading(SlideNotesScripts::keynote),
                               itemsOf({"true", "Talk.key", slide, "9", notes}));
    }
    void sub(std::vector<std::string> topics) { phone->send({{"t", "sub"}, {"topics", topics}}); }
    // What the phone got by the time it has the answer to a ping sent now, "state" aside.
    std::vector<Message> pushes() {
        // A new id for each call, so that the answer to an earlier ping cannot end this one's
        // wait.
        const std::int64_t id = ++pings;
        phone->send({{"t", "ping"}, {"id", id}});
        std::vector<Message> got;
        for (;;) {
            auto msg = phone->receive();
            // A wait that runs dry fails the test, instead of passing for a phone that got no
            // pushes.
            if (!msg) throw PhoneError("no pong");
            if ((*msg)["t"] == "pong" && (*msg)["id"] == id) return got;
            if ((*msg)["t"] != "state") got.push_back(*msg);
        }
    }
    // Moves the Mac's time first, so that checks due within it have happened before the ping goes
    // out.
    std::vector<Message> pushesOver(double seconds) {
        macHolder->advance(seconds);
        return pushes();
    }
    // The state is set before the notification is posted, so whoever reads it on hearing the news
    // finds the new value. Waiting for the phone's "state" makes sure the server has taken the
    // change in before the test goes on.
    void lock(bool locked) {
        platform::CoreGraphics::setScreenLocked(locked);
        platform::DistributedNotificationCenter::defaultCenter().post(locked ? "com.apple.screenIsLocked"
                                                                             : "com.apple.screenIsUnlocked");
        EXPECT_EQ(phone->waitFor("state")["locked"], locked);
    }

    // Order matters here: the phone is paired through `macHolder`, which must therefore exist
    // first.
    std::int64_t pings = 0;
    std::unique_ptr<ServerHarness> macHolder = std::make_unique<ServerHarness>();
    std::unique_ptr<PhoneClient> phone = macHolder->pairedPhone("Pixel");
};

TEST_F(PresentationPushes, NotesFollowTheSlideAreHeldWhileLockedAndSayWhenAutomationIsRefused) {
    platform::Workspace::shared().setRunningApplications({{std::string(SlideNotesScripts::keynote), "Keynote", 300}});
    keynoteShows("3", "Say hello");
    sub({"notes"});
    EXPECT_EQ(phone->waitFor("notes"), Message::parse(R"({"t":"notes","app":"Keynote","doc":"Talk","slide":3,
        "slides":9,"playing":true,"text":"Say hello"})"));
    EXPECT_TRUE(pushesOver(2).empty()) << "unchanged notes are not sent again";

    keynoteShows("4", "Show the chart");
    auto next = pushesOver(1);
    // Exactly one push for the change, although a whole second of checks has passed.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["slide"], 4);
    EXPECT_EQ(next[0]["text"], "Show the chart");

    lock(true);
    // The slide changes during the lock, so there is something new that could wrongly be sent.
    keynoteShows("5", "Thank you");
    EXPECT_TRUE(pushesOver(2).empty()) << "held while the Mac is locked";
    lock(false);
    auto afterUnlock = pushesOver(1);
    // The notes held back are not lost: the current slide arrives once after the unlock.
    ASSERT_EQ(afterUnlock.size(), 1u);
    EXPECT_EQ(afterUnlock[0]["slide"], 5);

    // From here each reading fails. The whole message is compared, which also shows that no
    // document, slide or text is sent along with the problem.
    AppleScript::setError(SlideNotesScripts::reading(SlideNotesScripts::keynote), {-1743, "Not authorized"});
    EXPECT_EQ(pushesOver(1),
              std::vector<Message>{Message::parse(R"({"t":"notes","app":"Keynote","problem":"needs_permission"})")});
}

TEST_F(PresentationPushes, NowPlayingWithoutAHelperComesFromMusicOncePerChangeAndASeekRunsItsScript) {
    platform::Workspace::shared().setRunningApplications({{std::string(NowPlayingWatcher::music), "Music", 600}});
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::music),
                           itemsOf({"playing", "Song", "Artist", "Album", "200", "10"}));
    sub({"now_playing"});
    Message first = phone->waitFor("now_playing");
    EXPECT_EQ(first["title"], "Song");
    EXPECT_EQ(first["app"], "Music");
    EXPECT_EQ(first["limited"], true) << "no helper beside the test program";
    sub({"now_playing", "notes"});
    // The added topic may bring notes of its own, so only "now_playing" is ruled out rather than
    // every push.
    for (const auto& msg : pushesOver(0.5)) EXPECT_NE(msg["t"], "now_playing") << "a second sub sends nothing new";

    phone->send({{"t", "run"}, {"id", 3}, {"steps", {{{"action", "media.seek_to"}, {"params", {{"seconds", 90}}}}}}});
    EXPECT_EQ(phone->waitFor("ok")["id"], 3);
    auto executed = AppleScript::executed();
    // Searched for in the whole list, since reading scripts may have run after the seek.
    EXPECT_NE(std::find(executed.begin(), executed.end(), NowPlayingScripts::seek(NowPlayingWatcher::music, 90)),
              executed.end());

    // Only the state differs from the first answer, so a change from playing to paused is enough
    // for a new push.
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::music),
                           itemsOf({"paused", "Song", "Artist", "Album", "200", "10"}));
    auto paused = pushesOver(1);
    // More than one push may have come in that second; the last one holds the current state.
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.back()["playing"], false);
}

// Stands outside the fixture, whose server is always made without dry run.
TEST(PresentationPushesDryRun, ShowTheSampleNotes) {
    resetPresentationMac();
    HarnessOptions options;
    options.dryRun = true;
    ServerHarness mac(options);
    auto phone = mac.pairedPhone("Pixel");
    phone->send({{"t", "sub"}, {"topics", {"notes"}}});
    // No presentation app is running after the reset, so these notes can only be the built-in
    // sample.
    EXPECT_EQ(phone->waitFor("notes"), Message::parse(R"({"t":"notes","app":"Keynote","doc":"Test deck","slide":2,
        "slides":5,"playing":true,"text":"Test notes.\nSecond line."})"));
}

}  // namespace
}  // namespace corvane::test
