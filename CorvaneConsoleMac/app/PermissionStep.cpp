/*
 * Builds the step that asks for the Accessibility permission and turns it into a confirmation once
 * the permission is there. The title, explanation, button and hidden tick line share one vertical
 * stack, and a repeating timer checks the process's trust. The first tick that finds it trusted
 * stops the timer, swaps the visible parts and then calls the caller's callback. View and timer go
 * back together, so whoever shows the view also holds the poll.
 */
#include "CorvaneConsoleMac/app/PermissionStep.h"

#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane {

namespace {
constexpr const char* accessibilitySettingsLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
}

void openAccessibilitySettings() { platform::Workspace::shared().openURL(accessibilitySettingsLink); }

// `app` is captured by reference in the timer's block, so the application must outlive the timer.
// With `numbered` set, the title starts with "1. ", for a window that lists further steps.
PermissionStep permissionStep(platform::Application& app, bool numbered, std::function<void()> onAllowed) {
    std::string titleText = "Allow Corvane Remote to control this Mac";
    if (numbered) titleText.insert(0, "1. ");
    auto title = std::make_shared<platform::Label>(std::move(titleText));
    title->fontSize = 15;
    title->weight = platform::FontWeight::bold;
    auto explanation = std::make_shared<platform::Label>(
        "So your phone can move the pointer, click and type. In System Settings → Privacy & Security → "
        "Accessibility, turn on Corvane Remote. This is only needed once.\n\n"
        "Already on? Then it's for an older copy of the app. Select Corvane Remote, remove it with −, and turn "
        "it on again.");
    explanation->wraps = true;
    explanation->alignment = platform::TextAlignment::center;
    explanation->maxWidth = 320;
    auto open = std::make_shared<platform::Button>("Open System Settings");
    open->isDefault = true;
    open->keyEquivalent = "\r";
    open->action = [] { openAccessibilitySettings(); };
    auto done = std::make_shared<platform::Label>("✓  Control allowed");
    done->fontSize = 13;
    done->weight = platform::FontWeight::bold;
    done->color = platform::TextColor::green;
    done->hidden = true;

    auto stack = std::make_shared<platform::StackView>(
        platform::Orientation::vertical, std::vector<std::shared_ptr<platform::View>>{title, explanation, open, done});
    stack->alignment = platform::StackAlignment::center;
    stack->spacing = 8;

    // The tick reaches the timer through a weak link, so the timer it stops is owned by the window
    // alone and no cycle keeps either alive.
    auto self = std::make_shared<std::weak_ptr<RepeatingTimer>>();
    // Weak links again: the timer's block must not keep the views alive, and a view that is
    // already gone is skipped.
    std::weak_ptr<platform::Label> weakExplanation = explanation, weakDone = done;
    std::weak_ptr<platform::Button> weakOpen = open;
    auto timer = std::make_shared<RepeatingTimer>(
        app.queue(), PermissionStep::pollInterval,
        [&app, self, weakExplanation, weakOpen, weakDone, onAllowed = std::move(onAllowed)] {
            if (!platform::Accessibility::isProcessTrusted()) return;
            // Cancelling before `onAllowed` keeps the callback to a single run, even if it takes
            // long or closes the window.
            if (auto timer = self->lock()) timer->cancel();
            if (auto v = weakExplanation.lock()) v->hidden = true;
            if (auto v = weakOpen.lock()) v->hidden = true;
            if (auto v = weakDone.lock()) v->hidden = false;
            app.setNeedsDisplay();
            if (onAllowed) onAllowed();
        });
    *self = timer;
    // After this return the struct holds the only strong reference to the timer, as `self` is
    // weak.
    return {stack, timer};
}

}  // namespace corvane
