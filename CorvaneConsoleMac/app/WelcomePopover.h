#pragma once
// The popover under the status item shortly after launch: where the app lives, and a way to add
// the first device. The user can turn it off for later launches. Main thread only.
#include <functional>
#include <memory>

#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class WelcomePopover {
public:
    // The user default that keeps the popover away at launch.
    static constexpr const char* hideWelcomeKey = "hideWelcome";
    // How long after launch the popover appears.
    static constexpr Duration launchDelay = std::chrono::milliseconds(800);

    explicit WelcomePopover(platform::Application& app) : app_(app) {}

    // Whether the user asked not to see the popover at launch.
    static bool hiddenAtLaunch();
    // The checkbox: stores at once whether it is on.
    static void toggleHideWelcome(bool on);

    // Shows the popover under the status item; nothing when the status item has no button.
    // "Add device…" is offered only while no phone is paired.
    void show(bool hasPairedPhone, std::function<void()> onAddPhone);
    // The last popover shown.
    const std::shared_ptr<platform::Popover>& popover() const { return popover_; }

    static std::shared_ptr<platform::View> welcomeView(bool hasPairedPhone, std::function<void()> onAddPhone,
                                                       std::function<void()> onDone);

private:
    platform::Application& app_;
    std::shared_ptr<platform::Popover> popover_;
};

}  // namespace corvane
