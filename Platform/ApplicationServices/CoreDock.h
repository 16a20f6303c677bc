#pragma once
// The Dock's private notification call in ApplicationServices, which shows Mission Control or
// the desktop as the Dock's own gestures do. It is looked up by name at run time and may be
// missing from a system.
//
// The stand-in has the call until a test takes it away, and records the notifications sent (the
// newest 1,024).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::CoreDock {

// Sends a Dock notification by name with an integer argument.
using SendNotification = std::function<void(const std::string& name, int argument)>;

// The call, or nothing when the library or the symbol can't be found.
std::optional<SendNotification> lookUpSendNotification();

// Stand-in control and record.
void setAvailable(bool available);
std::vector<std::string> sentNotifications();
void reset();

}  // namespace corvane::platform::CoreDock
