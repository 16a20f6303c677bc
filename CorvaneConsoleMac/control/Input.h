#pragma once
// The input injector as the phone link holds it: which keys and mouse buttons each phone holds
// down, so that a phone that goes away never leaves one stuck. The event posting itself belongs
// to the injector's own implementation and is added there.
#include <map>
#include <set>
#include <string>

#include "CorvaneCore/link/Types.h"

namespace corvane {

class Input {
public:
    Input(bool dryRun, LogFunction log) : dryRun(dryRun), log(std::move(log)) {}
    virtual ~Input() = default;

    bool dryRun;
    LogFunction log;

    // Phone ID → names held down. Touched only on the server queue.
    std::map<std::string, std::set<std::string>> heldKeys;
    std::map<std::string, std::set<std::string>> heldButtons;

    // Lets go of everything this phone holds.
    virtual void releaseAll(const std::string& phone) {
        heldKeys.erase(phone);
        heldButtons.erase(phone);
    }

    bool holdsAnything(const std::string& phone) const {
        auto k = heldKeys.find(phone);
        auto b = heldButtons.find(phone);
        return (k != heldKeys.end() && !k->second.empty()) || (b != heldButtons.end() && !b->second.empty());
    }
};

}  // namespace corvane
