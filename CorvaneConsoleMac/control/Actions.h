#pragma once
// The action engine as the phone link holds it: the two hooks the server sets. The engine's
// runs belong to its own implementation and are added there.
#include <functional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Actions {
public:
    virtual ~Actions() = default;

    // Told about every change of the power timers (fields of a "state" message without "t").
    // Called on the main thread; none until the server sets it.
    std::function<void(const Message&)> onStateChange;

    // The version of the action catalogue, for the welcome.
    virtual std::string catalogueVersion() const { return ""; }
    // Catalogue actions this build cannot run.
    virtual std::vector<std::string> unsupported() const { return {}; }
    // The power-timer keys of a "state" message ("keep_awake_ends" and the others).
    virtual Message timerState() const { return Message::object(); }

    // Whether the Mac is locked; false until the server sets it. Called on the main thread.
    std::function<bool()> isLocked = [] { return false; };
};

}  // namespace corvane
