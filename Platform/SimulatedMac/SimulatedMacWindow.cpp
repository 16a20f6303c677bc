// The "Simulated Mac" window on the program's page: what a person does on the Mac itself (locking
// the screen, copying text) is done here, each part with a section of its own.
#include <memory>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Views.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

namespace {

struct MacWindow {
    const Application* app = nullptr;  // whose page shows it: a test may set up a Mac of its own
    std::shared_ptr<Window> window;
    std::shared_ptr<StackView> stack;
};

MacWindow& macWindow() {
    static MacWindow shown;  // the main queue's only
    return shown;
}

}  // namespace

void addToWindow(Application& app, std::shared_ptr<View> section) {
    auto& shown = macWindow();
    if (!shown.window || shown.app != &app) {
        shown.app = &app;
        shown.window = std::make_shared<Window>("Simulated Mac", 300, 120);
        shown.window->closable = false;
        auto about = std::make_shared<Label>("This computer stands in for the Mac.");
        about->color = TextColor::secondary;
        shown.stack = std::make_shared<StackView>(Orientation::vertical, std::vector<std::shared_ptr<View>>{about});
        shown.stack->alignment = StackAlignment::center;
        shown.stack->spacing = 10;
        for (auto& inset : shown.stack->insets) inset = 16;
        shown.window->content = shown.stack;
    } else {
        shown.stack->views.push_back(std::make_shared<Separator>());
    }
    shown.stack->views.push_back(std::move(section));
    app.fitToContent(shown.window);
    app.orderFront(shown.window);
}

}  // namespace corvane::platform::SimulatedMac
