#pragma once
// The status item's image: a phone with signal arcs, in three looks.
#include "Platform/AppKit/Views.h"

namespace corvane {

struct MenuBarIcon {
    enum class Look { idle, connected, paused };

    // A template image `height` points high and ceil(height × 92 / 132) wide, drawn from a
    // 92 by 132 design centred horizontally.
    static platform::Image image(Look look, double height);
    static const char* name(Look look);
};

}  // namespace corvane
