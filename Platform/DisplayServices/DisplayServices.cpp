/*
 * Simulates display brightness control in memory. Two lookup functions hand out callables that
 * read and write a per-display table, and the control functions switch availability and failure or
 * touch the table directly. They all share one process-wide state behind one mutex.
 */
#include "Platform/DisplayServices/DisplayServices.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/CoreGraphics/Displays.h"

namespace corvane::platform::DisplayServices {

namespace {

constexpr float startingBrightness = 0.75f;
// The framework's error for a display it does not drive.
constexpr int notBuiltIn = 1000;

struct Panel {
    std::mutex mutex;
    bool framework = true;
    bool get = true;
    bool set = true;
    bool fail = false;
    std::map<DisplayID, float> brightness;
};

// Built on first use, so it is ready however early another file's static initialiser calls in.
Panel& panel() {
    static Panel p;
    return p;
}

}  // namespace

bool openFramework() {
    std::lock_guard lock(panel().mutex);
    return panel().framework;
}

std::optional<GetBrightness> getBrightness() {
    {
        std::lock_guard lock(panel().mutex);
        if (!panel().framework || !panel().get) return std::nullopt;
    }
    // Checks the failure flag at call time but not the presence flags, so a callable obtained
    // earlier keeps working after the function is taken away. On an error `out` is left unwritten.
    return GetBrightness([](DisplayID display, float* out) {
        if (!CoreGraphics::displayIsBuiltin(display)) return notBuiltIn;
        std::lock_guard lock(panel().mutex);
        if (panel().fail) return notBuiltIn;
        auto it = panel().brightness.find(display);
        *out = it == panel().brightness.end() ? startingBrightness : it->second;
        return 0;
    });
}

std::optional<SetBrightness> setBrightness() {
    {
        std::lock_guard lock(panel().mutex);
        if (!panel().framework || !panel().set) return std::nullopt;
    }
    return SetBrightness([](DisplayID display, float level) {
        // Asked before the lock is taken, so CoreGraphics is never called with the mutex held.
        if (!CoreGraphics::displayIsBuiltin(display)) return notBuiltIn;
        std::lock_guard lock(panel().mutex);
        if (panel().fail) return notBuiltIn;
        // A level of 1.4 is stored as 1.0 and -0.2 as 0.0.
        panel().brightness[display] = std::clamp(level, 0.0f, 1.0f);
        return 0;
    });
}

void setFrameworkPresent(bool present) {
    std::lock_guard lock(panel().mutex);
    panel().framework = present;
}

void setFunctionsPresent(bool get, bool set) {
    std::lock_guard lock(panel().mutex);
    panel().get = get;
    panel().set = set;
}

void setCallsFail(bool fail) {
    std::lock_guard lock(panel().mutex);
    panel().fail = fail;
}

float panelBrightness(DisplayID display) {
    std::lock_guard lock(panel().mutex);
    auto it = panel().brightness.find(display);
    return it == panel().brightness.end() ? startingBrightness : it->second;
}

void setPanelBrightness(DisplayID display, float level) {
    std::lock_guard lock(panel().mutex);
    // Stored as given, without the clamp, the built-in check or the failure flag that the callable
    // applies.
    panel().brightness[display] = level;
}

void resetDisplayServices() {
    std::lock_guard lock(panel().mutex);
    auto& p = panel();
    p.framework = p.get = p.set = true;
    p.fail = false;
    p.brightness.clear();
}

}  // namespace corvane::platform::DisplayServices
