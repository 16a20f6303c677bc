#pragma once
#include "Platform/AppKit/Application.h"

namespace corvane {

// The standard Edit menu, so text fields in the program's own windows get the usual shortcuts.
struct EditMenu {
    static void install(platform::Application& app);
};

}  // namespace corvane
