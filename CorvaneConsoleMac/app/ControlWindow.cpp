/*
 * Shows one window with the permission step and a Close button, and brings that window forward if
 * it is already open. The open window lives in the shared user interface and the step's timer in
 * the controller; closing the window clears both, so the next `show` builds a new one.
 */
#include "CorvaneConsoleMac/app/ControlWindow.h"

namespace corvane {

ControlWindowController::ControlWindowController(platform::Application& app, ServerUserInterface& ui)
    : app_(app), ui_(ui), alive_(std::make_shared<ControlWindowController*>(this)) {}

// Empties the shared cell first, so a window closed later finds no controller and leaves its
// members alone. That handler then no longer stops the timer, which is why it is cancelled here.
ControlWindowController::~ControlWindowController() {
    *alive_ = nullptr;
    if (timer_) timer_->cancel();
}

void ControlWindowController::show() {
    if (ui_.controlWindow) {
        app_.activate();
        app_.orderFront(ui_.controlWindow);
        return;
    }
    auto window = std::make_shared<platform::Window>("Allow control", 380, 260);
    window->closable = true;
    std::weak_ptr<platform::Window> weakWindow = window;
    auto step = permissionStep(app_, false, [&app = app_, weakWindow] {
        auto shown = weakWindow.lock();
        if (!shown) return;
        app.fitToContent(shown);
        // The window is looked up again after the delay, since the user may have closed it in the
        // meantime.
        app.queue().asyncAfter(closeDelay, [&app, weakWindow] {
            if (auto w = weakWindow.lock()) app.close(w);
        });
    });
    auto closeButton = std::make_shared<platform::Button>("Close");
    // The window owns this button through its content, so a strong pointer here would be a cycle
    // that keeps the window alive.
    closeButton->action = [&app = app_, weakWindow] {
        if (auto w = weakWindow.lock()) app.close(w);
    };
    auto stack = std::make_shared<platform::StackView>(
        platform::Orientation::vertical, std::vector<std::shared_ptr<platform::View>>{step.view, closeButton});
    stack->alignment = platform::StackAlignment::center;
    stack->spacing = 14;
    stack->width = 330;
    auto container = std::make_shared<platform::StackView>(platform::Orientation::vertical,
                                                           std::vector<std::shared_ptr<platform::View>>{stack});
    container->insets[0] = 22;
    container->insets[1] = 24;
    container->insets[2] = 20;
    container->insets[3] = 24;
    window->content = container;
    timer_ = step.timer;

    window->onWillClose = [alive = alive_] {
        auto self = *alive;
        if (!self) return;
        if (self->timer_) self->timer_->cancel();
        self->timer_.reset();
        self->ui_.controlWindow.reset();
    };

    ui_.controlWindow = window;
    app_.fitToContent(window);
    app_.activate();
    app_.orderFront(window);
}

}  // namespace corvane
