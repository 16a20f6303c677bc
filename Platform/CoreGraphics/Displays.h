#pragma once
// The display configuration: which displays are active, which one is the main display, which is
// the built-in panel, and the colour transfer of each (what software dimming scales). The
// stand-in simulates the Mac's displays: tests and the simulated Mac arrange them, and every
// arrangement is announced as the application's screen-parameters change, like the window
// server does. The pointer moves over the same displays (Events.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreGraphics/Events.h"

namespace corvane::platform::CoreGraphics {

// The main display; 0 when none is active.
DisplayID mainDisplayID();
bool displayIsBuiltin(DisplayID display);

// Sets the display's colour transfer by formula, one (minimum, maximum, gamma) per channel.
// False for a display that is not active.
struct TransferChannel {
    float min = 0;
    float max = 1;
    float gamma = 1;
    bool operator==(const TransferChannel&) const = default;
};
bool setDisplayTransferByFormula(DisplayID display, TransferChannel red, TransferChannel green, TransferChannel blue);

// Stand-in control. One simulated display: its ID, place, whether it is the built-in panel and
// the name the application framework gives it (none: the framework lists no name).
struct SimulatedDisplay {
    DisplayID id = 1;
    Rect bounds{{0, 0}, 1440, 900};
    bool builtIn = false;
    std::optional<std::string> name;
};
// The displays in their global arrangement; the first is the main display. Posts the screen
// parameters change. The transfers of displays that stay are kept; of the others, forgotten.
void setSimulatedDisplays(std::vector<SimulatedDisplay> displays);
std::vector<SimulatedDisplay> simulatedDisplays();
// The transfer last set on a display (red, green, blue), or nothing when none was set since it
// became active. A display's transfer stays until it is set again, as on the Mac.
struct Transfer {
    TransferChannel red, green, blue;
    bool operator==(const Transfer&) const = default;
};
std::optional<Transfer> displayTransfer(DisplayID display);
// Back to the start, without a notice: one 1440 × 900 built-in display with ID 1.
void resetDisplays();

}  // namespace corvane::platform::CoreGraphics
