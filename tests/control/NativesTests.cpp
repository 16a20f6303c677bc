// Native actions on the simulated Mac: which ids are built, how parameters are checked, and what
// each one does to the scripts, programs, facilities, events and elements the stand-ins record.
#include <filesystem>

#include "Platform/AppKit/Screen.h"
#include "Platform/CoreGraphics/Displays.h"
#include "Platform/IOKit/AVService.h"
#include "tests/control/EngineFixture.h"

namespace corvane {
namespace {

using test::EngineTest;
namespace AX = platform::Accessibility;
using platform::Launcher;

using NativesTest = EngineTest;

// Pins three ways a native can stand. The table holds exactly 70 built natives. An id outside it
// fails before any "native" line is logged. A streaming native is found and logged, then fails
// with the shorter message "Not built yet". The log therefore shows how far each run got.
TEST_F(NativesTest, OnlyTheTableIsBuiltAndTheStreamingNativesHaveNoEffectHere) {
    make();
    EXPECT_EQ(Actions::builtNatives().size(), 70u);
    Actions::Services none;
    // This engine shares the fixture's input, store and logger but has its own one-action
    // catalogue, no services and a wait that does nothing. The test can then reach the refusal for
    // an unlisted native without any facility behind it.
    Actions bare(Catalogue::parse(R"({"families": {}, "actions": [{"id": "x.y", "mac": {"native": "x.y"}}]})"), *input,
                 store, false, logger(), [](Duration) {}, none);
    forget();
    try {
        bare.runAction("x.y", Message::object(), false);
        // Reached only if runAction returns normally. Without it a run that wrongly succeeded
        // would skip the catch block and pass unnoticed.
        ADD_FAILURE();
    } catch (const RunFailure& failure) {
        EXPECT_EQ(failure.code(), "failed");
        EXPECT_EQ(failure.msg(), "Not built yet in this test version");
    }
    EXPECT_EQ(logged(), std::vector<std::string>{"action x.y"});  // and no "native" line

    forget();
    auto failure = failureOf("t.stream_native");
    EXPECT_EQ(failure.code(), "failed");
    EXPECT_EQ(failure.msg(), "Not built yet");
    EXPECT_EQ(logged(), (std::vector<std::string>{"action t.stream_native", "native stream.switch_scene"}));
}

// Each row must end in a bare "bad_request" with neither detail nor message, whether the value is
// missing, of the wrong type, empty or out of range.
TEST_F(NativesTest, ParametersMissingOfTheWrongTypeOrOutOfRangeAreBadRequests) {
    make();
    // The numeric rows sit just outside their limits: 1441 is one minute more than a day (24 x 60
    // = 1440) and 86401 one second more. Zero minutes is refused for the sleep timer, though
    // keep-awake takes it below as "off". A number in quotes, a fraction such as 2.5 and a boolean
    // given as a level are refused too.
    const std::vector<std::pair<std::string, Message>> cases = {
        {"media.set_volume", {{"level", 101}}},        {"media.set_volume", {{"level", -1}}},
        {"media.set_volume", {{"level", 2.5}}},        {"media.set_volume", {{"level", "50"}}},
        {"media.set_volume", Message::object()},       {"power.keep_awake", {{"minutes", 1441}}},
        {"power.keep_awake", {{"minutes", 5}, {"until_off", "yes"}}},
        {"power.sleep_timer", {{"minutes", 0}}},       {"power.sleep_timer", {{"minutes", 5}, {"pause_media", 1}}},
        {"power.screen_off_timer", {{"minutes", 1441}}}, {"power.lock_timer", Message::object()},
        {"media.seek_to", {{"seconds", 86401}}},       {"calls.set_mic_level", {{"level", true}}},
        {"audio.set_output", {{"device", ""}}},        {"audio.set_input", {{"device", 3}}},
        {"audio.set_app_volume", {{"app", "Music"}, {"level", -5}}}, {"audio.set_app_volume", {{"app", "Music"}}},
        {"audio.set_app_volume", {{"app", ""}, {"level", 50}}},      {"audio.mute_app", Message::object()},
        {"display.set_brightness", {{"level", 101}}},  {"display.set_preset", {{"preset", "movie"}}},
    };
    for (const auto& [id, params] : cases) {
        SCOPED_TRACE(id + " " + params.dump());
        // Clears the log, so that the last line read below belongs to this row and not to the one
        // before.
        forget();
        auto failure = failureOf(id, params);
        EXPECT_EQ(failure.code(), "bad_request");
        EXPECT_EQ(failure.detail(), std::nullopt);
        EXPECT_EQ(failure.msg(), std::nullopt);
        // The native is logged before its parameters are read.
        EXPECT_EQ(logged().back(), "native " + id);
    }
    // A refused parameter has to stop the native before any script or program goes out, so both
    // records are still empty after the whole table has run.
    EXPECT_TRUE(scripts().empty());
    EXPECT_TRUE(launches().empty());
    // Keep-awake off never looks at until-off; the edges of a range are in it.
    run("power.keep_awake", {{"minutes", 0}, {"until_off", "yes"}});
    // Both ends of the range count as valid. The next run passes 100.0, which is accepted because
    // its value is whole, while 2.5 was refused above: the check looks at the value, not at how
    // the number was written.
    run("media.set_volume", {{"level", 0}});
    run("media.set_volume", {{"level", 100.0}});
    platform::Workspace::shared().setRunningApplications({{std::string("com.apple.Music"), std::string("Music"), 90}});
    run("media.seek_to", {{"seconds", 86400}});
}

// Each row gives everything one native may send. An empty script or launch list is a check as
// well: a native that sends a script must start no program, and the other way round.
TEST_F(NativesTest, ScriptsAndProgramsGoOutAsTheMacWantsThem) {
    make();
    struct Case {
        std::string id;
        Message params;
        std::vector<std::string> scripts;
        std::vector<Launcher::Launch> launches;
    };
    // The bytes C2 AB and C2 BB are the UTF-8 guillemets that AppleScript puts around raw event
    // codes. The literal is split after \xAB because a hex escape takes in every hex digit that
    // follows, so the "e" of "event" would otherwise become part of the escape.
    const std::vector<Case> cases = {
        {"media.set_volume", {{"level", 35}}, {"set volume output volume 35"}, {}},
        {"media.mute_on", {}, {"set volume output muted true"}, {}},
        {"media.mute_off", {}, {"set volume output muted false"}, {}},
        {"power.sleep", {}, {}, {{Launcher::pmset, {"sleepnow"}}}},
        {"power.display_off", {}, {}, {{Launcher::pmset, {"displaysleepnow"}}}},
        {"power.restart", {}, {"tell application \"loginwindow\" to \xC2\xAB" "event aevtrrst\xC2\xBB"}, {}},
        {"power.shutdown", {}, {"tell application \"loginwindow\" to \xC2\xAB" "event aevtrsdn\xC2\xBB"}, {}},
        {"power.log_out", {}, {"tell application \"loginwindow\" to \xC2\xAB" "event aevtrlgo\xC2\xBB"}, {}},
        {"files.empty_trash", {}, {"tell application \"Finder\" to empty trash"}, {}},
        {"music.favorite", {}, {"tell application \"Music\" to set favorited of current track to true"}, {}},
        {"system.record_screen", {}, {"tell application \"QuickTime Player\"\nactivate\nnew screen recording\nend tell"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The script and launch records are cleared for every row, since the comparisons below are
        // of whole lists and would otherwise also see what earlier rows sent.
        platform::AppleScript::reset();
        Launcher::shared().reset();
        forget();
        // A row written with {} holds a null Message, which is turned into an empty object here,
        // so the native receives an object as it does in the other rows.
        run(c.id, c.params.is_null() ? Message::object() : c.params);
        EXPECT_EQ(scripts(), c.scripts);
        EXPECT_EQ(launches(), c.launches);
        EXPECT_EQ(logged(), (std::vector<std::string>{"action " + c.id, "native " + c.id}));
    }
}

// The error number alone decides the outcome: -1743 becomes a missing permission, and other
// numbers become a plain failure that quotes the number and leaves out the script's own text.
TEST_F(NativesTest, ScriptErrorsTellPermissionFromFailure) {
    make();
    const std::string mute = "set volume output muted true";
    platform::AppleScript::setError(mute, {-1743, "Not authorised to send Apple events to System Events."});
    auto failure = failureOf("media.mute_on");
    EXPECT_EQ(failure.code(), "needs_permission");
    EXPECT_EQ(failure.detail(), "automation");
    platform::AppleScript::setError(mute, {-1728, "Can't get volume."});
    EXPECT_EQ(failureOf("media.mute_on").msg(), "Script error -1728");
    // An error that carries no number is still reported as a failure, with 0 in its place.
    platform::AppleScript::setError(mute, {std::nullopt, "?"});
    EXPECT_EQ(failureOf("media.mute_on").msg(), "Script error 0");
}

TEST_F(NativesTest, AppsOpenByTheFirstIdentifierInstalled) {
    auto& workspace = platform::Workspace::shared();
    // Only these two apps are installed, so the settings and screenshot natives further down have
    // nothing to open and must fail with "App not found".
    workspace.setInstalledApplications({{"com.apple.launchpad.launcher", "Launchpad", "/System/Applications/Launchpad.app"},
                                        {"com.apple.Terminal", "Terminal", "/System/Applications/Utilities/Terminal.app"}});
    make();
    run("system.show_app_launcher");
    run("system.open_terminal");
    EXPECT_EQ(workspace.opened(), (std::vector<std::string>{"/System/Applications/Launchpad.app",
                                                            "/System/Applications/Utilities/Terminal.app"}));
    for (const char* id : {"system.open_settings", "system.screenshot"}) {
        auto failure = failureOf(id);
        EXPECT_EQ(failure.code(), "failed");
        EXPECT_EQ(failure.msg(), "App not found");
    }

    // The file manager opens on the home folder and comes to the front.
    workspace.setRunningApplications({{"com.apple.finder", "Finder"}});
    run("system.open_file_manager");
    EXPECT_EQ(workspace.opened().back(), "reveal " + platform::homeDirectory());
    // The whole list is compared, so opening the launcher and Terminal earlier must not have
    // activated anything; only the file manager is brought to the front.
    EXPECT_EQ(workspace.activated(), std::vector<std::string>{"com.apple.finder"});
}

TEST_F(NativesTest, ScreenshotShortcutsFollowTheUsersSettings) {
    make();
    // Nothing has been stored for the shortcuts at this point, so these two runs show the built-in
    // defaults: key 20 with shift+cmd, and key 21 with shift+ctrl+cmd.
    run("system.screenshot_full");
    run("system.copy_area");
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 20 shift+cmd", "keyUp 20 shift+cmd", "keyDown 21 shift+ctrl+cmd",
                                                  "keyUp 21 shift+ctrl+cmd"}));

    // The user moved "save the screen" to another key and flags, and turned the area shortcut off.
    platform::Preferences::setAppValue(
        "AppleSymbolicHotKeys", "com.apple.symbolichotkeys",
        Message::parse(R"({"28": {"enabled": 1, "value": {"parameters": [65535, 122, 1048576], "type": "standard"}},
                           "30": {"enabled": 0},
                           "29": {"value": {"parameters": [65535, 23, -1]}}})"));
    // Entry 28 asks for key 122 with flags 1048576, which is 0x100000, the command bit, hence
    // "cmd" alone. Entry 29 has no "enabled" value and counts as on. Its key 23 is used, but its
    // flags of -1 are not taken as a mask, since that would set every bit and add alt to the line.
    forget();
    run("system.screenshot_full");
    run("system.copy_screen");
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 122 cmd", "keyUp 122 cmd", "keyDown 23 shift+ctrl+cmd",
                                                  "keyUp 23 shift+ctrl+cmd"}));

    // Entry 30 is switched off, so posting its keys would do nothing on a real Mac. The native
    // fails instead and tells the user which shortcut to turn on and where.
    forget();
    auto failure = failureOf("system.screenshot_window");
    EXPECT_EQ(failure.code(), "failed");
    EXPECT_EQ(failure.msg(), "The Mac\xE2\x80\x99s \xE2\x80\x9CSave picture of selected area as a file\xE2\x80\x9D shortcut "
                             "is off. Turn it on in System Settings \xE2\x80\xBA Keyboard \xE2\x80\xBA Keyboard "
                             "Shortcuts \xE2\x80\xBA Screenshots.");
    // Moves well past the 0.35 s delay, to catch a Space that had been scheduled before the
    // shortcut was found to be off.
    clock.advance(seconds(1));
    EXPECT_TRUE(posted().empty());  // no Space either

    // With the shortcut on, Space follows 0.35 s later to pick a window.
    platform::Preferences::reset();
    // The two events counted next are the shortcut's own key down and key up. They must go out at
    // once, with Space still waiting on the clock.
    run("system.screenshot_window");
    EXPECT_EQ(posted().size(), 2u);
    // Stops just short of the delay, where nothing new may appear. The following 0.01 s makes 0.34
    // + 0.01 = 0.35 s, and the Space key, code 49, is then pressed and released.
    clock.advance(seconds(0.34));
    EXPECT_EQ(posted().size(), 2u);
    clock.advance(seconds(0.01));
    EXPECT_EQ(posted().back(), "keyUp 49");
}

// Walks down the choices in order: the Dock's own notification, then the Mission Control program,
// then a failure when neither can be used.
TEST_F(NativesTest, TheDockShowsTheDesktopElseMissionControlDoes) {
    make();
    run("system.show_desktop");
    run("system.all_windows");
    EXPECT_EQ(platform::CoreDock::sentNotifications(),
              (std::vector<std::string>{"com.apple.showdesktop.awake", "com.apple.expose.awake"}));
    // While the Dock call is available, it alone does the work. Starting Mission Control as well
    // would trigger the effect twice.
    EXPECT_TRUE(launches().empty());

    platform::CoreDock::setAvailable(false);
    make();  // the call is looked up once by each engine
    run("system.show_desktop");
    run("system.all_windows");
    // The argument "1" asks Mission Control for the desktop, and a start without arguments shows
    // all windows, so the two actions stay distinct on the fallback path too.
    EXPECT_EQ(launches(), (std::vector<Launcher::Launch>{{Launcher::missionControl, {"1"}}, {Launcher::missionControl, {}}}));
    Launcher::shared().setInstalled(Launcher::missionControl, false);
    EXPECT_EQ(failureOf("system.show_desktop").msg(), "Mission Control not found");
}

// The steps follow the order in which the native gives up: no accessibility permission, no front
// app, no window. After those come the close button and, last, the keyboard.
TEST_F(NativesTest, TheFrontWindowClosesByItsButtonElseByCommandW) {
    auto& workspace = platform::Workspace::shared();
    make();
    AX::setProcessTrusted(false);
    auto failure = failureOf("system.close_window");
    EXPECT_EQ(failure.code(), "needs_permission");
    EXPECT_EQ(failure.detail(), "accessibility");
    AX::setProcessTrusted(true);
    EXPECT_EQ(failureOf("system.close_window").msg(), "No app in front");
    // Process id 4242 is what ties this app to the element tree registered further down. Until
    // that tree exists the app is in front but has no window to close.
    workspace.setFrontmostApplication(platform::RunningApplication{"com.example.Editor", "Editor", 4242});
    EXPECT_EQ(failureOf("system.close_window").msg(), "No window in front");

    // Builds the path the native follows: application, focused window, close button. The test
    // keeps the button so that it can count presses and later make them fail.
    auto button = AX::Node::make("AXButton");
    auto window = AX::Node::make("AXWindow", {{"AXCloseButton", button}});
    AX::setApplication(4242, AX::Node::make("AXApplication", {{"AXFocusedWindow", window}}));
    run("system.close_window");
    EXPECT_EQ(button->presses(), 1);
    // A press that worked must not be followed by Command-W, which could close a second window.
    EXPECT_TRUE(posted().empty());

    // Now the button is found but pressing it fails, so the native falls back to key 13 with cmd,
    // which is Command-W.
    button->pressResult = AX::Error::cannotComplete;
    run("system.close_window");
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 13 cmd", "keyUp 13 cmd"}));
    // The element trees are held outside the engine, so they are cleared here to keep process 4242
    // from showing up in later tests.
    AX::resetApplications();
}

// Covers the shapes a Finder selection can arrive in, and how the archive's name and folder are
// derived from it.
TEST_F(NativesTest, TheFinderSelectionIsCompressedBesideItsFirstItem) {
    make();
    const std::string selection = "tell application \"Finder\" to get POSIX path of (selection as alias list)";
    EXPECT_EQ(failureOf("files.compress_selection").msg(), "Nothing selected");

    // A single item may come back as plain text rather than a list. The archive keeps the full
    // name and adds the ending: Report.pdf becomes Report.pdf.zip.
    platform::AppleScript::setResult(selection, {"/Users/me/Desktop/Report.pdf", {}});
    run("files.compress_selection");
    // A folder's path ends in a slash, which must be dropped before ".zip" is added. Otherwise the
    // result would be "Site/.zip", a hidden file inside the folder being compressed.
    platform::AppleScript::setResult(selection, {std::nullopt, {{"/Users/me/Projects/Site/", {}}}});
    run("files.compress_selection");
    // The middle entry has no text and is skipped. With two paths left, the archive gets the
    // general name Archive.zip and goes into the first item's folder, /Users/me, even though the
    // second item lies in /tmp.
    platform::AppleScript::setResult(selection, {std::nullopt, {{"/Users/me/a.txt", {}}, {std::nullopt, {}}, {"/tmp/b.txt", {}}}});
    run("files.compress_selection");
    const std::vector<std::string> options{"-c", "-k", "--sequesterRsrc", "--keepParent"};
    // Puts the options common to all three launches in front of each one's paths, with the sources
    // first and the archive last.
    auto with = [&](std::vector<std::string> rest) {
        auto all = options;
        all.insert(all.end(), rest.begin(), rest.end());
        return Launcher::Launch{Launcher::ditto, all};
    };
    EXPECT_EQ(launches(),
              (std::vector<Launcher::Launch>{
                  with({"/Users/me/Desktop/Report.pdf", "/Users/me/Desktop/Report.pdf.zip"}),
                  with({"/Users/me/Projects/Site/", "/Users/me/Projects/Site.zip"}),
                  with({"/Users/me/a.txt", "/tmp/b.txt", "/Users/me/Archive.zip"}),
              }));

    platform::AppleScript::setError(selection, {-1743, "Not authorised"});
    auto failure = failureOf("files.compress_selection");
    EXPECT_EQ(failure.code(), "needs_permission");
    // The detail names the Finder here, while the volume script's refusal gave plain "automation",
    // so the two permissions can be told apart.
    EXPECT_EQ(failure.detail(), "automation_finder");
    // A selection script that can't be compiled is treated like an empty selection, not reported
    // as a script error.
    platform::AppleScript::setUncompilable(selection, {-2741, "?"});
    EXPECT_EQ(failureOf("files.compress_selection").msg(), "Nothing selected");
}

// Keynote goes by two bundle identifiers, and the script must address the copy that is really
// there. With none running or installed, the native fails before sending a script.
TEST_F(NativesTest, KeynotePlaysFromTheFirstSlideOfTheRunningOrInstalledCopy) {
    auto& workspace = platform::Workspace::shared();
    make();
    auto failure = failureOf("slides.keynote_play_from_start");
    EXPECT_EQ(failure.code(), "target_not_running");
    EXPECT_EQ(failure.detail(), "presentation");

    // The installed and the running copy have different identifiers on purpose. The first run must
    // pick the running one; once nothing runs, the second falls back to the installed one.
    workspace.setInstalledApplications({{"com.apple.Keynote", "Keynote", "/Applications/Keynote.app"}});
    workspace.setRunningApplications({{"com.apple.iWork.Keynote", "Keynote"}});
    run("slides.keynote_play_from_start");
    workspace.setRunningApplications({});
    run("slides.keynote_play_from_start");
    EXPECT_EQ(scripts(), (std::vector<std::string>{
                             "tell application id \"com.apple.iWork.Keynote\" to start (front document) from (slide 1 of front document)",
                             "tell application id \"com.apple.Keynote\" to start (front document) from (slide 1 of front document)"}));
}

TEST_F(NativesTest, FacilitiesDoWhatTheNativesAsk) {
    make();
    run("calls.mic_off");
    EXPECT_TRUE(mic->device()->muted);
    run("calls.set_mic_level", {{"level", 40}});
    EXPECT_EQ(mic->device(), (StandInMic::Device{40, false, true}));
    // An empty device stands for a Mac with no microphone, which must give a readable failure.
    mic->setDevice(std::nullopt);
    EXPECT_EQ(failureOf("calls.mic_on").msg(), "No microphone");

    // Without a helper the position is moved by the running player's own script.
    platform::Workspace::shared().setRunningApplications({{std::string("com.apple.Music"), std::string("Music"), 90}});
    run("media.seek_to", {{"seconds", 95}});
    EXPECT_EQ(platform::AppleScript::executed().back(),
              "tell application id \"com.apple.Music\" to set player position to 95");
    EXPECT_EQ(logged().back(), "jump to 95 s");

    // The first list holds outputs and the second inputs. Headphones is an output only, so
    // switching the output to it works, while asking for it as an input is "not_found".
    sound->setDevices({{"spk", "Speakers", "builtin", true}, {"hp", "Headphones", "usb", false}}, {});
    run("audio.set_output", {{"device", "Headphones"}});
    EXPECT_TRUE(sound->list().first[1].inUse);
    auto missing = failureOf("audio.set_input", {{"device", "Headphones"}});
    EXPECT_EQ(missing.code(), "not_found");
    EXPECT_EQ(missing.msg(), "\xE2\x80\x9CHeadphones\xE2\x80\x9D isn't connected");

    mixer->setSoundingApps({"Music"});
    // A level of 500 is no bad request, unlike the -5 refused earlier, so the two ends of this
    // range are treated differently. The next run sets 150, above the usual 100, and that value is
    // kept.
    run("audio.set_app_volume", {{"app", "Music"}, {"level", 500}});
    run("audio.set_app_volume", {{"app", "Music"}, {"level", 150.0}});
    EXPECT_EQ(mixer->settings().at("Music"), (StandInMixer::Setting{150, false}));
    run("audio.mute_app", {{"app", "Music"}});
    EXPECT_TRUE(mixer->settings().at("Music").muted);
    EXPECT_EQ(logged().back(), "Music: muted");
    // Only apps that are making sound can be changed, and Safari isn't in the list given to the
    // mixer.
    EXPECT_EQ(failureOf("audio.unmute_app", {{"app", "Safari"}}).msg(), "\xE2\x80\x9CSafari\xE2\x80\x9D isn't making sound.");

    // Displays change on their own queue while the run waits: the panel, and a monitor over DDC/CI.
    auto studio = std::make_shared<platform::IOKit::SimulatedMonitor>(
        std::map<std::uint8_t, platform::IOKit::SimulatedMonitor::Value>{{0x10, {40, 100}}, {0x12, {50, 100}}}, "");
    // The monitor's values are pairs of current and maximum, so it starts at 40 of 100 for code
    // 0x10 and 50 of 100 for 0x12. Its port and display 7 share the name Studio, which links them.
    platform::IOKit::setDisplayPorts({{std::string("Studio"), true, studio}});
    platform::CoreGraphics::setSimulatedDisplays(
        {{1, {}, true, std::string("Built-in Display")}, {7, {}, false, std::string("Studio")}});
    // The new displays become known through this notice, and draining the main thread lets it be
    // handled before the actions below look for a screen.
    platform::Screen::postParametersChanged();
    mainThread.drain();
    // A screen can be given by name, whatever its case, or by its display number as text: "studio"
    // and "7" both reach the same monitor.
    run("display.set_brightness", {{"level", 80}, {"screen", "studio"}});
    run("display.set_contrast", {{"level", 60}, {"screen", "7"}});
    // The built-in panel reads 0.75 and not the 0.8 just asked for, which shows that the change
    // went to the named monitor and not to every display.
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(1), 0.75f);
    EXPECT_EQ(studio->value(0x10)->cur, 80);
    EXPECT_EQ(studio->value(0x12)->cur, 60);
    // The built-in panel is found but has no contrast to set, so the code differs from that of a
    // screen that isn't connected.
    EXPECT_EQ(failureOf("display.set_contrast", {{"level", 60}, {"screen", "Built-in Display"}}).code(), "not_supported");
    EXPECT_EQ(failureOf("display.brightness_up", {{"screen", "TV"}}).msg(), "That screen isn't connected");
    platform::CoreBrightness::setStatusFails(true);
    EXPECT_EQ(failureOf("display.night_on").msg(), "Night Shift can't be scheduled on this Mac");
}

// The wake works by holding a power assertion for five seconds. The clock stops at 4.9 s, where it
// must still be held, and at 5.0 s, where it must be gone; one left behind could keep the Mac
// awake.
TEST_F(NativesTest, TheScreenWakesForFiveSeconds) {
    make();
    run("power.wake_screen");
    ASSERT_EQ(platform::IOKit::heldAssertions().size(), 1u);
    EXPECT_EQ(platform::IOKit::heldAssertions()[0].name, "Corvane Remote: wake");
    clock.advance(seconds(4.9));
    EXPECT_EQ(platform::IOKit::heldAssertions().size(), 1u);
    clock.advance(seconds(0.1));
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    // A power manager that refuses is no failure.
    platform::IOKit::setUserActivityRefused(true);
    run("power.wake_screen");

    run("pointer.find");
    EXPECT_EQ(pointerShown, 1);
}

// The stage is set so that each step would have something to act on in a real run. Afterwards
// every record must be empty and every device as it was, with the log as the only trace.
TEST_F(NativesTest, ADryRunOnlyLogs) {
    auto& workspace = platform::Workspace::shared();
    workspace.setInstalledApplications({{"com.apple.systempreferences", "System Settings", "/System/Applications/System Settings.app"}});
    workspace.setRunningApplications({{"com.apple.finder", "Finder"}});
    workspace.setFrontmostApplication(platform::RunningApplication{"com.example.Editor", "Editor"});
    // Closing a window normally fails without this permission. A dry run must still get through
    // it, as it touches no window.
    AX::setProcessTrusted(false);
    make(true);
    // No device is in use at the start, so a switch that really happened would show up in the
    // inUse check at the end.
    sound->setDevices({{"spk", "Speakers", "builtin", false}}, {{"mic", "Blue Yeti", "usb", false}});
    mixer->setSoundingApps({"Music"});
    platform::AppleScript::setResult("tell application \"Finder\" to get POSIX path of (selection as alias list)",
                                     {"/Users/me/a.txt", {}});
    const std::vector<std::pair<std::string, Message>> steps = {
        {"power.sleep", {}},
        {"calls.mic_off", {}},
        {"calls.set_mic_level", {{"level", 20}}},
        {"audio.set_output", {{"device", "Speakers"}}},
        {"audio.set_input", {{"device", "Blue Yeti"}}},
        {"audio.set_app_volume", {{"app", "Music"}, {"level", 30}}},
        {"power.wake_screen", {}},
        {"system.record_screen", {}},
        {"media.set_volume", {{"level", 10}}},
        {"system.open_settings", {}},
        {"system.open_file_manager", {}},
        {"system.close_window", {}},
        {"system.show_desktop", {}},
        {"files.compress_selection", {}},
        {"pointer.find", {}},
    };
    for (const auto& [id, params] : steps) run(id, params.is_null() ? Message::object() : params);
    std::vector<std::string> natives;
    // Drops the "action" lines, leaving the native lines and what the facilities say they would
    // have done. The exact comparison also fixes the order and rules out extra lines.
    for (const auto& line : logged())
        if (!line.starts_with("action ")) natives.push_back(line);
    EXPECT_EQ(natives, (std::vector<std::string>{
                           "native power.sleep", "native calls.mic_off", "microphone muted", "native calls.set_mic_level",
                           "microphone level 20", "native audio.set_output", "would switch the output to Speakers",
                           "native audio.set_input", "would switch the microphone to Blue Yeti",
                           "native audio.set_app_volume", "would set Music to 30%", "native power.wake_screen",
                           "would wake the screen", "native system.record_screen",
                           "would open the screenshot toolbar to record", "native media.set_volume",
                           "native system.open_settings", "native system.open_file_manager",
                           "native system.close_window", "native system.show_desktop",
                           "native files.compress_selection", "native pointer.find"}));
    EXPECT_TRUE(scripts().empty());
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(workspace.opened().empty());
    EXPECT_TRUE(workspace.activated().empty());
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    EXPECT_TRUE(platform::CoreDock::sentNotifications().empty());
    // The log says "microphone muted" and "microphone level 20", yet the device still equals a
    // freshly made one, so those lines describe the request and not a change.
    EXPECT_EQ(mic->device(), StandInMic::Device{});
    EXPECT_TRUE(mixer->settings().empty());
    EXPECT_FALSE(sound->list().first[0].inUse);
    EXPECT_EQ(pointerShown, 0);
}

}  // namespace
}  // namespace corvane
