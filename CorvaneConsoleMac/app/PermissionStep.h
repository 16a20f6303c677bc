#pragma once
// The Accessibility step: what to turn on in System Settings, a button that opens the right
// pane, and a poll that turns the step into a confirmation once the user has allowed control.
// The pairing window and the "Allow control" window both carry one. Main thread only.
#include <functional>
#include <memory>

#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

struct PermissionStep {
    static constexpr Duration pollInterval = std::chrono::seconds(1);

    std::shared_ptr<platform::StackView> view;
    // Runs until the permission arrives; the window's close handling stops it earlier.
    std::shared_ptr<RepeatingTimer> timer;
};

// `onAllowed` runs once, on the tick that finds the process trusted, after the step has turned
// into its confirmation.
PermissionStep permissionStep(platform::Application& app, bool numbered, std::function<void()> onAllowed);

// The step's button: the Accessibility pane of the privacy settings.
void openAccessibilitySettings();

}  // namespace corvane
