#pragma once
// Simulated apps for the control tests: menu bars, windows and browsers in the Accessibility and
// Apple event stand-ins, and an action engine over a small catalogue with its log and pauses.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/WindowList.h"
#include "Platform/CoreServices/AppleEvents.h"
#include "Platform/Security/Keychain.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {

namespace AX = platform::Accessibility;
namespace AE = platform::AppleEvents;
using NodeRef = std::shared_ptr<AX::Node>;

// A menu item; `enabled` nothing leaves its enabled state unreadable.
inline NodeRef menuItem(const std::string& title, std::optional<bool> enabled = true) {
    auto item = AX::Node::make("AXMenuItem", {{"AXTitle", title}});
    if (enabled) item->attributes["AXEnabled"] = *enabled;
    return item;
}

// A top-level menu: the menu bar item, its menu, the menu's items.
inline NodeRef menu(const std::string& title, std::vector<NodeRef> items) {
    return AX::Node::make("AXMenuBarItem", {{"AXTitle", title}}, {AX::Node::make("AXMenu", {}, std::move(items))});
}

inline NodeRef appWithMenus(std::vector<NodeRef> menus) {
    return AX::Node::make("AXApplication", {{"AXMenuBar", AX::Node::make("AXMenuBar", {}, std::move(menus))}});
}

inline NodeRef appWithWindows(std::size_t count) {
    std::vector<NodeRef> windows;
    for (std::size_t i = 0; i < count; ++i) windows.push_back(AX::Node::make("AXWindow"));
    return AX::Node::make("AXApplication", {{"AXWindows", windows}});
}

// Records the log and lets a test wait for a line that another thread writes.
class LogBook {
public:
    LogFunction function() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// The stand-ins as a Mac with nothing running starts.
inline void resetMacApps() {
    platform::Workspace::shared().resetApplications();
    AX::resetApplications();
    AX::setProcessTrusted(true);
    AE::resetAutomation();
    platform::CoreGraphics::setWindowList({});
}

// An app that runs and is in front.
inline void putInFront(const platform::RunningApplication& app) {
    auto& workspace = platform::Workspace::shared();
    auto running = workspace.runningApplications();
    running.push_back(app);
    workspace.setRunningApplications(running);
    workspace.setFrontmostApplication(app);
}

// Safari or a Chromium browser at `pid` that this program may read, showing `address`.
inline void browserShowing(const platform::RunningApplication& app, const std::string& address) {
    bool safari = app.bundleIdentifier == "com.apple.Safari";
    AE::setAutomationPermission(app.processIdentifier, AE::noErr);
    AE::setScriptableBrowser(app.processIdentifier,
                             {AE::fourCharCode(safari ? "cTab" : "acTa"), AE::fourCharCode(safari ? "pURL" : "URL "), {address}});
    putInFront(app);
}

// An action engine over `catalogue` whose pauses are recorded, never slept.
class EngineStage {
public:
    explicit EngineStage(const char* catalogue, bool dryRun = false)
        : keychain_(folder_.path() + "/keychain"), store_(folder_.path() + "/data", "test", {}, keychain_, clock_),
          input_(dryRun, log.function(), clock_) {
        resetStage();
        resetMacApps();
        engine_ = std::make_unique<Actions>(Catalogue::parse(catalogue), input_, store_, dryRun, log.function(),
                                            [this](Duration d) { pauses.push_back(d); });
    }
    ~EngineStage() {
        engine_.reset();
        resetMacApps();
        resetStage();
    }
    Actions& engine() { return *engine_; }
    // Lets the engine see the apps activated so far.
    void settle() { mainThread_.drain(); }
    // The failure of running this action.
    RunFailure failureOf(const std::string& id) {
        try {
            engine_->runAction(id, Message::object(), false);
        } catch (const RunFailure& failure) {
            return failure;
        }
        return RunFailure("none");
    }

    LogBook log;
    std::vector<Duration> pauses;

private:
    MainQueueThread mainThread_;
    ManualClock clock_;
    TempFolder folder_;
    platform::FileKeychain keychain_;
    Store store_;
    Input input_;
    std::unique_ptr<Actions> engine_;
};

}  // namespace corvane::test
