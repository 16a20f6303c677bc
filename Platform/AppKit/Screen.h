#pragma once
// The application's notice that the screens changed: a display was connected, removed,
// rearranged or changed its resolution. Observers are called on the main queue.
//
// Tests post the notice themselves.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::Screen {

using Observer = std::uint64_t;

// One screen of the application framework's screen list: the display number of its device
// description ("NSScreenNumber"; none when the description lacks it) and its localized name.
struct Description {
    std::optional<std::uint32_t> screenNumber;
    std::string localizedName;
};
// Main thread. The stand-in lists the simulated displays that have a name (CoreGraphics/Displays.h),
// main first.
std::vector<Description> screens();

Observer observeParametersChanged(std::function<void()> handler);
void removeObserver(Observer observer);

// Stand-in: the system posts this. Safe from any thread.
void postParametersChanged();

}  // namespace corvane::platform::Screen
