// Every action of the shipped catalogue, run by a paired phone against the simulated Mac the
// program runs on: each answer is checked against what changed on that Mac or what its stand-ins
// noted, so no action answers "ok" while nothing happens.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "CorvaneConsoleMac/control/Catalogue.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/BorderlessWindow.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/IOKit/AVService.h"
#include "Platform/MediaRemote/StandInFramework/Scenario.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "tests/control/EngineFixture.h"
#include "tests/support/AppBundles.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/SimulatedSound.h"

namespace corvane {
namespace {

namespace MacAudio = platform::CoreAudio;
namespace Scenario = platform::NowPlayingScenario;
using platform::AppleScript;
using Readings = std::map<std::string, std::string>;

// Runs a script and puts its outcome in one text. A failure gives "error " and its number, or 0 if
// it has none; a single value gives its text; a list gives its items joined with bars, an item
// without text counting as empty. So Music's song repeat and shuffle enabled read "all|true".
std::string scriptText(const std::string& source) {
    auto outcome = AppleScript(source).execute();
    if (outcome.error) return "error " + std::to_string(outcome.error->number.value_or(0));
    if (outcome.result.stringValue) return *outcome.result.stringValue;
    std::string joined;
    for (const auto& item : outcome.result.items) joined += (joined.empty() ? "" : "|") + item.stringValue.value_or("");
    return joined;
}

// Joins the texts of the entries from index `from` on with "; ", and gives an empty text when
// nothing lies beyond it. Callers name T themselves, because a lambda can't be matched to the
// std::function parameter to deduce it.
template <class T>
std::string joinedTail(const std::vector<T>& all, std::size_t from, const std::function<std::string(const T&)>& text) {
    std::string joined;
    for (std::size_t i = from; i < all.size(); ++i) joined += (joined.empty() ? "" : "; ") + text(all[i]);
    return joined;
}

// The simulated Mac as the program's entry sets it up, with the apps a Mac has installed in a
// folder of the test's own and Music's track paused, so its place moves only when told to.
struct SimulatedMacForTest {
    // The simulated parts are shared by the process, so everything is reset before it is set up.
    // The order matters further down: the app folders are written before the workspace looks for
    // applications, and the track's file before the players are given its path.
    SimulatedMacForTest() {
        test::resetMac();
        test::resetSimulatedSound();
        for (const auto& [name, id] : std::map<std::string, std::string>{{"System Settings", "com.apple.systempreferences"},
                                                                          {"Terminal", "com.apple.Terminal"},
                                                                          {"Apps", "com.apple.apps.launcher"},
                                                                          {"Screenshot", "com.apple.screenshot.launcher"},
                                                                          {"Safari", "com.apple.Safari"},
                                                                          {"Music", "com.apple.Music"}})
            test::writeApp(apps.path(), name, id);
        namespace Mac = platform::SimulatedMac;
        Mac::setUpSound();
        Mac::setUpApps();
        platform::Workspace::shared().findApplicationsIn({{apps.path(), 3}});
        auto fields = Scenario::defaults();
        fields["playing"] = "0";
        Scenario::setPosition(fields, 100);
        Scenario::write(track.path(), fields);
        Mac::setUpPlayers(track.path());
        Mac::setUpScreenLock(page);
        displays = Mac::setUpDisplays();
        // Night Shift's schedule waits for the test, not for this computer's evening.
        platform::CoreBrightness::followLocalTime(false);
    }
    ~SimulatedMacForTest() {
        // Waits until the blocks already queued for the page have run, so that none of them acts
        // on the Mac after the reset.
        pageQueue.sync([] {});
        test::resetMac();
        test::resetSimulatedSound();
    }

    test::TempFolder apps;
    test::TempFolder track;
    // The queue is declared before the page that is built on it, and therefore outlives it.
    DispatchQueue pageQueue{"simulated page"};
    platform::Application page{pageQueue};
    platform::SimulatedMac::Displays displays;
};

class CatalogueOnTheMac : public ::testing::Test {
protected:
    // What a phone or the user could see of the Mac.
    Readings read() {
        // Every name is filled in on every call, with a word such as "none" where there is nothing
        // to read, because changed() looks up each name in the earlier reading.
        Readings r;
        // Level and mute state go into one text, such as "50,false", so a key that changes both
        // shows as one change.
        r["volume"] = scriptText("set s to get volume settings\n"
                                 "return ((output volume of s) as text) & \",\" & ((output muted of s) as text)");
        r["mic"] = scriptText("input volume of (get volume settings)");
        auto input = MacAudio::uint32Property(MacAudio::systemObject, {MacAudio::Property::defaultInputDevice});
        // The 9 stands for no input device or no mute setting, and can't be mistaken for 0 or 1.
        r["mic muted"] = std::to_string(input ? MacAudio::uint32Property(*input, {MacAudio::Property::mute, MacAudio::Scope::input}).value_or(9) : 9);
        for (auto [name, selector] : {std::pair{"output", MacAudio::Property::defaultOutputDevice},
                                      std::pair{"input", MacAudio::Property::defaultInputDevice}}) {
            auto device = MacAudio::uint32Property(MacAudio::systemObject, {selector});
            r[name] = device ? MacAudio::stringProperty(*device, {MacAudio::Property::name}).value_or("?") : "none";
        }
        // The track's file is read directly instead of asking the program, so the check doesn't
        // rest on what the program believes. The text looks like "paused at 100.000".
        auto fields = Scenario::read(mac.track.path());
        r["track"] = (fields["playing"] == "1" ? "playing at " : "paused at ") + fields["elapsed"];
        r["music"] = scriptText("tell application id \"com.apple.Music\" to return {song repeat as string, shuffle enabled}");
        r["keynote"] = scriptText("tell application id \"com.apple.iWork.Keynote\"\npresenter notes\nend tell");
        auto& workspace = platform::Workspace::shared();
        auto front = workspace.frontmostApplication();
        r["front"] = front ? front->bundleIdentifier.value_or("?") : "none";
        r["locked"] = platform::CoreGraphics::copyCurrentSessionDictionary()
                              .value_or(Message::object())
                              .value("CGSSessionScreenIsLocked", false)
                          ? "yes"
                          : "no";
        r["built-in"] = test::number(platform::DisplayServices::panelBrightness(platform::SimulatedMac::Displays::builtInID));
        // Each pair names a reading and the control code the monitor is asked for; a code without
        // a value reads "none".
        for (auto [name, code] : {std::pair{"monitor brightness", 0x10}, std::pair{"monitor contrast", 0x12},
                                  std::pair{"monitor preset", 0x14}, std::pair{"monitor input", 0x60}}) {
            auto value = mac.displays.monitor->value(static_cast<std::uint8_t>(code));
            r[name] = value ? std::to_string(value->cur) : "none";
        }
        auto night = platform::CoreBrightness::nightShift();
        r["night shift"] = std::string(night.on ? "on" : "off") + " mode " + std::to_string(night.mode) + " strength " +
                           test::number(night.strength);
        // The mixer and the timers are read on the main queue, in turn with the other blocks
        // queued there, so neither is seen halfway through one. Music's entry is kept as a whole,
        // so a change to its level or its mute state shows.
        r["mixer"] = DispatchQueue::main().sync([this] {
            for (const auto& app : program.sound().mixer->message().value("apps", Message::array()))
                if (app.value("id", "") == "com.apple.Music") return app.dump();
            return std::string("none");
        });
        r["timers"] = DispatchQueue::main().sync([this] { return program.actions().timerState().dump(); });
        r["assertions"] = std::to_string(platform::IOKit::heldAssertions().size());
        r["pointer ring"] = std::to_string(platform::BorderlessWindow::onScreen().size());
        r["screen locks"] = std::to_string(platform::Login::screenLocks());
        return r;
    }
    // What the stand-ins noted since `mark()`.
    Readings noted() {
        // The scripts, launches and Dock notifications go on growing and are read from the index
        // that mark() stored; the posted events and the opened items are emptied by mark(), so
        // they are read from 0.
        Readings r;
        r["scripts"] = joinedTail<std::string>(AppleScript::executed(), marks.scripts,
                                                [](const std::string& s) { return s; });
        r["events"] = joinedTail<platform::CoreGraphics::Posted>(
            platform::CoreGraphics::postedEvents(), 0,
            [](const platform::CoreGraphics::Posted& p) { return test::described(p.event); });
        r["launches"] = joinedTail<platform::Launcher::Launch>(
            platform::Launcher::shared().launches(), marks.launches, [](const platform::Launcher::Launch& l) {
                std::string line = l.path;
                for (const auto& argument : l.arguments) line += " " + argument;
                return line;
            });
        r["opened"] = joinedTail<std::string>(platform::Workspace::shared().opened(), 0, [](const std::string& s) { return s; });
        r["dock"] = joinedTail<std::string>(platform::CoreDock::sentNotifications(), marks.dock,
                                             [](const std::string& s) { return s; });
        // A list that stayed empty is dropped, so a row names only what its action caused, and an
        // unexpected entry makes the maps differ.
        std::erase_if(r, [](const auto& entry) { return entry.second.empty(); });
        return r;
    }
    // What the stand-ins noted from here on is what the next reading lists.
    void mark() {
        marks.scripts = AppleScript::executed().size();
        marks.launches = platform::Launcher::shared().launches().size();
        marks.dock = platform::CoreDock::sentNotifications().size();
        platform::CoreGraphics::clearPostedEvents();
        platform::Workspace::shared().clearOpened();
    }
    // Gives the new value of each reading that differs: "50,false" before and "56,false" after
    // gives volume as "56,false", and equal readings are left out. at() would throw for a name
    // missing from the earlier reading, so read() must fill the same names every time.
    static Readings changed(const Readings& before, const Readings& after) {
        Readings diff;
        for (const auto& [name, value] : after)
            if (before.at(name) != value) diff[name] = value;
        return diff;
    }

    // A run of one action, confirmed, as the phone sends it: "ok", or the error's code and message.
    std::string run(const std::string& action, const Message& params) {
        // Each run is a single step under a fresh id, marked as confirmed so that it is sent the
        // way a phone sends it after the user agreed.
        phone->send({{"t", "run"}, {"id", ++id}, {"confirmed", true}, {"steps", {{{"action", action}, {"params", params}}}}});
        // Takes the first "ok" or "err" without comparing ids, so runs must follow one another.
        // Everything else that arrives before it is read and dropped, and a receive that gives
        // nothing ends the wait as "no answer".
        for (;;) {
            auto message = phone->receive();
            if (!message) return "no answer";
            const auto type = message->value("t", "");
            if (type == "ok") return "ok";
            // Pushes on the way ("state", "volume") are not the answer.
            if (type != "err") continue;
            // Gives "err failed: No window in front" when there is a message, and only the code
            // when there is none.
            return "err " + message->value("code", "?") + (message->contains("msg") ? ": " + message->value("msg", "") : "");
        }
    }

    SimulatedMacForTest mac;
    test::ServerHarness program;
    std::unique_ptr<test::PhoneClient> phone = program.pairedPhone("Pixel");
    std::int64_t id = 0;
    struct {
        std::size_t scripts = 0, launches = 0, dock = 0;
    } marks;
};

// One action with the answer and the effects it must have. The effects are complete: a reading
// that changes without being named here fails the row just as a missing one does. An answer of "*"
// leaves the answer open but still checks the effects. `before` prepares the Mac ahead of the
// first reading, so its own changes aren't counted.
struct Row {
    const char* id;
    Message params;
    const char* answer;
    Readings effects;  // every reading the run changed, with its new value ("*": any new value)
    std::function<void()> before = {};
};

// The rows that set shuffle or repeat to a given state expect this question first and then the
// change, as two scripts joined with "; ".
const std::string musicState = "tell application id \"com.apple.Music\" to return (player state as string)";
const std::string tellMusic = "tell application id \"com.apple.Music\"";
// The press and the release of a media key, as the input injector posts them.
std::string keyPressAndRelease(int type) {
    // The key's number goes into data1 above the lower 16 bits, which hold 0xA00 for the press and
    // 0xB00 for the release. For key 16 that is 16 * 65536 = 0x100000, giving 0x100A00 and
    // 0x100B00; for key 0 only 0xA00 and 0xB00 remain.
    return "system 8 flags 0xa00 data1 " + test::hex(type * 65536 + 0xA00) + " data2 -1; system 8 flags 0xb00 data1 " +
           test::hex(type * 65536 + 0xB00) + " data2 -1";
}

// Keynote's reading: whether it presents, the document, the slide, the count and the notes.
std::string slide(int number, bool presenting) {
    // There are notes for slides 1 to 3, so number must stay in that range although the document
    // counts 4 slides. slide(3, false) gives "false|Quarterly Review.key|3|4|Show the demo on the
    // big screen."
    const char* notes[] = {"Welcome everyone.\nIntroduce the team.", "Three things changed this year.\nPause for questions.",
                           "Show the demo on the big screen."};
    return std::string(presenting ? "true" : "false") + "|Quarterly Review.key|" + std::to_string(number) + "|4|" +
           notes[number - 1];
}

TEST_F(CatalogueOnTheMac, EveryActionAnswersWhatItDidOnTheMac) {
    // Returns a function for a row's `before`, which rewrites the track's file as paused at the
    // given second and leaves the other fields as they are. The second is captured by value
    // because the function runs long after this call has returned.
    auto pausedAt = [this](double seconds) {
        return [this, seconds] {
            auto fields = Scenario::read(mac.track.path());
            fields["playing"] = "0";
            Scenario::setPosition(fields, seconds);
            Scenario::write(mac.track.path(), fields);
        };
    };
    // The relative seeks run with Music in front and from a known place, so 100 becomes 90 or 110.
    // Since this happens before the first reading, the change of the front app isn't expected
    // among the effects.
    auto musicInFront = [this, pausedAt] {
        pausedAt(100)();
        platform::Workspace::shared().activate("com.apple.Music");
    };
    // Sets a timer through the phone, so that a cancel row has one to cancel whatever the rows
    // before it left. A failed ASSERT here leaves only this function, not the test, so the row
    // still runs.
    auto armed = [this](const char* timer) {
        return [this, timer] { ASSERT_EQ(run(timer, {{"minutes", 10}}), "ok"); };
    };
    // The rows run from top to bottom on one Mac, each starting from what the last ones left, so
    // moving one changes what others must expect. The volume goes to 56, back to 50, then is
    // muted; setting it to 30 keeps it muted until mute_off. Keynote goes to slide 3, back to 2,
    // presents from there, then plays from 1. In the loginwindow scripts the literal is split
    // after \xAB because the e of "event" would otherwise be read as another hex digit.
    const std::vector<Row> rows = {
        {"system.mission_control", {}, "ok", {{"events", "keyDown 126 ctrl; keyUp 126 ctrl"}}},
        {"system.spotlight", {}, "ok", {{"events", "keyDown 49 cmd; keyUp 49 cmd"}}},
        {"system.force_quit", {}, "ok", {{"events", "keyDown 53 alt+cmd; keyUp 53 alt+cmd"}}},
        {"system.log_out", {}, "ok", {{"events", "keyDown 12 shift+cmd; keyUp 12 shift+cmd"}}},
        {"system.select_all", {}, "*", {}},
        {"system.open_settings", {}, "ok", {{"front", "com.apple.systempreferences"}, {"opened", "*"}}},
        {"system.open_file_manager", {}, "ok", {{"front", "com.apple.finder"}, {"opened", "*"}}},
        {"system.open_terminal", {}, "ok", {{"front", "com.apple.Terminal"}, {"opened", "*"}}},
        {"system.show_app_launcher", {}, "ok", {{"front", "com.apple.apps.launcher"}, {"opened", "*"}}},
        {"system.close_window", {}, "err failed: No window in front", {}},
        {"system.show_desktop", {}, "ok", {{"dock", "com.apple.showdesktop.awake"}}},
        {"system.all_windows", {}, "ok", {{"dock", "com.apple.expose.awake"}}},
        {"system.screenshot", {}, "ok", {{"front", "com.apple.screenshot.launcher"}, {"opened", "*"}}},
        {"system.screenshot_full", {}, "ok", {{"events", "keyDown 20 shift+cmd; keyUp 20 shift+cmd"}}},
        {"system.screenshot_area", {}, "ok", {{"events", "keyDown 21 shift+cmd; keyUp 21 shift+cmd"}}},
        {"system.screenshot_window", {}, "ok", {{"events", "keyDown 21 shift+cmd; keyUp 21 shift+cmd"}}},
        {"system.copy_screen", {}, "ok", {{"events", "keyDown 20 shift+ctrl+cmd; keyUp 20 shift+ctrl+cmd"}}},
        {"system.copy_area", {}, "ok", {{"events", "keyDown 21 shift+ctrl+cmd; keyUp 21 shift+ctrl+cmd"}}},
        {"system.record_screen", {}, "ok", {{"scripts", "tell application \"QuickTime Player\"\nactivate\nnew screen recording\nend tell"}}},
        {"pointer.find", {}, "ok", {{"pointer ring", "1"}}},
        {"power.sleep", {}, "ok", {{"launches", "/usr/bin/pmset sleepnow"}}},
        {"power.display_off", {}, "ok", {{"launches", "/usr/bin/pmset displaysleepnow"}}},
        {"power.wake_screen", {}, "ok", {{"assertions", "1"}}},
        {"power.restart", {}, "ok", {{"scripts", "tell application \"loginwindow\" to \xC2\xAB" "event aevtrrst\xC2\xBB"}}},
        {"power.shutdown", {}, "ok", {{"scripts", "tell application \"loginwindow\" to \xC2\xAB" "event aevtrsdn\xC2\xBB"}}},
        {"power.log_out", {}, "ok", {{"scripts", "tell application \"loginwindow\" to \xC2\xAB" "event aevtrlgo\xC2\xBB"}}},
        {"power.keep_awake", {{"minutes", 5}}, "ok", {{"assertions", "*"}, {"timers", "*"}}},
        {"power.sleep_timer", {{"minutes", 10}}, "ok", {{"timers", "*"}}},
        {"power.sleep_timer_cancel", {}, "ok", {{"timers", "*"}}, armed("power.sleep_timer")},
        {"power.screen_off_timer", {{"minutes", 10}}, "ok", {{"timers", "*"}}},
        {"power.screen_off_timer_cancel", {}, "ok", {{"timers", "*"}}, armed("power.screen_off_timer")},
        {"power.lock_timer", {{"minutes", 10}}, "ok", {{"timers", "*"}}},
        {"power.lock_timer_cancel", {}, "ok", {{"timers", "*"}}, armed("power.lock_timer")},
        {"power.hibernate", {}, "err not_supported: A Mac can't be sent into hibernation from the phone.", {}},
        {"media.play_pause", {}, "ok", {{"events", keyPressAndRelease(16)}, {"track", "playing at 100.000"}}, pausedAt(100)},
        {"media.next", {}, "ok", {{"events", keyPressAndRelease(17)}, {"track", "playing at 0.000"}}, pausedAt(100)},
        {"media.previous", {}, "ok", {{"events", keyPressAndRelease(18)}, {"track", "playing at 0.000"}}, pausedAt(100)},
        {"media.volume_up", {}, "ok", {{"events", keyPressAndRelease(0)}, {"volume", "56,false"}}},
        {"media.volume_down", {}, "ok", {{"events", keyPressAndRelease(1)}, {"volume", "50,false"}}},
        {"media.mute", {}, "ok", {{"events", keyPressAndRelease(7)}, {"volume", "50,true"}}},
        {"media.set_volume", {{"level", 30}}, "ok", {{"scripts", "set volume output volume 30"}, {"volume", "30,true"}}},
        {"media.mute_off", {}, "ok", {{"scripts", "set volume output muted false"}, {"volume", "30,false"}}},
        {"media.mute_on", {}, "ok", {{"scripts", "set volume output muted true"}, {"volume", "30,true"}}},
        {"media.seek_back", {}, "ok",
         {{"scripts", tellMusic + "\nset p to (player position) + (-10)\nif p < 0 then set p to 0\nset player position to p\nend tell"},
          {"track", "paused at 90.000"}},
         musicInFront},
        {"media.seek_forward", {}, "ok",
         {{"scripts", tellMusic + "\nset p to (player position) + (10)\nif p < 0 then set p to 0\nset player position to p\nend tell"},
          {"track", "paused at 110.000"}},
         musicInFront},
        {"media.seek_to", {{"seconds", 60}}, "ok",
         {{"scripts", tellMusic + " to set player position to 60"}, {"track", "paused at 60.000"}}, pausedAt(100)},
        {"audio.set_output", {{"device", "AirPods Pro"}}, "ok", {{"output", "AirPods Pro"}, {"volume", "*"}}},
        {"audio.set_input", {{"device", "AirPods Pro"}}, "ok", {{"input", "AirPods Pro"}, {"mic", "*"}}},
        {"audio.set_app_volume", {{"app", "Music"}, {"level", 30}}, "ok", {{"mixer", "*"}}},
        {"audio.mute_app", {{"app", "Music"}}, "ok", {{"mixer", "*"}}},
        {"audio.unmute_app", {{"app", "Music"}}, "ok", {{"mixer", "*"}}},
        {"calls.mic_off", {}, "ok", {{"mic muted", "1"}}},
        {"calls.mic_on", {}, "ok", {{"mic muted", "0"}}},
        {"calls.set_mic_level", {{"level", 60}}, "ok", {{"mic", "60"}, {"scripts", "set volume input volume 60"}}},
        {"display.brightness_up", {}, "ok", {{"built-in", "*"}, {"monitor brightness", "70"}}},
        {"display.set_brightness", {{"level", 30}}, "ok", {{"built-in", "0.3"}, {"monitor brightness", "30"}}},
        {"display.brightness_down", {}, "ok", {{"built-in", "0.2"}, {"monitor brightness", "20"}}},
        {"display.warm_on", {}, "ok", {{"night shift", "on mode 0 strength 0.5"}}},
        {"display.warm_off", {}, "ok", {{"night shift", "off mode 0 strength 0.5"}}},
        {"display.set_warmth", {{"level", 80}}, "ok", {{"night shift", "on mode 0 strength 0.8"}}},
        // Night mode's brightness is, until one is set, each display's brightness as it is now.
        {"display.night_on", {}, "ok", {{"night shift", "on mode 1 strength 0.8"}}},
        {"display.night_off", {}, "ok", {{"night shift", "*"}}},
        {"display.set_night_warmth", {{"level", 30}}, "*", {}},
        {"display.set_night_brightness", {{"level", 30}}, "*", {}},
        {"display.set_contrast", {{"screen", "2"}, {"level", 60}}, "ok", {{"monitor contrast", "60"}}},
        {"display.set_preset", {{"screen", "2"}, {"preset", 6}}, "ok", {{"monitor preset", "6"}}},
        {"display.set_input", {{"screen", "2"}, {"input", 17}}, "ok", {{"monitor input", "17"}}},
        {"files.open_home", {}, "ok", {{"opened", "*"}}},
        {"files.open_downloads", {}, "ok", {{"opened", "*"}}},
        {"files.open_documents", {}, "ok", {{"opened", "*"}}},
        {"files.new_window", {}, "ok", {{"events", "keyDown 45 cmd; keyUp 45 cmd"}, {"front", "com.apple.finder"}, {"opened", "*"}}},
        {"files.empty_trash", {}, "ok", {{"scripts", "tell application \"Finder\" to empty trash"}}},
        {"files.compress_selection", {}, "err failed: Nothing selected",
         {{"scripts", "tell application \"Finder\" to get POSIX path of (selection as alias list)"}}},
        {"browser.new_tab", {}, "ok", {{"events", "keyDown 17 cmd; keyUp 17 cmd"}, {"front", "com.apple.Safari"}}},
        {"browser.reload", {}, "ok", {{"events", "keyDown 15 cmd; keyUp 15 cmd"}}},
        {"browser.back", {}, "ok", {{"events", "keyDown 33 cmd; keyUp 33 cmd"}}},
        {"video.play_pause", {}, "ok", {{"events", keyPressAndRelease(16)}, {"track", "playing at 100.000"}}, pausedAt(100)},
        {"video.fullscreen", {}, "ok", {{"events", "keyDown 3 ctrl+cmd; keyUp 3 ctrl+cmd"}}},
        {"music.next_track", {}, "ok", {{"events", "keyDown 124 cmd; keyUp 124 cmd"}, {"front", "com.apple.Music"}}},
        {"music.shuffle", {}, "ok", {{"music", "all|true"}, {"scripts", "tell application \"Music\"\nset shuffle enabled to not shuffle enabled\nend tell"}}},
        {"music.shuffle_off", {}, "ok", {{"music", "all|false"}, {"scripts", musicState + "; " + tellMusic + " to set shuffle enabled to false"}}},
        {"music.shuffle_on", {}, "ok", {{"music", "all|true"}, {"scripts", musicState + "; " + tellMusic + " to set shuffle enabled to true"}}},
        {"music.repeat", {}, "ok", {{"music", "one|true"}, {"scripts", "*"}}},
        {"music.repeat_off", {}, "ok", {{"music", "off|true"}, {"scripts", musicState + "; " + tellMusic + " to set song repeat to off"}}},
        {"music.repeat_all", {}, "ok", {{"music", "all|true"}, {"scripts", musicState + "; " + tellMusic + " to set song repeat to all"}}},
        {"music.repeat_one", {}, "ok", {{"music", "one|true"}, {"scripts", musicState + "; " + tellMusic + " to set song repeat to one"}}},
        {"music.favorite", {}, "ok", {{"scripts", "tell application \"Music\" to set favorited of current track to true"}}},
        {"slides.next", {}, "ok",
         {{"events", "keyDown 124; keyUp 124"}, {"front", "com.apple.iWork.Keynote"}, {"keynote", slide(3, false)}}},
        {"slides.previous", {}, "ok", {{"events", "keyDown 123; keyUp 123"}, {"keynote", slide(2, false)}}},
        {"slides.start", {}, "ok", {{"events", "keyDown 35 alt+cmd; keyUp 35 alt+cmd"}, {"keynote", slide(2, true)}}},
        {"slides.keynote_play_from_start", {}, "ok",
         {{"keynote", slide(1, true)},
          {"scripts", "tell application id \"com.apple.iWork.Keynote\" to start (front document) from (slide 1 of front document)"}}},
    };

    // Comparing the two sets fails both for a catalogue action without a row and for a row whose
    // action no longer exists. Actions beginning with "stream." are left out and have no rows.
    std::set<std::string> inTable, inCatalogue;
    for (const auto& row : rows) inTable.insert(row.id);
    for (const auto& [actionID, action] : Catalogue::load().actions)
        if (!actionID.starts_with("stream.")) inCatalogue.insert(actionID);
    EXPECT_EQ(inTable, inCatalogue);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        if (row.before) row.before();
        // The order is fixed: read() runs scripts itself, so the mark is set after it, and noted()
        // is called before the second read(). Otherwise the test's own scripts could be listed as
        // the action's.
        const auto before = read();
        mark();
        // A row's {} for the parameters makes a null message; the phone sends an empty object in
        // its place.
        const auto answer = run(row.id, row.params.is_null() ? Message::object() : row.params);
        auto seen = noted();
        // The names from noted() and from read() don't overlap, so the merge, which keeps an entry
        // already there, loses nothing.
        seen.merge(changed(before, read()));
        if (std::string(row.answer) != "*") {
            EXPECT_EQ(answer, row.answer);
        }
        // Each "*" becomes the value seen, if there was one. If the reading didn't change, the "*"
        // stays and the comparison fails, so "*" demands some change while leaving open which.
        Readings expected = row.effects;
        for (auto& [name, value] : expected)
            if (value == "*" && seen.contains(name)) value = seen[name];
        EXPECT_EQ(seen, expected) << answer;
    }
}

// The media keys act on the Mac's sound as a Mac's keys do, and the phone watching the volume
// sees each change at its next reading.
TEST_F(CatalogueOnTheMac, TheVolumeKeysShowInTheVolumePush) {
    phone->send({{"t", "sub"}, {"topics", {"volume"}}});
    EXPECT_EQ(phone->waitFor("volume"), (Message{{"t", "volume"}, {"level", 50}, {"muted", false}}));
    // Each expectation builds on the last: up gives 56, mute keeps the 56 and sets the mute, and
    // down goes to 50 and clears it.
    for (const auto& [key, level, muted] : {std::tuple{"media.volume_up", 56, false}, std::tuple{"media.mute", 56, true},
                                            std::tuple{"media.volume_down", 50, false}}) {
        EXPECT_EQ(run(key, Message::object()), "ok");
        // run() drops the pushes it meets while waiting for its answer. Moving the program on
        // after the answer brings the reading whose push waitFor then takes.
        program.advance(1);
        EXPECT_EQ(phone->waitFor("volume"), (Message{{"t", "volume"}, {"level", level}, {"muted", muted}})) << key;
    }
}

}  // namespace
}  // namespace corvane
