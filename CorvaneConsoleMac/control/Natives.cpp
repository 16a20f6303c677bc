// The built-in native actions: what a Mac step's "native" names when keys, a media key, a folder
// or a menu command can't say it. Each reads the run step's parameters, checks them, and drives
// the Mac through its own facilities, scripts, programs or the power timers.
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>

#include "CorvaneConsoleMac/control/AccessibilityReads.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/control/Music.h"
#include "CorvaneConsoleMac/control/PowerTimers.h"
#include "CorvaneCore/control/Parameters.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/ApplicationServices/CoreDock.h"
#include "Platform/CoreFoundation/Preferences.h"
#include "Platform/Foundation/Files.h"
#include "Platform/IOKit/PowerAssertions.h"
#include "Platform/Login/Login.h"
#include "Platform/Process/Launcher.h"

namespace corvane {

namespace {

// Every native action this program performs, in the order phones and catalogue writers know them.
constexpr std::array<std::string_view, 70> nativeIDs{
    "system.open_settings",        "system.open_file_manager",   "system.open_terminal",
    "system.show_app_launcher",    "system.close_window",        "system.show_desktop",
    "system.all_windows",          "system.screenshot",          "system.screenshot_full",
    "system.screenshot_area",      "system.screenshot_window",   "system.copy_screen",
    "system.copy_area",            "system.record_screen",       "media.set_volume",
    "power.sleep",                 "power.display_off",          "power.wake_screen",
    "power.restart",               "power.shutdown",             "power.log_out",
    "power.keep_awake",            "power.sleep_timer",          "power.sleep_timer_cancel",
    "pointer.find",                "power.screen_off_timer",     "power.screen_off_timer_cancel",
    "power.lock_timer",            "power.lock_timer_cancel",    "files.empty_trash",
    "files.compress_selection",    "music.shuffle",              "music.repeat",
    "music.favorite",              "slides.keynote_play_from_start", "media.seek_back",
    "media.seek_forward",          "media.mute_on",              "media.mute_off",
    "calls.mic_off",               "calls.mic_on",               "calls.set_mic_level",
    "media.seek_to",               "music.repeat_off",           "music.repeat_all",
    "music.repeat_one",            "music.shuffle_on",           "music.shuffle_off",
    "display.set_brightness",      "display.brightness_up",      "display.brightness_down",
    "display.warm_on",             "display.warm_off",           "display.set_warmth",
    "display.night_on",            "display.night_off",          "display.set_night_warmth",
    "display.set_night_brightness", "display.set_contrast",      "display.set_preset",
    "display.set_input",           "audio.set_output",           "audio.set_input",
    "audio.set_app_volume",        "audio.mute_app",             "audio.unmute_app",
    "stream.switch_scene",         "stream.set_source_volume",   "stream.mute_source",
    "stream.unmute_source"};

constexpr std::int64_t maxMinutes = 1440;
constexpr std::int64_t maxSeekSeconds = 86400;
constexpr std::int64_t maxAppLevel = 200;

// The system's screenshot shortcuts, by their symbolic hot-key number, as they are until the user
// changes them.
struct ScreenshotKey {
    int number;
    const char* title;
    int keyCode;
    std::uint64_t flags;
};
constexpr ScreenshotKey screenshotKeys[] = {
    {28, "Save picture of screen as a file", 20, 0x120000},
    {29, "Copy picture of screen to the clipboard", 20, 0x160000},
    {30, "Save picture of selected area as a file", 21, 0x120000},
    {31, "Copy picture of selected area to the clipboard", 21, 0x160000},
};

constexpr int spaceKey = 49;

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The level an app's volume is set to: a whole number of at least 0, above the mixer's top
// counting as its top.
std::int64_t appLevel(const Message& params) {
    auto level = Parameters::whole(params, "level");
    if (!level || *level < 0) throw RunFailure("bad_request");
    return std::min(*level, maxAppLevel);
}

}  // namespace

const std::set<std::string>& Actions::builtNatives() {
    static const std::set<std::string> built(nativeIDs.begin(), nativeIDs.end());
    return built;
}

void Actions::native(const std::string& id, const Message& params) {
    if (!builtNatives().contains(id)) throw RunFailure("failed", std::nullopt, "Not built yet in this test version");
    say("native " + id);

    using Native = void (*)(Actions&, const Message&);
    static const std::map<std::string_view, Native> natives{
        {"system.open_settings", [](Actions& a, const Message&) { a.openBundle({"com.apple.systempreferences"}); }},
        {"system.open_file_manager",
         [](Actions& a, const Message&) {
             if (a.dryRun) return;
             auto& workspace = platform::Workspace::shared();
             workspace.selectFile("", platform::homeDirectory());
             workspace.activate("com.apple.finder");
         }},
        {"system.open_terminal", [](Actions& a, const Message&) { a.openBundle({"com.apple.Terminal"}); }},
        {"system.show_app_launcher",
         [](Actions& a, const Message&) { a.openBundle({"com.apple.apps.launcher", "com.apple.launchpad.launcher"}); }},
        {"system.close_window", [](Actions& a, const Message&) { a.closeFrontWindow(); }},
        {"system.show_desktop", [](Actions& a, const Message&) { a.dock("com.apple.showdesktop.awake", {"1"}); }},
        {"system.all_windows", [](Actions& a, const Message&) { a.dock("com.apple.expose.awake", {}); }},
        {"system.screenshot", [](Actions& a, const Message&) { a.openBundle({"com.apple.screenshot.launcher"}); }},
        {"system.screenshot_full", [](Actions& a, const Message&) { a.pressScreenshotShortcut(28); }},
        {"system.screenshot_area", [](Actions& a, const Message&) { a.pressScreenshotShortcut(30); }},
        {"system.screenshot_window",
         [](Actions& a, const Message&) {
             a.pressScreenshotShortcut(30);
             // Space turns the area picker into the window picker once it is on screen.
             Input* input = a.input_;
             if (!input) return;
             std::weak_ptr<int> engine = a.life_;
             a.clock().schedule(DispatchQueue::main(), seconds(0.35), [engine, input] {
                 if (engine.lock()) input->tapCode(spaceKey, 0, "space (pick a window)");
             });
         }},
        {"system.copy_screen", [](Actions& a, const Message&) { a.pressScreenshotShortcut(29); }},
        {"system.copy_area", [](Actions& a, const Message&) { a.pressScreenshotShortcut(31); }},
        {"system.record_screen",
         [](Actions& a, const Message&) {
             if (a.dryRun) return a.say("would open the screenshot toolbar to record");
             a.scripts_.appleScript("tell application \"QuickTime Player\"\nactivate\nnew screen recording\nend tell");
         }},
        {"media.set_volume",
         [](Actions& a, const Message& p) {
             auto level = Parameters::wholeIn(p, "level", 0, 100);
             a.scripts_.appleScript("set volume output volume " + std::to_string(level));
         }},
        {"power.sleep", [](Actions& a, const Message&) { a.scripts_.shell(platform::Launcher::pmset, {"sleepnow"}); }},
        {"power.display_off",
         [](Actions& a, const Message&) { a.scripts_.shell(platform::Launcher::pmset, {"displaysleepnow"}); }},
        {"power.wake_screen", [](Actions& a, const Message&) { a.wakeScreen(); }},
        {"power.restart",
         [](Actions& a, const Message&) {
             a.scripts_.appleScript("tell application \"loginwindow\" to \xC2\xAB" "event aevtrrst\xC2\xBB");
         }},
        {"power.shutdown",
         [](Actions& a, const Message&) {
             a.scripts_.appleScript("tell application \"loginwindow\" to \xC2\xAB" "event aevtrsdn\xC2\xBB");
         }},
        {"power.log_out",
         [](Actions& a, const Message&) {
             a.scripts_.appleScript("tell application \"loginwindow\" to \xC2\xAB" "event aevtrlgo\xC2\xBB");
         }},
        {"power.keep_awake",
         [](Actions& a, const Message& p) {
             auto minutes = Parameters::wholeIn(p, "minutes", 0, maxMinutes);
             a.power_->setKeepAwake(minutes, minutes != 0 && Parameters::boolean(p, "until_off", false));
         }},
        {"power.sleep_timer",
         [](Actions& a, const Message& p) {
             auto minutes = Parameters::wholeIn(p, "minutes", 1, maxMinutes);
             a.power_->setSleepTimer(minutes, Parameters::boolean(p, "pause_media", true));
         }},
        {"power.sleep_timer_cancel", [](Actions& a, const Message&) { a.power_->setSleepTimer(0, false); }},
        {"pointer.find",
         [](Actions& a, const Message&) {
             if (!a.dryRun && a.showPointer_) a.showPointer_();
         }},
        {"power.screen_off_timer",
         [](Actions& a, const Message& p) {
             auto minutes = Parameters::wholeIn(p, "minutes", 1, maxMinutes);
             const Scripts* scripts = &a.scripts_;  // the timer goes with the engine that owns both
             a.power_->setTimer(PowerTimers::screenOffKey, minutes,
                                [scripts] { scripts->shell(platform::Launcher::pmset, {"displaysleepnow"}); });
         }},
        {"power.screen_off_timer_cancel",
         [](Actions& a, const Message&) { a.power_->setTimer(PowerTimers::screenOffKey, 0, {}); }},
        {"power.lock_timer",
         [](Actions& a, const Message& p) {
             auto minutes = Parameters::wholeIn(p, "minutes", 1, maxMinutes);
             a.power_->setTimer(PowerTimers::lockKey, minutes, [engine = &a] { engine->lockScreenNow(); });
         }},
        {"power.lock_timer_cancel",
         [](Actions& a, const Message&) { a.power_->setTimer(PowerTimers::lockKey, 0, {}); }},
        {"files.empty_trash",
         [](Actions& a, const Message&) { a.scripts_.appleScript("tell application \"Finder\" to empty trash"); }},
        {"files.compress_selection", [](Actions& a, const Message&) { a.compressFinderSelection(); }},
        {"music.shuffle",
         [](Actions& a, const Message&) {
             a.scripts_.appleScript(
                 a.music_->musicScript("set shuffle enabled to not shuffle enabled", "set shuffling to not shuffling"));
         }},
        {"music.repeat",
         [](Actions& a, const Message&) {
             a.scripts_.appleScript(a.music_->musicScript("if song repeat is off then\n"
                                                          "set song repeat to all\n"
                                                          "else if song repeat is all then\n"
                                                          "set song repeat to one\n"
                                                          "else\n"
                                                          "set song repeat to off\n"
                                                          "end if",
                                                          "set repeating to not repeating"));
         }},
        {"music.favorite",
         [](Actions& a, const Message&) {
             a.scripts_.appleScript("tell application \"Music\" to set favorited of current track to true");
         }},
        {"slides.keynote_play_from_start", [](Actions& a, const Message&) { a.keynoteFromStart(); }},
        {"media.seek_back", [](Actions& a, const Message&) { a.music_->seek(-10); }},
        {"media.seek_forward", [](Actions& a, const Message&) { a.music_->seek(10); }},
        {"media.mute_on", [](Actions& a, const Message&) { a.scripts_.appleScript("set volume output muted true"); }},
        {"media.mute_off", [](Actions& a, const Message&) { a.scripts_.appleScript("set volume output muted false"); }},
        {"calls.mic_off",
         [](Actions& a, const Message&) {
             if (a.dryRun) return a.say("microphone muted");
             a.facilities_.mic->set(true);
         }},
        {"calls.mic_on",
         [](Actions& a, const Message&) {
             if (a.dryRun) return a.say("microphone unmuted");
             a.facilities_.mic->set(false);
         }},
        {"calls.set_mic_level",
         [](Actions& a, const Message& p) {
             auto level = Parameters::wholeIn(p, "level", 0, 100);
             if (a.dryRun) return a.say("microphone level " + std::to_string(level));
             a.facilities_.mic->setLevel(level);
         }},
        {"media.seek_to",
         [](Actions& a, const Message& p) {
             auto position = Parameters::wholeIn(p, "seconds", 0, maxSeekSeconds);
             a.say("jump to " + std::to_string(position) + " s");
             a.facilities_.nowPlaying->seek(position);
         }},
        {"music.repeat_off", [](Actions& a, const Message&) { a.music_->setRepeat("off"); }},
        {"music.repeat_all", [](Actions& a, const Message&) { a.music_->setRepeat("all"); }},
        {"music.repeat_one", [](Actions& a, const Message&) { a.music_->setRepeat("one"); }},
        {"music.shuffle_on", [](Actions& a, const Message&) { a.music_->setShuffle(true); }},
        {"music.shuffle_off", [](Actions& a, const Message&) { a.music_->setShuffle(false); }},
        {"audio.set_output",
         [](Actions& a, const Message& p) {
             auto device = Parameters::nonEmptyText(p, "device");
             a.facilities_.sound->use(device, true, a.dryRun);
             if (a.dryRun) a.say("would switch the output to " + device);
         }},
        {"audio.set_input",
         [](Actions& a, const Message& p) {
             auto device = Parameters::nonEmptyText(p, "device");
             a.facilities_.sound->use(device, false, a.dryRun);
             if (a.dryRun) a.say("would switch the microphone to " + device);
         }},
        {"audio.set_app_volume",
         [](Actions& a, const Message& p) {
             auto app = Parameters::nonEmptyText(p, "app");
             a.facilities_.mixer->set(app, appLevel(p), std::nullopt);
         }},
        {"audio.mute_app",
         [](Actions& a, const Message& p) {
             a.facilities_.mixer->set(Parameters::nonEmptyText(p, "app"), std::nullopt, true);
         }},
        {"audio.unmute_app",
         [](Actions& a, const Message& p) {
             a.facilities_.mixer->set(Parameters::nonEmptyText(p, "app"), std::nullopt, false);
         }},
    };

    if (id.starts_with("display.")) return display(id, params);
    auto found = natives.find(id);
    // The streaming natives are carried out by the streaming app before a Mac step is reached.
    if (found == natives.end()) throw RunFailure("failed", std::nullopt, "Not built yet");
    found->second(*this, params);
}

// ---- the operations behind them --------------------------------------------------------------

void Actions::display(const std::string& id, const Message& params) {
    auto screens = facilities_.screens;
    // The displays are only ever touched on their own queue; the run waits for it.
    screens->queue().sync([&] { screens->run(id, params); });
}

void Actions::dock(const std::string& name, const std::vector<std::string>& fallback) {
    if (dryRun) return;
    if (!dockSend_) dockSend_ = platform::CoreDock::lookUpSendNotification();
    if (*dockSend_) return (**dockSend_)(name, 0);
    if (!platform::Launcher::shared().isExecutableFile(platform::Launcher::missionControl))
        throw RunFailure("failed", std::nullopt, "Mission Control not found");
    scripts_.shell(platform::Launcher::missionControl, fallback);
}

void Actions::pressScreenshotShortcut(int number) {
    const ScreenshotKey* row = nullptr;
    for (const auto& key : screenshotKeys)
        if (key.number == number) row = &key;
    if (!row) return;
    int keyCode = row->keyCode;
    std::uint64_t flags = row->flags;
    // The user may have changed the shortcut, or turned it off.
    auto hotKeys = platform::Preferences::copyAppValue("AppleSymbolicHotKeys", "com.apple.symbolichotkeys");
    const Message* entry = nullptr;
    if (hotKeys && hotKeys->is_object())
        if (auto it = hotKeys->find(std::to_string(number)); it != hotKeys->end() && it->is_object()) entry = &*it;
    if (entry) {
        if (auto enabled = entry->find("enabled");
            enabled != entry->end() && enabled->is_number_integer() && enabled->get<std::int64_t>() == 0)
            throw RunFailure("failed", std::nullopt,
                             std::string("The Mac\xE2\x80\x99s \xE2\x80\x9C") + row->title +
                                 "\xE2\x80\x9D shortcut is off. Turn it on in System Settings \xE2\x80\xBA Keyboard "
                                 "\xE2\x80\xBA Keyboard Shortcuts \xE2\x80\xBA Screenshots.");
        auto value = entry->find("value");
        if (value != entry->end() && value->is_object()) {
            auto parameters = value->find("parameters");
            if (parameters != value->end() && parameters->is_array()) {
                std::vector<double> numbers;
                for (const auto& p : *parameters)
                    if (p.is_number()) numbers.push_back(p.get<double>());
                if (numbers.size() == 3) {
                    keyCode = static_cast<int>(numbers[1]);
                    if (numbers[2] >= 0) flags = static_cast<std::uint64_t>(numbers[2]);
                }
            }
        }
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(flags));
    input().tapCode(keyCode, flags,
                    "code " + std::to_string(keyCode) + " flags 0x" + hex + " (" + lowercase(row->title) + ")");
}

void Actions::closeFrontWindow() {
    if (dryRun) return;
    namespace AX = platform::Accessibility;
    if (!AX::isProcessTrusted()) throw RunFailure("needs_permission", std::string("accessibility"));
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front) throw RunFailure("failed", std::nullopt, "No app in front");
    auto window = AccessibilityReads::element(AX::createApplication(front->processIdentifier), "AXFocusedWindow");
    if (!window) throw RunFailure("failed", std::nullopt, "No window in front");
    auto closeButton = AccessibilityReads::element(*window, "AXCloseButton");
    if (closeButton && AX::performAction(*closeButton, "AXPress") == AX::Error::success) return;
    // A window without a close button of its own may still close by its app's command.
    keys("cmd+w");
}

void Actions::lockScreenNow() {
    if (auto lock = platform::Login::lookUpLockScreenImmediate()) return (*lock)();
    try {
        input().combo("ctrl+cmd+q");
    } catch (const std::exception&) {
    }
}

void Actions::wakeScreen() {
    if (dryRun) return say("would wake the screen");
    auto assertion = platform::IOKit::declareUserActivity("Corvane Remote: wake");
    if (!assertion) return;
    clock().schedule(DispatchQueue::main(), seconds(5), [id = *assertion] { platform::IOKit::releaseAssertion(id); });
}

void Actions::keynoteFromStart() {
    const std::vector<std::string> ids{"com.apple.Keynote", "com.apple.iWork.Keynote"};
    auto& workspace = platform::Workspace::shared();
    std::optional<std::string> chosen;
    auto running = workspace.runningApplications();
    for (const auto& id : ids)
        for (const auto& app : running)
            if (!chosen && app.bundleIdentifier == id) chosen = id;
    for (const auto& id : ids)
        if (!chosen && workspace.urlForApplication(id)) chosen = id;
    if (!chosen) throw RunFailure("target_not_running", std::string("presentation"));
    scripts_.appleScript("tell application id \"" + *chosen +
                         "\" to start (front document) from (slide 1 of front document)");
}

void Actions::compressFinderSelection() {
    if (dryRun) return;
    platform::AppleScript script("tell application \"Finder\" to get POSIX path of (selection as alias list)");
    std::vector<std::string> paths;
    if (script.compile()) {
        auto outcome = script.execute();
        if (outcome.error) throw RunFailure("needs_permission", std::string("automation_finder"));
        if (!outcome.result.items.empty()) {
            for (const auto& item : outcome.result.items)
                if (item.stringValue) paths.push_back(*item.stringValue);
        } else if (outcome.result.stringValue) {
            paths.push_back(*outcome.result.stringValue);
        }
    }
    if (paths.empty()) throw RunFailure("failed", std::nullopt, "Nothing selected");

    // A folder's path ends in "/"; its name is the part before that.
    std::filesystem::path first = paths.front();
    if (first.has_relative_path() && !first.has_filename()) first = first.parent_path();
    std::string name = paths.size() == 1 && first.has_filename() ? first.filename().string() : "Archive";
    const std::string archive = (first.parent_path() / (name + ".zip")).string();

    std::vector<std::string> arguments{"-c", "-k", "--sequesterRsrc", "--keepParent"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    arguments.push_back(archive);
    if (!platform::Launcher::shared().launch(platform::Launcher::ditto, arguments))
        throw std::runtime_error("ditto could not be started");
}

}  // namespace corvane
