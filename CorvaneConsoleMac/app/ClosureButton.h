#pragma once
#include <functional>
#include <string>

#include "Platform/AppKit/Views.h"

namespace corvane {

// A push button that runs a stored action. Made any other way (the plain button's own
// constructors), it has no action and a click does nothing.
class ClosureButton : public platform::Button {
public:
    ClosureButton() { action = [this] { fire(); }; }
    ClosureButton(std::string title, std::function<void()> run) : platform::Button(std::move(title)), run(std::move(run)) {
        action = [this] { fire(); };
    }

    void fire() {
        if (run) run();
    }

    std::function<void()> run;
};

}  // namespace corvane
