#pragma once
// DisplayServices, the private framework that reads and sets the built-in panel's brightness.
// The program opens it by path once and looks each function up by name when it calls it; either
// can be missing on some system. The stand-in simulates the panel: a brightness per built-in
// display (0.0 to 1.0), and tests can take the framework or a function away or make calls fail.
#include <cstdint>
#include <functional>
#include <optional>

namespace corvane::platform::DisplayServices {

using DisplayID = std::uint32_t;

inline constexpr const char* frameworkPath =
    "/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices";

// Opens the framework; false when it is not there.
bool openFramework();

// The two functions by name; none when the framework lacks them. Each returns 0 on success.
using GetBrightness = std::function<int(DisplayID, float*)>;
using SetBrightness = std::function<int(DisplayID, float)>;
std::optional<GetBrightness> getBrightness();
std::optional<SetBrightness> setBrightness();

// Stand-in control. Safe from any thread.
void setFrameworkPresent(bool present);
void setFunctionsPresent(bool get, bool set);
// Every call returns an error while set.
void setCallsFail(bool fail);
// The panel's brightness; a built-in display starts at 0.75.
float panelBrightness(DisplayID display);
void setPanelBrightness(DisplayID display, float level);
// Back to the start: everything present, no failures, every panel at 0.75.
void resetDisplayServices();

}  // namespace corvane::platform::DisplayServices
