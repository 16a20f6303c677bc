// The simulated Mac's screen lock. On a Mac the screen locks from the login framework (the
// program's lock timer), the keyboard or the Apple menu, and unlocks with the user's password;
// here it locks from the framework's call or from the window on the program's page, and unlocks
// from that window.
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
    std::shared_ptr<Window> window;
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
        if (panel.window) showScreenLock(panel);
    });
}

}  // namespace

void setUpScreenLock(Application& app) {
    auto& panel = screenLockPanel();
    panel.app = &app;
    CoreGraphics::setScreenLocked(false);
    Login::setOnLock([] { setScreenLocked(true); });

    app.queue().async([&panel] {
        panel.window = std::make_shared<Window>("Simulated Mac", 300, 120);
        panel.window->closable = false;
        auto about = std::make_shared<Label>("This computer stands in for the Mac.");
        about->color = TextColor::secondary;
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
        auto stack = std::make_shared<StackView>(Orientation::vertical,
                                                 std::vector<std::shared_ptr<View>>{about, panel.status, panel.button});
        stack->alignment = StackAlignment::center;
        stack->spacing = 10;
        for (auto& inset : stack->insets) inset = 16;
        panel.window->content = stack;
        showScreenLock(panel);
        panel.app->fitToContent(panel.window);
        panel.app->orderFront(panel.window);
    });
}

}  // namespace corvane::platform::SimulatedMac
