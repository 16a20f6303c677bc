// Choosing the target of a catalogue action: the site in the front browser tab, an app of the
// family with a document open where the family needs one, the file manager with a window.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/control/BrowserTab.h"
#include "Platform/Foundation/Files.h"
#include "tests/control/MacApps.h"

namespace corvane::test {
namespace {

namespace CG = platform::CoreGraphics;
using platform::RunningApplication;

// A small catalogue with one case for each rule. One site is a path below another, the browser
// family mixes an app with a site, and slides.any is exempt from the window its family needs. The
// powerpoint entry has no name, which shows in the wording of its error.
const char* const kTargetingCatalogue = R"({
  "families": {
    "slides": {"mac": [
      {"app_id": "com.apple.iWork.Keynote", "key": "keynote", "name": "Keynote"},
      {"app_id": "com.microsoft.Powerpoint", "key": "powerpoint"}
    ]},
    "video": {"mac": [
      {"key": "tube", "site": "tube.example"},
      {"key": "tube_music", "site": "tube.example/music"},
      {"key": "player", "app_id": "com.example.Player"}
    ]},
    "browser": {"mac": [{"app_id": "com.apple.Safari", "key": "safari"}, {"key": "docs", "site": "docs.example"}]},
    "files": {"mac": [{"app_id": "com.apple.finder", "key": "finder"}]}
  },
  "needs_window": {"slides": "presentation"},
  "actions": [
    {"id": "slides.next", "scope": "app:slides", "mac": {"keys": "right"}},
    {"id": "slides.any", "scope": "app:slides", "without_window": true, "mac": {"keys": "right"}},
    {"id": "video.play_pause", "mac": {"variants": {"tube": {"keys": "k"}, "tube_music": {"keys": "space"},
                                                    "default": {"media": "playpause"}}}},
    {"id": "browser.find", "scope": "app:browser", "mac": {"variants": {"docs": {"keys": "cmd+d"}, "safari": {"keys": "cmd+f"}}}},
    {"id": "files.new_window", "scope": "app:files", "when_not_running": "open", "mac": {"keys": "cmd+n"}}
  ]
})";

// The process identifiers tie an app to its accessibility tree, its windows and its automation
// permission, so they must differ. The window lists further down use Finder's 64 directly.
const RunningApplication keynote{"com.apple.iWork.Keynote", "Keynote", 61};
const RunningApplication powerpoint{"com.microsoft.Powerpoint", "PowerPoint", 62};
const RunningApplication safari{"com.apple.Safari", "Safari", 63};
const RunningApplication finder{"com.apple.finder", "Finder", 64};

// The keys pressed since the last call: "keyDown" and the key code, or "media key".
std::vector<std::string> keysPosted() {
    std::vector<std::string> downs;
    for (const auto& line : described(CG::postedEvents())) {
        // rfind with position 0 matches only at the start of the line, so key releases are left
        // out. Media keys come as system events and not as keyDown lines, hence the second check.
        if (line.rfind("keyDown", 0) == 0) downs.push_back(line);
        if (line.rfind("system 8 flags 0xa00", 0) == 0) downs.push_back("media key");
    }
    // Emptying the list here lets a loop compare each round with exactly one key.
    CG::clearPostedEvents();
    return downs;
}

TEST(Targeting, AFamilyThatNeedsAWindowTakesAnAppThatShowsOne) {
    EngineStage mac(kTargetingCatalogue);
    auto& workspace = platform::Workspace::shared();
    // Stages the given apps with their trees, runs the action and returns one string for either
    // outcome: the identifier of the app that was activated, or "code: message".
    auto run = [&](const std::vector<std::pair<RunningApplication, NodeRef>>& apps, const std::string& action) {
        std::vector<RunningApplication> running;
        for (const auto& [app, tree] : apps) {
            running.push_back(app);
            AX::setApplication(app.processIdentifier, tree);
        }
        mac.settle();
        // The activations of the case before must be gone by the time the action runs, because the
        // first entry is read below. Otherwise PowerPoint from the first case would still be the
        // answer for slides.any.
        workspace.resetApplications();
        workspace.setRunningApplications(running);
        auto failure = mac.failureOf(action);
        // The code "none" means the action went through. at(0) throws if nothing was activated, so
        // a run that silently did nothing fails the test.
        return failure.code() == "none" ? workspace.activated().at(0) : failure.code() + ": " + failure.msg().value_or("");
    };
    // A Keynote that has ended, with the same bundle identifier but a process identifier of its
    // own. With 61 its tree would be overwritten by that of the live Keynote.
    auto quit = keynote;
    quit.isTerminated = true;
    quit.processIdentifier = 60;
    // Keynote comes first by its identifier but shows nothing; PowerPoint has a presentation open.
    EXPECT_EQ(run({{keynote, appWithWindows(0)}, {powerpoint, appWithWindows(1)}}, "slides.next"), "com.microsoft.Powerpoint");
    EXPECT_EQ(run({{keynote, appWithWindows(0)}}, "slides.next"),
              "target_not_running: Keynote has no presentation open. Open one first.");
    // The running app is called PowerPoint, but the message takes the name from the catalogue
    // entry, which has none, and falls back to "The app".
    EXPECT_EQ(run({{powerpoint, appWithWindows(0)}}, "slides.next"),
              "target_not_running: The app has no presentation open. Open one first.");
    // The ended process has a window and still doesn't count; the live one without a window
    // decides the result.
    EXPECT_EQ(run({{quit, appWithWindows(1)}, {keynote, appWithWindows(0)}}, "slides.next"),
              "target_not_running: Keynote has no presentation open. Open one first.");
    EXPECT_EQ(run({{keynote, appWithWindows(0)}}, "slides.any"), "com.apple.iWork.Keynote");
    // The helper's string leaves out the detail, so it is checked here, on the apps of the last
    // case: the family's key.
    EXPECT_EQ(mac.failureOf("slides.next").detail(), "slides");

    // Without the permission no window can be looked for: the first app is taken, here the one
    // that came to the front last.
    AX::setProcessTrusted(false);
    // The same apps as in the first case with the opposite result, since the windows can't be
    // compared any more.
    EXPECT_EQ(run({{keynote, appWithWindows(0)}, {powerpoint, appWithWindows(1)}}, "slides.next"), "com.apple.iWork.Keynote");
}

TEST(Targeting, SiteVariantsFollowTheAddressInTheFrontTab) {
    EngineStage mac(kTargetingCatalogue);
    // The key is written as keysPosted() returns it.
    struct Case {
        RunningApplication browser;
        const char* address;
        const char* key;
    };
    const RunningApplication chrome{"com.google.Chrome", "Google Chrome", 65};
    const Case cases[] = {
        {safari, "https://www.tube.example/watch?v=1", "keyDown 40"},           // k
        {chrome, "https://tube.example/music/list", "keyDown 49"},              // space: the longer site
        {safari, "https://nottube.example/", "media key"},                      // the default
    };
    for (const auto& c : cases) {
        browserShowing(c.browser, c.address);
        mac.engine().runAction("video.play_pause", Message::object(), false);
        EXPECT_EQ(keysPosted(), std::vector<std::string>{c.key}) << c.address;
    }
    // Once, for the second address alone; the first must not have been taken for the music site.
    EXPECT_EQ(mac.log.count("action video.play_pause (tube_music)"), 1u);

    // An action of an app family takes a site of that family before its app.
    browserShowing(safari, "https://docs.example/page");
    // Safari in front fits the safari variant too, so the log line shows which of the two was
    // chosen.
    mac.engine().runAction("browser.find", Message::object(), false);
    EXPECT_EQ(mac.log.lines().back(), "action browser.find (docs)");
    // The browser is already in front, so nothing has to be activated.
    EXPECT_TRUE(platform::Workspace::shared().activated().empty());

    // An action without site variants never asks the browser.
    auto sent = AE::sentEvents().size();
    platform::Workspace::shared().setInstalledApplications({});
    mac.failureOf("files.new_window");
    EXPECT_EQ(AE::sentEvents().size(), sent);
}

// Until the user answers, the address is unknown and the run fails with a code of its own; after
// consent the same action finds the site.
TEST(Targeting, WhileMacOSAsksForConsentTheRunWaitsForTheUser) {
    EngineStage mac(kTargetingCatalogue);
    browserShowing(safari, "https://tube.example/");
    AE::setAutomationPermission(safari.processIdentifier, AE::errAEEventWouldRequireUserConsent);
    auto failure = mac.failureOf("video.play_pause");
    EXPECT_EQ(failure.code(), "approval_on_screen");
    // The code stands alone, without detail or message.
    EXPECT_EQ(failure.detail(), std::nullopt);
    EXPECT_EQ(failure.msg(), std::nullopt);
    // The action has a default variant, but it must not be used while the question is open: the
    // site may turn out to have its own key.
    EXPECT_TRUE(keysPosted().empty());
    ASSERT_TRUE(AE::waitForConsentDialog(std::chrono::seconds(5)));
    AE::answerConsentDialog(safari.processIdentifier, true);
    // The answer is taken in asynchronously. The log line marks the point from which the next run
    // can read the address; running sooner could meet the old state.
    ASSERT_TRUE(mac.log.waitFor("allowed to read com.apple.Safari's tab address"));
    mac.engine().runAction("video.play_pause", Message::object(), false);
    EXPECT_EQ(keysPosted(), std::vector<std::string>{"keyDown 40"});
}

TEST(Targeting, TheFileManagerIsGivenAWindowWhenItShowsNone) {
    EngineStage mac(kTargetingCatalogue);
    auto& workspace = platform::Workspace::shared();
    workspace.setRunningApplications({finder});
    // Its desktop and a window of another level don't count.
    CG::setWindowList({{1, "Finder", 64, -2147483603, true, true}, {2, "Finder", 64, 3}});
    mac.engine().runAction("files.new_window", Message::object(), false);
    EXPECT_EQ(workspace.opened(), std::vector<std::string>{"reveal " + platform::homeDirectory()});
    // The second pause, of 0.3 s, goes with opening the window: it is missing below, where Finder
    // already has one.
    EXPECT_EQ(mac.pauses, (std::vector<Duration>{seconds(0.25), seconds(0.3)}));

    // Both records are emptied, so that the second half sees its own opens and pauses only.
    workspace.clearOpened();
    mac.pauses.clear();
    CG::setWindowList({{3, "Finder", 64, 0}});
    mac.engine().runAction("files.new_window", Message::object(), false);
    EXPECT_TRUE(workspace.opened().empty());
    EXPECT_EQ(mac.pauses, std::vector<Duration>{seconds(0.25)});
}

// The order of the list passed in decides, not the order of installation: Gone is skipped as not
// installed, and New comes before Old although Old is installed first.
TEST(Targeting, OpenBundleOpensTheFirstInstalledApp) {
    EngineStage mac(kTargetingCatalogue);
    auto& workspace = platform::Workspace::shared();
    workspace.setInstalledApplications({{"com.example.Old", "Old", "/Applications/Old.app"},
                                        {"com.example.New", "New", "/Applications/New.app"}});
    mac.engine().openBundle({"com.example.Gone", "com.example.New", "com.example.Old"});
    EXPECT_EQ(workspace.opened(), std::vector<std::string>{"/Applications/New.app"});
    try {
        mac.engine().openBundle({"com.example.Gone"});
        // Reached only if openBundle returned normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "opened an app that isn't installed";
    } catch (const RunFailure& failure) {
        EXPECT_EQ(failure.code(), "failed");
        EXPECT_EQ(failure.msg(), "App not found");
    }
}

}  // namespace
}  // namespace corvane::test
