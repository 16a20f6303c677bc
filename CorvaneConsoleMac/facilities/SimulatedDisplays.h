#pragma once
// The simulated Mac's displays, as the running program and the tests start them: the built-in
// panel (the main display) and one external monitor beside it that answers DDC/CI.
#include <memory>

#include "Platform/IOKit/AVService.h"

namespace corvane {

struct SimulatedMacDisplays {
    static constexpr std::uint32_t builtInID = 1;
    static constexpr std::uint32_t monitorID = 2;
    static constexpr const char* monitorName = "DELL U2723QE";
    std::shared_ptr<platform::IOKit::SimulatedMonitor> monitor;
};

// Sets the display configuration, the registry's ports and Night Shift to that Mac, and gives its
// monitor, which tests may fault or look at.
SimulatedMacDisplays simulateMacDisplays();

}  // namespace corvane
