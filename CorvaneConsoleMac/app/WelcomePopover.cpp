/*
 * Shows a popover at the status item that tells the user where the app lives, with a checkbox that
 * stores whether to hide it in future. `show` ties the buttons to closing the popover and hands
 * them to `welcomeView`, which only lays out the content. `show` doesn't look at the stored choice
 * itself, so a caller that wants to respect it has to ask `hiddenAtLaunch` first.
 */
#include "CorvaneConsoleMac/app/WelcomePopover.h"

#include "CorvaneConsoleMac/app/ClosureButton.h"
#include "Platform/Foundation/UserDefaults.h"

namespace corvane {

bool WelcomePopover::hiddenAtLaunch() { return platform::UserDefaults::standard().boolForKey(hideWelcomeKey); }

void WelcomePopover::toggleHideWelcome(bool on) { platform::UserDefaults::standard().setBool(on, hideWelcomeKey); }

std::shared_ptr<platform::View> WelcomePopover::welcomeView(bool hasPairedPhone, std::function<void()> onAddPhone,
                                                            std::function<void()> onDone) {
    auto title = std::make_shared<platform::Label>("Corvane Remote is running");
    title->fontSize = 15;
    title->weight = platform::FontWeight::bold;
    auto text = std::make_shared<platform::Label>(
        "The app is up here in the menu bar, at the top of your screen. Click this phone icon any time to add a "
        "device, rename this Mac, pause control, or change settings.");
    text->wraps = true;
    text->maxWidth = 290;
    text->width = 290;
    auto hide = std::make_shared<platform::Checkbox>("Don't show this again", hiddenAtLaunch());
    // The checkbox owns its action, so a strong reference inside the action would keep the box
    // alive forever.
    std::weak_ptr<platform::Checkbox> weakHide = hide;
    hide->action = [weakHide] {
        if (auto box = weakHide.lock()) toggleHideWelcome(box->on);
    };

    std::vector<std::shared_ptr<platform::View>> buttons;
    auto gotIt = std::make_shared<ClosureButton>("Got it", std::move(onDone));
    buttons.push_back(gotIt);
    // One button takes the Return key: "Add device…" while no phone is paired, otherwise "Got it",
    // which then stands alone.
    if (!hasPairedPhone) {
        auto add = std::make_shared<ClosureButton>("Add device…", std::move(onAddPhone));
        add->isDefault = true;
        add->keyEquivalent = "\r";
        buttons.push_back(add);
    } else {
        gotIt->isDefault = true;
        gotIt->keyEquivalent = "\r";
    }
    auto buttonRow = std::make_shared<platform::StackView>(platform::Orientation::horizontal, std::move(buttons));
    buttonRow->spacing = 8;
    // The spacer takes up the free width and pushes the buttons to the trailing edge.
    auto bottom = std::make_shared<platform::StackView>(
        platform::Orientation::horizontal,
        std::vector<std::shared_ptr<platform::View>>{std::make_shared<platform::Spacer>(), buttonRow});
    bottom->width = 290;

    auto stack = std::make_shared<platform::StackView>(
        platform::Orientation::vertical, std::vector<std::shared_ptr<platform::View>>{title, text, hide, bottom});
    stack->alignment = platform::StackAlignment::leading;
    stack->spacing = 10;
    stack->setCustomSpacing(14, *hide);
    // The outer stack only adds the margin: 290 points of text plus 20 on both sides make 330.
    auto container = std::make_shared<platform::StackView>(platform::Orientation::vertical,
                                                           std::vector<std::shared_ptr<platform::View>>{stack});
    for (double& inset : container->insets) inset = 20;
    return container;
}

void WelcomePopover::show(bool hasPairedPhone, std::function<void()> onAddPhone) {
    // Without a status item button there is nothing to attach the popover to, so nothing is shown.
    if (!app_.hasStatusItem() || !app_.statusItem().hasButton()) return;
    auto popover = std::make_shared<platform::Popover>();
    popover->transient = true;
    // The buttons hold the popover weakly: it owns them.
    std::weak_ptr<platform::Popover> weak = popover;
    // Closes only if this popover is still the one on screen, so a late click can't close a newer
    // one. It captures the application, not this object, and so doesn't rely on it.
    auto close = [&app = app_, weak] {
        if (auto shown = weak.lock(); shown && app.popover() == shown) app.closePopover();
    };
    popover->content = welcomeView(
        hasPairedPhone,
        [close, onAddPhone = std::move(onAddPhone)] {
            // The popover goes first, so it is out of the way when the callback opens its own
            // window.
            close();
            if (onAddPhone) onAddPhone();
        },
        close);
    popover_ = popover;
    app_.activate();
    app_.showPopover(popover);
}

}  // namespace corvane
