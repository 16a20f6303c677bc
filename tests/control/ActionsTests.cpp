// The action engine: its steps, catalogue actions with their variants and targets, and the way
// each fails, checked on the events the simulated Mac saw and what the workspace was asked.
#include "CorvaneConsoleMac/control/Actions.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Security/Keychain.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/AppBundles.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"
#include "tests/support/LogRecorder.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
using std::chrono::milliseconds;
using test::described;

// One small action for each path through the engine, so a test can name the path it wants. The odd
// entries are deliberate: the family "empty" holds text where a list belongs, "tube" has a site
// but no app_id, "t.bad_menu" gives its menu as a string instead of a list, and "t.twice" appears
// two times with different keys. Tests compare exact key codes, so changing a key here means
// changing the expected events too.
const char* const kCatalogue = R"({
  "catalogue_version": "2.3.4",
  "families": {
    "browser": {"mac": [
      {"app_id": "com.apple.Safari", "key": "safari", "name": "Safari"},
      {"app_id": "com.google.Chrome", "key": "chrome", "name": "Chrome"},
      {"key": "tube", "site": "tube.example"}
    ]},
    "music": {"mac": [{"app_id": "com.example.Music", "key": "music"}]},
    "empty": {"mac": "not a list"}
  },
  "actions": [
    {"id": "t.keys", "mac": {"keys": "cmd+a"}},
    {"id": "t.both", "mac": {"keys": "cmd+b", "native": "system.nothing"}},
    {"id": "t.media", "mac": {"media": "playpause"}},
    {"id": "t.bad_media", "mac": {"media": "nosuch"}},
    {"id": "t.no_mac"},
    {"id": "t.unsupported", "mac": {"unsupported": "Not on a Mac."}},
    {"id": "t.hold", "confirm": "hold", "mac": {"keys": "cmd+h"}},
    {"id": "t.bad_menu", "mac": {"menu": "Edit"}},
    {"id": "t.menu", "mac": {"menu": ["Edit", ["Select All", "Tout"]]}},
    {"id": "t.native", "mac": {"native": "system.nothing"}},
    {"id": "t.variants", "mac": {"variants": {"safari": {"keys": "cmd+s"}, "": {"keys": "cmd+e"}}}},
    {"id": "t.no_default", "mac": {"variants": {"safari": {"keys": "cmd+s"}}}},
    {"id": "t.browser", "scope": "app:browser", "mac": {"variants": {"safari": {"keys": "cmd+1"}, "chrome": {"keys": "cmd+2"}}}},
    {"id": "t.music_open", "scope": "app:music", "when_not_running": "open", "mac": {"keys": "cmd+m"}},
    {"id": "t.empty_family", "scope": "app:empty", "when_not_running": "open", "mac": {"keys": "cmd+m"}},
    {"id": "stream.keys", "via_app": {"obs": "keys"}, "mac": {"keys": "cmd+k"}},
    {"id": "stream.app_only", "via_app": {"obs": "StartStream"}},
    {"id": "t.twice", "mac": {"keys": "cmd+1"}},
    {"id": "t.twice", "mac": {"keys": "cmd+2"}}
  ]
})";

// Events, workspace, permission and scripts are simulated as process-wide state, so what one test
// leaves behind would show up in the next. The fixture resets that state on the way in and again
// on the way out.
class ActionsTest : public ::testing::Test, protected test::LogRecorder {
protected:
    // Members are built in the order they are declared, not the order written here: store needs
    // folder, keychain and clock to exist already, so those three must stay above it in the class.
    // Fixing the pointer at (100, 100) gives clicks a known position to compare.
    ActionsTest() : keychain(folder.path() + "/keychain"), store(folder.path() + "/data", "test", {}, keychain, clock) {
        test::resetStage();
        platform::Workspace::shared().resetApplications();
        platform::Accessibility::setProcessTrusted(true);
        platform::AppleScript::reset();
        CG::setPointerLocation({100, 100});
    }
    // The engine has to go first. Its pause callback writes to pauses, which is declared after
    // engine and would therefore be destroyed before it if this were left to the members' own
    // order.
    ~ActionsTest() override {
        engine.reset();
        platform::Workspace::shared().resetApplications();
        test::resetStage();
    }

    // Builds the engine under test; a test must call this before failureOf, which uses engine
    // without checking it. The store belongs to the fixture and outlives a rebuild, so commands
    // may be added before or after this call.
    Actions& make(bool dryRun = false, const char* catalogue = kCatalogue) {
        // The old engine was given a reference to the old Input, so it is dropped before the next
        // line replaces that Input.
        engine.reset();
        input = std::make_unique<Input>(dryRun, logger(), clock);
        Actions::Services services;
        services.clock = &clock;
        // Points the engine's app folder into the temp folder, so a test decides which bundles are
        // there by writing them, whatever the machine running the tests has installed.
        services.appFolders = {{folder.path() + "/Applications", 3}};
        // The engine is handed a pause function that notes the length and returns at once. Tests
        // can then check a five second wait without sitting through it, and the order of pauses is
        // kept as well.
        engine = std::make_unique<Actions>(Catalogue::parse(catalogue), *input, store, dryRun, logger(),
                                           [this](Duration d) { pauses.push_back(d); }, std::move(services));
        return *engine;
    }
    // Everything posted since the last clear, not since the last call, so a test that runs twice
    // clears the events in between.
    static std::vector<std::string> posted() { return described(CG::postedEvents()); }
    // The failure of running these steps.
    RunFailure failureOf(const std::vector<Message>& steps, bool confirmed = false) {
        // Only RunFailure is caught; any other exception travels on and fails the test by itself.
        // The delay of 0 keeps gaps between steps out of pauses.
        try {
            engine->run(steps, confirmed, 0);
        } catch (const RunFailure& failure) {
            return failure;
        }
        // ADD_FAILURE marks the test as failed but lets it go on, so a RunFailure with the code
        // "none" is returned to give the caller something to compare.
        ADD_FAILURE() << "no failure for " << Message(steps).dump();
        return RunFailure("none");
    }

    // Declared first and so destroyed last, after the engine and the store. Work queued for the
    // main thread is finished by calling drain on it.
    test::MainQueueThread mainThread;
    ManualClock clock;
    test::TempFolder folder;
    platform::FileKeychain keychain;
    Store store;
    std::unique_ptr<Input> input;
    std::unique_ptr<Actions> engine;
    std::vector<Duration> pauses;
    std::mutex mutex;
};

TEST_F(ActionsTest, StepsRunInOrderWithTheDelayBetweenThemAndClampedWaits) {
    auto& actions = make();
    // Waits and gaps go through the same pause function, so they land in one list in running
    // order: gap 80, gap 80, the wait of 9000 as 5000, gap 80. A click with n = 2 is two down and
    // up pairs whose click counts rise from 1 to 2.
    actions.run({{{"keys", "cmd+a"}}, {{"click", "left"}, {"n", 2}}, {{"wait", 9000}}, {{"wait", -3}}}, false, 80);
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 0 cmd", "keyUp 0 cmd", "leftMouseDown (100,100) 1",
                                                  "leftMouseUp (100,100) 1", "leftMouseDown (100,100) 2",
                                                  "leftMouseUp (100,100) 2"}));
    // Three pauses between four steps, the long wait cut to 5 s, the negative one not slept.
    EXPECT_EQ(pauses, (std::vector<Duration>{milliseconds(80), milliseconds(80), milliseconds(5000), milliseconds(80)}));

    pauses.clear();
    CG::clearPostedEvents();
    // With a delay of 0 no gaps are recorded, which leaves just the wait. In the last step
    // "action" holds a number, so it is passed over and the "wait" beside it is carried out. Text
    // goes out as one key pair for the whole string, not one for each letter.
    actions.run({{{"text", "hi"}}, {{"click", "right"}}, {{"action", 5}, {"wait", 100}}}, false, 0);
    EXPECT_EQ(pauses, std::vector<Duration>{milliseconds(100)});
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 0 text", "keyUp 0 text", "rightMouseDown (100,100) 1",
                                                  "rightMouseUp (100,100) 1"}));
}

TEST_F(ActionsTest, EachFailureCarriesItsCodeDetailAndMessage) {
    make();
    // Puts a real command in the store, so the unknown identifier in the table is refused by a
    // lookup that had something to find.
    store.addCommand("Docs", "link", "https://example.com/docs");
    // An empty detail or msg is an expectation too: the optionals are compared whole, so a failure
    // that carries an unexpected text doesn't pass.
    struct Case {
        Message step;
        std::string code;
        std::optional<std::string> detail;
        std::optional<std::string> msg;
    };
    // The rows depend on the bare stage: no app runs, none is in front and nothing is confirmed.
    // That is why "t.hold" asks for confirmation, and why "t.no_default", which has a safari
    // variant but none for no target, finds no target. "t.empty_family" says to open an app, yet
    // its family has no entry to open. An app_name replaces the identifier in both detail and
    // message. The long path has 1025 characters and is refused for its form, before the file is
    // looked for.
    const std::vector<Case> cases = {
        {{{"wait", "100"}}, "bad_request", {}, "Unknown step"},
        {Message::object(), "bad_request", {}, "Unknown step"},
        {{{"action", "no.such"}}, "unknown_action", "no.such", {}},
        {{{"keys", "cmd+nosuch"}}, "bad_request", {}, "Unknown key in cmd+nosuch"},
        {{{"open_url", "file:///etc/passwd"}}, "bad_request", {}, "Only http, https and mailto links"},
        {{{"open_url", "javascript:alert(1)"}}, "bad_request", {}, "Only http, https and mailto links"},
        {{{"open_url", "example.com"}}, "bad_request", {}, "Only http, https and mailto links"},
        {{{"open_app", "com.no.such"}}, "app_not_installed", "com.no.such", "That app isn't installed on this Mac"},
        {{{"open_app", "com.no.such"}, {"app_name", "Pages"}}, "app_not_installed", "Pages",
         "Pages isn't installed on this Mac"},
        {{{"cmd", "c_aaaaaaaa"}}, "not_approved", {}, {}},
        {{{"action", "t.hold"}}, "needs_confirmation", {}, {}},
        {{{"action", "t.no_mac"}}, "failed", {}, "No implementation"},
        {{{"action", "t.bad_media"}}, "failed", {}, "No implementation"},
        {{{"action", "t.unsupported"}}, "not_supported", {}, "Not on a Mac."},
        {{{"action", "t.bad_menu"}}, "failed", {}, "This button's menu command can't be read"},
        {{{"action", "t.no_default"}}, "target_not_running", {}, {}},
        {{{"action", "t.native"}}, "failed", {}, "Not built yet in this test version"},
        {{{"action", "t.browser"}}, "target_not_running", "browser", {}},
        {{{"action", "t.empty_family"}}, "target_not_running", "empty", {}},
        {{{"action", "stream.app_only"}}, "not_connected", {}, "Open OBS or Streamlabs on this Mac first."},
        {{{"open_folder", "Desktop"}}, "bad_request", {}, "Folder must be an absolute local path"},
        {{{"open_folder", "/tmp/../etc"}}, "bad_request", {}, "Folder must be an absolute local path"},
        {{{"open_folder", "/no/such/folder"}}, "bad_request", {}, "Only ordinary local folders"},
        {{{"open_file", "/tmp/"}}, "bad_request", {}, "File must be an absolute local path"},
        {{{"open_file", "/" + std::string(1024, 'a')}}, "bad_request", {}, "File must be an absolute local path"},
        {{{"open_file", "/no/such/file"}}, "not_found", {}, "There's no file at that path on this Mac"},
        {{{"open_file", folder.path()}}, "bad_request", {}, "That's a folder: use Open a folder"},
    };
    for (const auto& c : cases) {
        // Adds the step's own text to a failed check, since all rows share the same lines.
        SCOPED_TRACE(c.step.dump());
        auto failure = failureOf({c.step});
        EXPECT_EQ(failure.code(), c.code);
        EXPECT_EQ(failure.detail(), c.detail);
        EXPECT_EQ(failure.msg(), c.msg);
    }
    // Checked once after the loop, so it covers all the rows together: a refused step must leave
    // no key press and open nothing.
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(platform::Workspace::shared().opened().empty());
}

TEST_F(ActionsTest, AFailingStepEndsTheRunAndTheStepsBeforeItStayDone) {
    make();
    // The bad key name sits in the middle on purpose. The first step has already been typed when
    // it is found, which shows that steps are read as they are reached and not checked in advance.
    auto failure = failureOf({{{"keys", "cmd+a"}}, {{"keys", "nosuch"}}, {{"keys", "cmd+b"}}});
    EXPECT_EQ(failure.code(), "bad_request");
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 0 cmd", "keyUp 0 cmd"}));
}

TEST_F(ActionsTest, CatalogueActionsPerformTheirMacStep) {
    auto& actions = make();
    actions.run({{{"action", "t.keys"}}, {{"action", "t.both"}}, {{"action", "t.media"}}, {{"action", "t.twice"}}}, false, 0);
    auto events = posted();
    // Four actions with two events each, so action number i, counted from 0, starts at index 2i.
    // ASSERT stops the test here if the count is off, before the lines below index past the end.
    ASSERT_EQ(events.size(), 8u);
    // Keys win over a native in the same step; the later of two actions with one id runs.
    EXPECT_EQ(events[2], "keyDown 11 cmd");
    // rfind with position 0 is a test for a prefix; the rest of the media event's description is
    // left open.
    EXPECT_EQ(events[4].rfind("system 8", 0), 0u);
    // 19 is the Mac key code of the digit 2, the key in the second "t.twice" entry; the first
    // would have given 18.
    EXPECT_EQ(events[6], "keyDown 19 cmd");
    auto log = logged();
    EXPECT_NE(std::find(log.begin(), log.end(), "action t.keys"), log.end());

    CG::clearPostedEvents();
    // The last argument is the confirmation. The same action with false fails with
    // needs_confirmation, so this shows that the flag alone lets it through.
    actions.runAction("t.hold", Message::object(), true);
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 4 cmd", "keyUp 4 cmd"}));
}

TEST_F(ActionsTest, VariantsFollowTheAppInFront) {
    auto& actions = make();
    // Nothing in front: the variant keyed "" stands for no target at all.
    actions.runAction("t.variants", Message::object(), false);
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 14 cmd", "keyUp 14 cmd"}));

    CG::clearPostedEvents();
    // Changing the app in front needs no new engine, because the front app is looked up when the
    // action runs. Its identifier leads through the browser family to the key "safari", which
    // picks the variant with cmd+s, key code 1.
    platform::Workspace::shared().setFrontmostApplication(platform::RunningApplication{"com.apple.Safari", "Safari"});
    actions.runAction("t.variants", Message::object(), false);
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 1 cmd", "keyUp 1 cmd"}));
    EXPECT_EQ(logged().back(), "action t.variants (safari)");
}

TEST_F(ActionsTest, AppScopedActionsBringTheFamilysAppToTheFront) {
    auto& workspace = platform::Workspace::shared();
    // Chrome is listed first so that the result can't come from the order of this list:
    // "com.apple.Safari" sorts before "com.google.Chrome".
    workspace.setRunningApplications({{"com.google.Chrome", "Chrome"}, {"com.apple.Safari", "Safari"}});
    auto& actions = make();
    // Neither came to the front while the engine watched: the smaller identifier wins.
    actions.runAction("t.browser", Message::object(), false);
    EXPECT_EQ(workspace.activated(), std::vector<std::string>{"com.apple.Safari"});
    // After bringing an app forward the engine waits a quarter of a second, giving it time to take
    // the keys that follow.
    EXPECT_EQ(pauses, std::vector<Duration>{seconds(0.25)});
    EXPECT_EQ(logged().back(), "action t.browser (safari)");

    // The app that came to the front last wins.
    workspace.postDidActivateApplication(platform::RunningApplication{"com.google.Chrome", "Chrome"});
    // The notice of the activation is handled on the main thread, so it must be drained before the
    // next action. Otherwise the engine might still choose by identifier and pick Safari again.
    mainThread.drain();
    actions.runAction("t.browser", Message::object(), false);
    EXPECT_EQ(workspace.activated().back(), "com.google.Chrome");
    EXPECT_EQ(logged().back(), "action t.browser (chrome)");
    EXPECT_EQ(actions.recentApps().front(), "com.google.Chrome");

    // No app of the family runs: the first entry is opened, when the action says so.
    workspace.setInstalledApplications({{"com.example.Music", "Music", "/Applications/Music.app"}});
    pauses.clear();
    actions.runAction("t.music_open", Message::object(), false);
    EXPECT_EQ(workspace.opened(), std::vector<std::string>{"/Applications/Music.app"});
    // An app that has to be opened gets a longer pause than the 0.25 s for one already running.
    // The keys are typed after it, in the same run.
    EXPECT_EQ(pauses, std::vector<Duration>{seconds(0.8)});
    EXPECT_EQ(posted().back(), "keyUp 46 cmd");
}

TEST_F(ActionsTest, LinksAppsFoldersFilesAndCommandsGoToTheWorkspace) {
    auto& workspace = platform::Workspace::shared();
    // The app is set up in two places for two lookups. The bundle on disk is what the name "pages"
    // can be matched with, ignoring case, and the workspace's list supplies the path that is
    // opened, which is why the result lies in /Applications and not in the temp folder.
    workspace.setInstalledApplications({{"com.example.Pages", "Pages", "/Applications/Pages.app"}});
    test::writeApp(folder.path() + "/Applications", "Pages", "com.example.Pages");
    auto docs = store.addCommand("Docs", "link", "https://example.com/docs");
    auto script = store.addCommand("Hello", "script", "say \"hi\"");
    std::filesystem::create_directories(folder.path() + "/plain");
    // A directory named like an app bundle counts as a file: open_file accepts it, and open_folder
    // refuses it further down.
    std::filesystem::create_directories(folder.path() + "/Tool.app");
    std::ofstream(folder.path() + "/note.txt") << "x";
    auto& actions = make();

    actions.run({{{"open_url", "HTTPS://example.com/secret?q=1"}},
                 {{"open_app", "com.other.Pages"}, {"app_name", "pages"}},
                 {{"open_folder", "downloads"}},
                 {{"open_folder", folder.path() + "/plain"}},
                 {{"open_file", folder.path() + "/note.txt"}},
                 {{"open_file", folder.path() + "/Tool.app"}},
                 {{"cmd", docs.cmd}}},
                false, 0);
    // Paths are compared in canonical form because the engine opens the resolved path, and a temp
    // folder on a Mac is often reached through a symbolic link. The link keeps its capital HTTPS
    // when opened, while the log shows the scheme in lower case.
    EXPECT_EQ(workspace.opened(),
              (std::vector<std::string>{"HTTPS://example.com/secret?q=1", "/Applications/Pages.app",
                                        "reveal " + platform::homeDirectory() + "/Downloads",
                                        "reveal " + std::filesystem::canonical(folder.path() + "/plain").string(),
                                        std::filesystem::canonical(folder.path() + "/note.txt").string(),
                                        std::filesystem::canonical(folder.path() + "/Tool.app").string(),
                                        "https://example.com/docs"}));
    // The address of a link never reaches the log.
    EXPECT_EQ(logged(), (std::vector<std::string>{"open url (https)", "open app com.example.Pages (by name, for com.other.Pages)",
                                                  "open folder", "open folder", "open file", "open file", "command Docs"}));
    EXPECT_EQ(failureOf({{{"open_folder", folder.path() + "/Tool.app"}}}).msg(), "Only ordinary local folders");
    // An approved script runs as the user saw it; its error reaches the phone without its text.
    EXPECT_EQ(platform::AppleScript::executed(), std::vector<std::string>{});
    actions.run({{{"cmd", script.cmd}}}, false, 0);
    EXPECT_EQ(platform::AppleScript::executed(), std::vector<std::string>{"say \"hi\""});
    // The error text stands for something private. The checks below want a fixed sentence as the
    // message, so no part of the script's own error is passed on.
    platform::AppleScript::setError("say \"hi\"", {-1728, "Can't get the private thing"});
    auto failure = failureOf({{{"cmd", script.cmd}}});
    EXPECT_EQ(failure.code(), "failed");
    EXPECT_EQ(failure.msg(), "The script reported an error");
    // One that doesn't compile does nothing at all.
    platform::AppleScript::setUncompilable("say \"hi\"", {-2741, "Expected end of line"});
    actions.run({{{"cmd", script.cmd}}}, false, 0);
    // The two entries are the run that worked and the run that reported an error. The script that
    // can't be compiled adds none, and its run returns without a failure.
    EXPECT_EQ(platform::AppleScript::executed().size(), 2u);
}

TEST_F(ActionsTest, DryRunOnlyLogs) {
    auto docs = store.addCommand("Docs", "link", "https://example.com/docs");
    platform::Workspace::shared().setRunningApplications({{"com.apple.Safari", "Safari"}});
    // With the permission off, a real run of "t.menu" would end in needs_permission. Here it must
    // pass, since a dry run touches no menus.
    platform::Accessibility::setProcessTrusted(false);
    auto& actions = make(true);
    actions.run({{{"keys", "cmd+a"}},
                 {{"open_url", "https://example.com"}},
                 {{"cmd", docs.cmd}},
                 {{"action", "t.menu"}},
                 {{"action", "t.browser"}}},
                false, 0);
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(platform::Workspace::shared().opened().empty());
    EXPECT_TRUE(platform::Workspace::shared().activated().empty());
    // Even the pause after bringing Safari forward is left out, as nothing was brought forward.
    EXPECT_TRUE(pauses.empty());
    // A catalogue action logs itself first and then the step it leads to, so "t.menu" and
    // "t.browser" give two lines each. Where a menu item has several titles, the log shows the
    // first one.
    EXPECT_EQ(logged(), (std::vector<std::string>{"key cmd+a", "open url (https)", "command Docs", "action t.menu",
                                                  "menu Edit \xE2\x80\xBA Select All", "action t.browser (safari)",
                                                  "key cmd+1"}));
    // An unknown command is still refused.
    EXPECT_EQ(failureOf({{{"cmd", "c_unknown1"}}}).code(), "not_approved");
}

TEST_F(ActionsTest, MenuCommandsNeedTheAccessibilityPermission) {
    auto& actions = make();
    // Set after the engine is built, so the permission has to be read at each run and not
    // remembered from the start.
    platform::Accessibility::setProcessTrusted(false);
    auto failure = failureOf({{{"action", "t.menu"}}});
    EXPECT_EQ(failure.code(), "needs_permission");
    EXPECT_EQ(failure.detail(), "accessibility");
    platform::Accessibility::setProcessTrusted(true);
    // The three expectations follow the order of the checks: permission, then an app in front,
    // then its menus. Each one clears the obstacle before it to reach the next.
    EXPECT_EQ(failureOf({{{"action", "t.menu"}}}).msg(), "No app in front");
    platform::Workspace::shared().setFrontmostApplication(platform::RunningApplication{"com.apple.TextEdit", std::nullopt});
    EXPECT_EQ(failureOf({{{"action", "t.menu"}}}).msg(), "The app's menus can't be reached");
    (void)actions;
}

TEST_F(ActionsTest, StreamingActionsWithKeysAreTypedButNotWhileLocked) {
    auto& actions = make();
    // No streaming app is connected, yet this works because via_app says "keys" and the action has
    // keys for the Mac. "stream.app_only", which names a request instead, fails with
    // not_connected.
    actions.runAction("stream.keys", Message::object(), false);
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 40 cmd", "keyUp 40 cmd"}));
    // The lock is asked about when an action runs, so replacing the function on a live engine
    // takes effect at the next one.
    actions.isLocked = [] { return true; };
    EXPECT_EQ(failureOf({{{"action", "stream.keys"}}}).code(), "locked");
}

TEST_F(ActionsTest, UnsupportedListsActionsNamingNativesThatAreNotBuilt) {
    auto& actions = make(false, R"({"families": {}, "actions": [
        {"id": "b.deep", "mac": {"variants": {"x": {"keys": "a"}, "default": {"native": "media.set_loudness"}}}},
        {"id": "a.plain", "mac": {"native": "power.hibernate"}},
        {"id": "c.keys", "mac": {"keys": "a"}},
        {"id": "d.built", "mac": {"variants": {"x": {"native": "power.sleep"}, "default": {"native": "media.set_volume"}}}},
        {"id": "e.none"}
    ]})");
    // The result is sorted by id, not kept in catalogue order, where "b.deep" comes first. One
    // unbuilt native in any variant is enough to list an action, even if another variant has keys.
    // "d.built" names two natives and stays out because both are built.
    EXPECT_EQ(actions.unsupported(), (std::vector<std::string>{"a.plain", "b.deep"}));
    // This catalogue gives no version, so the default is reported.
    EXPECT_EQ(actions.catalogueVersion(), "0.0.0");
    // Variants may hold variants: the search goes through "a" and then "b" before it finds "x".
    EXPECT_EQ(Actions::nativesIn({{"variants", {{"a", {{"variants", {{"b", {{"native", "x"}}}}}}}}}}),
              std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace corvane
