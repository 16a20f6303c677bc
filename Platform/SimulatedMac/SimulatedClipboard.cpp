// The simulated Mac's clipboard: text typed in the "Simulated Mac" window is copied to the general
// pasteboard, as copying in an app on the Mac does, so what the menu sends to a phone can be tried
// without one sending it first.
#include <memory>

#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/AppKit/Views.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

void setUpClipboard(Application& app) {
    app.queue().async([&app] {
        auto field = std::make_shared<TextField>();
        field->placeholder = "Text to copy";
        field->width = 240;
        auto status = std::make_shared<Label>();
        status->color = TextColor::secondary;
        auto copy = std::make_shared<Button>("Copy to the clipboard");
        copy->action = [&app, field, status] {
            if (field->text.empty()) {
                status->text = "Type some text to copy first.";
            } else {
                auto& pasteboard = Pasteboard::general();
                pasteboard.clearContents();
                pasteboard.setString(field->text);
                status->text = "Copied to the clipboard.";
            }
            app.setNeedsDisplay();
        };
        auto section = std::make_shared<StackView>(Orientation::vertical,
                                                   std::vector<std::shared_ptr<View>>{field, copy, status});
        section->alignment = StackAlignment::center;
        addToWindow(app, section);
    });
}

}  // namespace corvane::platform::SimulatedMac
