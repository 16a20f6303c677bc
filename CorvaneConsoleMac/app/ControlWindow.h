#pragma once
// The "Allow control" window: the Accessibility step on its own, opened from the menu and by the
// server's nudge when a phone's request needed the permission. It closes itself shortly after the
// permission arrives. Main thread only.
#include <memory>

#include "CorvaneConsoleMac/app/PermissionStep.h"
#include "CorvaneConsoleMac/app/ServerUserInterface.h"

namespace corvane {

class ControlWindowController {
public:
    // How long the confirmation stays on screen before the window closes itself.
    static constexpr Duration closeDelay = std::chrono::milliseconds(1500);

    ControlWindowController(platform::Application& app, ServerUserInterface& ui);
    ~ControlWindowController();

    // Brings the window to the front, building it when there is none.
    void show();
    std::shared_ptr<platform::Window> window() const { return ui_.controlWindow; }
    bool polling() const { return timer_ && timer_->active(); }

private:
    platform::Application& app_;
    ServerUserInterface& ui_;
    std::shared_ptr<RepeatingTimer> timer_;
    // Blocks queued by the window must not reach a controller that is gone.
    std::shared_ptr<ControlWindowController*> alive_;
};

}  // namespace corvane
