// The simulated Mac's screen lock. On a Mac the screen locks from the login framework (the
// program's lock timer), the keyboard or the Apple menu, and unlocks with the user's password;
// here it locks from the framework's call or from the "Simulated Mac" window on the program's page,
// and unlocks from that window.
#include <memory>
#include <mutex>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Views.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/Login/Login.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

namespace {

struct ScreenLockPanel {
    Application* app = nullptr;
    std::mutex mutex;
    bool locked = false;
    // Made, shown and changed on the main queue only.
    bool shown = false;
    std::shared_ptr<Label> status;
    std::shared_ptr<Button> button;
};

ScreenLockPanel& screenLockPanel() {
    static ScreenLockPanel panel;
    return panel;
}

void showScreenLock(ScreenLockPanel& panel) {
    bool locked = false;
    {
        std::lock_guard lock(panel.mutex);
        locked = panel.locked;
    }
    panel.status->text = locked ? "The screen is locked." : "The screen is unlocked.";
    panel.button->title = locked ? "Unlock the screen" : "Lock the screen";
    panel.app->setNeedsDisplay();
}

// As the system does: the session says so, and every process hears of it. Locking a locked
// screen changes nothing.
void setScreenLocked(bool locked) {
    auto& panel = screenLockPanel();
    {
        std::lock_guard lock(panel.mutex);
        if (panel.locked == locked) return;
        panel.locked = locked;
        CoreGraphics::setScreenLocked(locked);
    }
    DistributedNotificationCenter::defaultCenter().post(locked ? "com.apple.screenIsLocked" : "com.apple.screenIsUnlocked");
    panel.app->queue().async([&panel] {
        if (panel.shown) showScreenLock(panel);
    });
}

}  // namespace

void setUpScreenLock(Application& app) {
    auto& panel = screenLockPanel();
    panel.app = &app;
    CoreGraphics::setScreenLocked(false);
    Login::setOnLock([] { setScreenLocked(true); });

    app.queue().async([&app, &panel] {
        panel.status = std::make_shared<Label>();
        panel.button = std::make_shared<Button>("Lock the screen");
        panel.button->action = [&panel] {
            bool locked = false;
            {
                std::lock_guard lock(panel.mutex);
                locked = panel.locked;
            }
            setScreenLocked(!locked);
        };
        auto section = std::make_shared<StackView>(Orientation::vertical,
                                                   std::vector<std::shared_ptr<View>>{panel.status, panel.button});
        section->alignment = StackAlignment::center;
        section->spacing = 10;
        panel.shown = true;
        showScreenLock(panel);
        addToWindow(app, section);
    });
}

}  // namespace corvane::platform::SimulatedMac
