#pragma once
// The window server's list of windows of all apps, with their owners and levels. The stand-in
// lists the windows a test sets, none to start with.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform::CoreGraphics {

using WindowListOption = std::uint32_t;
inline constexpr WindowListOption windowListOptionOnScreenOnly = 1 << 0;
inline constexpr WindowListOption windowListExcludeDesktopElements = 1 << 4;

struct WindowInfo {
    std::uint32_t number = 0;
    std::string ownerName;
    int ownerPID = 0;
    int layer = 0;  // 0 for the normal windows of apps
    bool onScreen = true;
    bool desktopElement = false;  // the desktop picture and icons
};

// The windows front to back, filtered by the options. Safe from any thread.
std::vector<WindowInfo> windowListCopyWindowInfo(WindowListOption options);

// Stand-in control for tests.
void setWindowList(std::vector<WindowInfo> windows);

}  // namespace corvane::platform::CoreGraphics
