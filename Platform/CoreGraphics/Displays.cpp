/*
 * Simulates the active displays as an ordered list, with the colour transfers kept apart in a map
 * by display ID, both behind one mutex. The order carries meaning, as the front display is the
 * main one. Each change of the list also drops the transfers of IDs that left it, so the map never
 * holds an ID that is not active.
 */
#include "Platform/CoreGraphics/Displays.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/AppKit/Screen.h"

namespace corvane::platform::CoreGraphics {

namespace {

struct DisplayStage {
    std::mutex mutex;
    std::vector<SimulatedDisplay> displays;
    std::map<DisplayID, Transfer> transfers;
};

SimulatedDisplay startingDisplay() { return SimulatedDisplay{1, Rect{{0, 0}, 1440, 900}, true, std::nullopt}; }

DisplayStage& displayStage() {
    static DisplayStage s{{}, {startingDisplay()}, {}};
    return s;
}

// The result points into the list, so the caller must hold the mutex and stop using it once the
// list changes. If two displays share an ID, the first is found.
const SimulatedDisplay* findDisplay(const DisplayStage& s, DisplayID id) {
    for (const auto& d : s.displays)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace

std::vector<DisplayID> getActiveDisplayList() {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    std::vector<DisplayID> ids;
    for (const auto& d : s.displays) ids.push_back(d.id);
    return ids;
}

Rect displayBounds(DisplayID display) {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    const auto* d = findDisplay(s, display);
    // An unknown ID gives a zero-sized rectangle at the origin.
    return d ? d->bounds : Rect{};
}

DisplayID mainDisplayID() {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    return s.displays.empty() ? 0 : s.displays.front().id;
}

bool displayIsBuiltin(DisplayID display) {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    const auto* d = findDisplay(s, display);
    return d && d->builtIn;
}

bool setDisplayTransferByFormula(DisplayID display, TransferChannel red, TransferChannel green, TransferChannel blue) {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    // Refusing unknown IDs here keeps stray entries out of the transfer map.
    if (!findDisplay(s, display)) return false;
    s.transfers[display] = Transfer{red, green, blue};
    return true;
}

void setDisplays(std::vector<Rect> displays) {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    s.displays.clear();
    // IDs follow the position, starting at 1 because 0 means no display. Two rectangles become
    // display 1, built in and main, and display 2, external.
    for (std::size_t i = 0; i < displays.size(); ++i)
        s.displays.push_back(SimulatedDisplay{static_cast<DisplayID>(i + 1), displays[i], i == 0, std::nullopt});
    // Transfers are matched by ID alone: going from three displays to two drops the transfer of 3
    // and keeps those of 1 and 2, even if their bounds changed.
    std::erase_if(s.transfers, [&](const auto& entry) { return !findDisplay(s, entry.first); });
}

void setSimulatedDisplays(std::vector<SimulatedDisplay> displays) {
    {
        auto& s = displayStage();
        std::lock_guard lock(s.mutex);
        s.displays = std::move(displays);
        std::erase_if(s.transfers, [&](const auto& entry) { return !findDisplay(s, entry.first); });
    }
    // Posted after the inner block has released the mutex, so that code reacting to the change can
    // query the displays; locking the mutex twice on one thread would be undefined.
    Screen::postParametersChanged();
}

std::vector<SimulatedDisplay> simulatedDisplays() {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    return s.displays;
}

std::optional<Transfer> displayTransfer(DisplayID display) {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    auto it = s.transfers.find(display);
    if (it == s.transfers.end()) return std::nullopt;
    return it->second;
}

void resetDisplays() {
    auto& s = displayStage();
    std::lock_guard lock(s.mutex);
    // The mutex is held and cannot be assigned, so the two containers are reset one by one.
    s.displays = {startingDisplay()};
    s.transfers.clear();
}

}  // namespace corvane::platform::CoreGraphics
