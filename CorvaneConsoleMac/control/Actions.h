#pragma once
// The action engine as the phone link holds it: the two hooks the server sets. The engine's
// runs belong to its own implementation and are added there.
#include <functional>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Actions {
public:
    virtual ~Actions() = default;

    // Told about every change of the power timers (fields of a "state" message without "t").
    // Called on the main thread; none until the server sets it.
    std::function<void(const Message&)> onStateChange;

    // Whether the Mac is locked; false until the server sets it. Called on the main thread.
    std::function<bool()> isLocked = [] { return false; };
};

}  // namespace corvane
