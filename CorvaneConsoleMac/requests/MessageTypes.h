#pragma once
// The message types the dispatcher treats as a group.
#include <set>
#include <string>

namespace corvane::MessageTypes {

// Pointer and keyboard input: dropped while an approval dialog is on screen.
inline const std::set<std::string, std::less<>>& inputTypes() {
    static const std::set<std::string, std::less<>> types{"ptr.move", "ptr.scroll", "ptr.zoom", "ptr.click",
                                                          "ptr.down", "ptr.up",     "key.tap",  "key.down",
                                                          "key.up",   "text.type"};
    return types;
}

// The input that does nothing without the Accessibility permission. The two releases are left
// out: letting go needs no nudge.
inline const std::set<std::string, std::less<>>& inputMessages() {
    static const std::set<std::string, std::less<>> types{"ptr.move", "ptr.scroll", "ptr.zoom", "ptr.click",
                                                          "ptr.down", "key.tap",    "key.down", "text.type"};
    return types;
}

}  // namespace corvane::MessageTypes
