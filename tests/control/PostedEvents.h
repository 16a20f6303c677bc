/*
 * Turns simulated input events into short text lines, so that a test can compare a whole sequence
 * at once and a mismatch is easy to read. A list goes through the single-event version one by one,
 * which keeps the order of posting. The stage reset clears state shared by the whole process, so
 * tests using it should call it before they post events.
 */
#pragma once
// Reading back the events the input injector posted, as short lines that tests compare whole,
// and putting the simulated Mac's input back as it starts.
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/AppKit/Events.h"
#include "Platform/Carbon/TextInputSources.h"
#include "Platform/CoreGraphics/Events.h"

namespace corvane::test {

// Whole values lose their decimals, so 300.0 reads "300". Only six significant digits are kept,
// which is enough for screen positions.
inline std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Negative values print as their two's complement: -1 gives sixteen f digits.
inline std::string hex(long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

// "keyDown 24 shift+cmd", "leftMouseDown (300,200) 1" (the click state), "scroll v-1 h0",
// "system 8 flags 0xa00 data1 0xa00 data2 -1", "text 'abc'" for a keyboard event with a string.
inline std::string described(const platform::CoreGraphics::Event& e) {
    namespace CG = platform::CoreGraphics;
    // Gives the place and click state that all mouse lines share, such as " (300,200) 1".
    auto at = [&] { return " (" + number(e.location.x) + "," + number(e.location.y) + ") " + std::to_string(e.clickState); };
    switch (e.type) {
    case CG::EventType::keyDown:
    case CG::EventType::keyUp: {
        std::string line = (e.type == CG::EventType::keyDown ? "keyDown " : "keyUp ") + std::to_string(e.keyCode);
        std::string mods;
        // The table's order fixes the order in the text, so command and shift together always read
        // "shift+cmd".
        const std::pair<CG::EventFlags, const char*> names[] = {
            {CG::flagShift, "shift"}, {CG::flagControl, "ctrl"}, {CG::flagAlternate, "alt"}, {CG::flagCommand, "cmd"}};
        for (auto [flag, name] : names)
            if (e.flags & flag) mods += (mods.empty() ? "" : "+") + std::string(name);
        if (!mods.empty()) line += " " + mods;
        if (!e.unicode.empty()) line += " text";
        return line;
    }
    case CG::EventType::leftMouseDown: return "leftMouseDown" + at();
    case CG::EventType::leftMouseUp: return "leftMouseUp" + at();
    case CG::EventType::rightMouseDown: return "rightMouseDown" + at();
    case CG::EventType::rightMouseUp: return "rightMouseUp" + at();
    case CG::EventType::otherMouseDown: return "otherMouseDown" + at();
    case CG::EventType::otherMouseUp: return "otherMouseUp" + at();
    case CG::EventType::mouseMoved: return "mouseMoved" + at();
    case CG::EventType::leftMouseDragged: return "leftMouseDragged" + at();
    case CG::EventType::rightMouseDragged: return "rightMouseDragged" + at();
    case CG::EventType::scrollWheel: return "scroll v" + std::to_string(e.wheel1) + " h" + std::to_string(e.wheel2);
    case CG::EventType::systemDefined:
        // data2 stays decimal so that -1 is readable, while the packed flags and data1 are easier
        // to check in hex.
        return "system " + std::to_string(e.subtype) + " flags " + hex(static_cast<long long>(e.flags)) + " data1 " +
               hex(e.data1) + " data2 " + std::to_string(e.data2);
    default: return "event " + std::to_string(static_cast<int>(e.type));
    }
}

inline std::vector<std::string> described(const std::vector<platform::CoreGraphics::Posted>& posted) {
    std::vector<std::string> lines;
    for (const auto& p : posted) lines.push_back(described(p.event));
    return lines;
}

// The double-click time is set as well, because a test that changed it would alter how later
// clicks are counted.
inline void resetStage() {
    platform::CoreGraphics::resetEvents();
    platform::TextInput::resetKeyboardLayouts();
    platform::AppEvent::setDoubleClickInterval(0.5);
}

}  // namespace corvane::test
