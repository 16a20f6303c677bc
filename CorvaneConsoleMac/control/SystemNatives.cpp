// The natives of the system: its apps, windows, screenshots and files.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "CorvaneConsoleMac/control/AccessibilityReads.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreFoundation/Preferences.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Process/Launcher.h"

namespace corvane {

namespace {

// The system's screenshot shortcuts, by their symbolic hot-key number, as they are until the user
// changes them.
struct ScreenshotKey {
    int number;
    const char* title;
    int keyCode;
    std::uint64_t flags;
};
// A row's key code and flags are only the starting values: pressScreenshotShortcut() replaces them
// with the user's own where the preferences hold usable ones. The title also appears in its error
// message and, in lower case, in its log text.
constexpr ScreenshotKey screenshotKeys[] = {
    {28, "Save picture of screen as a file", 20, 0x120000},
    {29, "Copy picture of screen to the clipboard", 20, 0x160000},
    {30, "Save picture of selected area as a file", 21, 0x120000},
    {31, "Copy picture of selected area to the clipboard", 21, 0x160000},
};

constexpr int spaceKey = 49;

std::string lowercase(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for a negative char
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Sends the Dock the notification `name` when the context has a function for that, and otherwise
// starts the Mission Control program with `fallback` as its arguments. A dry run returns before
// either way is looked at, so it doesn't report a missing program.
void dock(const NativeContext& c, const std::string& name, const std::vector<std::string>& fallback) {
    if (c.dryRun()) return;
    if (const auto& send = c.dockSend()) return (*send)(name, 0);
    if (!platform::Launcher::shared().isExecutableFile(platform::Launcher::missionControl))
        throw RunFailure("failed", std::nullopt, "Mission Control not found");
    c.scripts().shell(platform::Launcher::missionControl, fallback);
}

// Taps the shortcut with this symbolic hot-key number, as the user has it set. A number without a
// row in screenshotKeys does nothing and reports nothing, so a new caller needs its row there
// first.
void pressScreenshotShortcut(const NativeContext& c, int number) {
    const ScreenshotKey* row = nullptr;
    for (const auto& key : screenshotKeys)
        if (key.number == number) row = &key;
    if (!row) return;
    int keyCode = row->keyCode;
    std::uint64_t flags = row->flags;
    // The user may have changed the shortcut, or turned it off.
    auto hotKeys = platform::Preferences::copyAppValue("AppleSymbolicHotKeys", "com.apple.symbolichotkeys");
    // Stays null when the preference is absent or has another shape, and the row's own key code
    // and flags then apply.
    const Message* entry = nullptr;
    if (hotKeys && hotKeys->is_object())
        if (auto it = hotKeys->find(std::to_string(number)); it != hotKeys->end() && it->is_object()) entry = &*it;
    if (entry) {
        // Only an integer 0 counts as off. An entry without "enabled" is taken as on, and its
        // parameters are still read.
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
                // Exactly three numbers are expected: the second is the key code and the third the
                // flags, while the first isn't used. For example, [52, 21, 1179648] gives key code
                // 21 and flags 0x120000. With any other count the row's values stay.
                if (numbers.size() == 3) {
                    keyCode = static_cast<int>(numbers[1]);
                    // Converting a negative double to an unsigned type is undefined, so a negative
                    // third number leaves the row's flags in place, although the key code above
                    // has already been taken over.
                    if (numbers[2] >= 0) flags = static_cast<std::uint64_t>(numbers[2]);
                }
            }
        }
    }
    // 64 bits make at most 16 hex digits, so the text and its closing zero fit.
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(flags));
    c.input().tapCode(keyCode, flags,
                      "code " + std::to_string(keyCode) + " flags 0x" + hex + " (" + lowercase(row->title) + ")");
}

// Presses the close button of the front app's focused window, or sends cmd+w when that doesn't
// work. Permission, front app and window are checked in that order, each with its own failure, so
// cmd+w isn't sent when one of them is missing. A dry run returns before the permission check.
void closeFrontWindow(const NativeContext& c) {
    if (c.dryRun()) return;
    namespace AX = platform::Accessibility;
    if (!AX::isProcessTrusted()) throw RunFailure("needs_permission", std::string("accessibility"));
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front) throw RunFailure("failed", std::nullopt, "No app in front");
    auto window = AccessibilityReads::element(AX::createApplication(front->processIdentifier), "AXFocusedWindow");
    if (!window) throw RunFailure("failed", std::nullopt, "No window in front");
    auto closeButton = AccessibilityReads::element(*window, "AXCloseButton");
    // A button that refuses the press leads to cmd+w just as a missing one does. After a
    // successful press the return is essential, as the keystroke could close a second window.
    if (closeButton && AX::performAction(*closeButton, "AXPress") == AX::Error::success) return;
    // A window without a close button of its own may still close by its app's command.
    c.keys("cmd+w");
}

// Starts the front Keynote document from its first slide. There is no dry-run test here because
// Scripts::appleScript() makes its own; the search for the app still happens, so a dry run also
// throws when no Keynote is found.
void keynoteFromStart(const NativeContext& c) {
    const std::vector<std::string> ids{"com.apple.Keynote", "com.apple.iWork.Keynote"};
    auto& workspace = platform::Workspace::shared();
    std::optional<std::string> chosen;
    auto running = workspace.runningApplications();
    // A running copy wins over one that is merely installed: if the second identifier is running
    // and the first is only on disk, the second is chosen. Among running copies the order of `ids`
    // decides.
    for (const auto& id : ids)
        for (const auto& app : running)
            if (!chosen && app.bundleIdentifier == id) chosen = id;
    for (const auto& id : ids)
        if (!chosen && workspace.urlForApplication(id)) chosen = id;
    if (!chosen) throw RunFailure("target_not_running", std::string("presentation"));
    c.scripts().appleScript("tell application id \"" + *chosen +
                            "\" to start (front document) from (slide 1 of front document)");
}

// Asks the Finder for the selected paths and starts ditto to pack them into a zip beside the first
// one. The script is run here and not through Scripts::appleScript(), which returns no result, so
// the dry run has to be tested here too.
void compressFinderSelection(const NativeContext& c) {
    if (c.dryRun()) return;
    platform::AppleScript script("tell application \"Finder\" to get POSIX path of (selection as alias list)");
    std::vector<std::string> paths;
    // A script that doesn't compile leaves `paths` empty and ends in "Nothing selected" below.
    if (script.compile()) {
        auto outcome = script.execute();
        if (outcome.error) throw RunFailure("needs_permission", std::string("automation_finder"));
        // A list gives one path for each item that has a string; a result without items is read as
        // a single path.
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
    // One selected folder "/Users/a/Docs/" has become "/Users/a/Docs" by now and gives
    // "/Users/a/Docs.zip"; one file "/Users/a/x.txt" gives "/Users/a/x.txt.zip". Several items
    // give "Archive.zip" in the folder of the first. The root "/" has no name, so it is called
    // "Archive" as well.
    std::string name = paths.size() == 1 && first.has_filename() ? first.filename().string() : "Archive";
    const std::string archive = (first.parent_path() / (name + ".zip")).string();

    std::vector<std::string> arguments{"-c", "-k", "--sequesterRsrc", "--keepParent"};
    // Each path is an argument of its own, so spaces and quotes in names need no escaping. The
    // archive must come last, since ditto takes its last argument as the destination.
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    arguments.push_back(archive);
    if (!platform::Launcher::shared().launch(platform::Launcher::ditto, arguments))
        throw std::runtime_error("ditto could not be started");
}


// Each entry ties an action's name to what it needs and to the function that performs it. The
// numbers given to pressScreenshotShortcut() must be among those in screenshotKeys, or the action
// silently does nothing.
constexpr NativeAction systemList[] = {
    {"system.open_settings", NativeNeed::nothing, [](const NativeContext& c, const Message&) { c.openBundle({"com.apple.systempreferences"}); }},
    {"system.open_file_manager", NativeNeed::nothing,
     [](const NativeContext& c, const Message&) {
         if (c.dryRun()) return;
         auto& workspace = platform::Workspace::shared();
         workspace.selectFile("", platform::homeDirectory());
         workspace.activate("com.apple.finder");
     }},
    {"system.open_terminal", NativeNeed::nothing, [](const NativeContext& c, const Message&) { c.openBundle({"com.apple.Terminal"}); }},
    {"system.show_app_launcher", NativeNeed::nothing,
     [](const NativeContext& c, const Message&) { c.openBundle({"com.apple.apps.launcher", "com.apple.launchpad.launcher"}); }},
    {"system.close_window", NativeNeed::nothing, [](const NativeContext& c, const Message&) { closeFrontWindow(c); }},
    {"system.show_desktop", NativeNeed::nothing, [](const NativeContext& c, const Message&) { dock(c, "com.apple.showdesktop.awake", {"1"}); }},
    {"system.all_windows", NativeNeed::nothing, [](const NativeContext& c, const Message&) { dock(c, "com.apple.expose.awake", {}); }},
    {"system.screenshot", NativeNeed::nothing, [](const NativeContext& c, const Message&) { c.openBundle({"com.apple.screenshot.launcher"}); }},
    {"system.screenshot_full", NativeNeed::input, [](const NativeContext& c, const Message&) { pressScreenshotShortcut(c, 28); }},
    {"system.screenshot_area", NativeNeed::input, [](const NativeContext& c, const Message&) { pressScreenshotShortcut(c, 30); }},
    {"system.screenshot_window", NativeNeed::input,
     [](const NativeContext& c, const Message&) {
         // Starts as the area shortcut, number 30. If that shortcut is turned off this throws, and
         // the space below is never scheduled.
         pressScreenshotShortcut(c, 30);
         // Space turns the area picker into the window picker once it is on screen.
         Input* input = c.inputIfAny();
         // Without an input object there is nothing to send the space with, so the action ends
         // with the area picker.
         if (!input) return;
         // The tap runs later on the main queue, after this call has returned, so it captures no
         // reference to the context. It holds the engine's life token and sends the key only if
         // lock() still succeeds; without that check the plain `input` pointer could be used after
         // the engine is gone.
         c.clock().schedule(DispatchQueue::main(), seconds(0.35), [engine = c.life(), input] {
             if (engine.lock()) input->tapCode(spaceKey, 0, "space (pick a window)");
         });
     }},
    {"system.copy_screen", NativeNeed::input, [](const NativeContext& c, const Message&) { pressScreenshotShortcut(c, 29); }},
    {"system.copy_area", NativeNeed::input, [](const NativeContext& c, const Message&) { pressScreenshotShortcut(c, 31); }},
    {"system.record_screen", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) {
         // Scripts::appleScript() would skip the script in a dry run without a word, so the line
         // is logged here.
         if (c.dryRun()) return c.say("would open the screenshot toolbar to record");
         c.scripts().appleScript("tell application \"QuickTime Player\"\nactivate\nnew screen recording\nend tell");
     }},
    {"pointer.find", NativeNeed::nothing, [](const NativeContext& c, const Message&) { c.showPointer(); }},
    {"files.empty_trash", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) { c.scripts().appleScript("tell application \"Finder\" to empty trash"); }},
    {"files.compress_selection", NativeNeed::nothing, [](const NativeContext& c, const Message&) { compressFinderSelection(c); }},
    {"slides.keynote_play_from_start", NativeNeed::scripts, [](const NativeContext& c, const Message&) { keynoteFromStart(c); }},
};

}  // namespace

// Gives a view of the static table, not a copy; it stays valid as long as the program runs.
std::span<const NativeAction> systemNatives() { return systemList; }

}  // namespace corvane
