#pragma once
// Application-level events: the system-defined events that carry the media and brightness keys,
// turned into Core Graphics events for posting, and the user's double-click interval. The
// stand-in makes the events in memory (they can fail to be made, as a real one may); the
// interval is 0.5 s until a test sets another.
#include <cstdint>
#include <optional>

#include "Platform/CoreGraphics/Events.h"

namespace corvane::platform {

class AppEvent {
public:
    enum class Type : std::uint32_t { systemDefined = 14 };

    // An event of another kind than keyboard or mouse; nothing when it cannot be made.
    static std::optional<AppEvent> otherEvent(Type type, CoreGraphics::Point location, std::uint64_t modifierFlags,
                                              double timestamp, std::int64_t windowNumber, std::int16_t subtype,
                                              std::int64_t data1, std::int64_t data2);

    // The same event as Core Graphics posts it; nothing when it cannot be converted.
    CoreGraphics::EventRef cgEvent() const;

    Type type() const { return type_; }
    std::uint64_t modifierFlags() const { return modifierFlags_; }
    std::int16_t subtype() const { return subtype_; }
    std::int64_t data1() const { return data1_; }
    std::int64_t data2() const { return data2_; }

    // The pointer's place in screen coordinates, whose origin is the bottom left corner of the
    // main screen (Core Graphics counts from the top left).
    static CoreGraphics::Point mouseLocation();

    // The longest time between two clicks that still makes them a double click, in seconds.
    static double doubleClickInterval();

    // Stand-in control for tests.
    static void setDoubleClickInterval(double seconds);

private:
    Type type_ = Type::systemDefined;
    CoreGraphics::Point location_;
    std::uint64_t modifierFlags_ = 0;
    std::int16_t subtype_ = 0;
    std::int64_t data1_ = 0;
    std::int64_t data2_ = 0;
};

}  // namespace corvane::platform
