/*
 * Holds application events as plain values, converts them into Core Graphics events, and gives the
 * pointer's place and the double-click interval.
 */
#include "Platform/AppKit/Events.h"

#include <atomic>

namespace corvane::platform {

namespace {
// Atomic, so one thread may set the interval while another reads it.
std::atomic<double> clickInterval{0.5};
}

// The timestamp and window number are accepted but not kept, so they do not reach cgEvent.
std::optional<AppEvent> AppEvent::otherEvent(Type type, CoreGraphics::Point location, std::uint64_t modifierFlags,
                                             double /*timestamp*/, std::int64_t /*windowNumber*/,
                                             std::int16_t subtype, std::int64_t data1, std::int64_t data2) {
    // Made the way Core Graphics makes any event, so the stand-in's failure switch covers both.
    if (!CoreGraphics::eventCreate()) return std::nullopt;
    AppEvent event;
    event.type_ = type;
    event.location_ = location;
    event.modifierFlags_ = modifierFlags;
    event.subtype_ = subtype;
    event.data1_ = data1;
    event.data2_ = data2;
    return event;
}

CoreGraphics::EventRef AppEvent::cgEvent() const {
    auto event = CoreGraphics::eventCreate();
    if (!event) return nullptr;
    // The number of the type goes over unchanged: systemDefined arrives as 14.
    event->type = static_cast<CoreGraphics::EventType>(type_);
    event->location = location_;
    event->flags = modifierFlags_;
    event->subtype = subtype_;
    event->data1 = data1_;
    event->data2 = data2_;
    return event;
}

CoreGraphics::Point AppEvent::mouseLocation() {
    auto pointer = CoreGraphics::pointerLocation();
    auto displays = CoreGraphics::getActiveDisplayList();
    // The first active display supplies the height for turning y over: at height 900, a pointer
    // 100 below the top gives 800. With no display the height is 0 and y is merely negated.
    double mainHeight = displays.empty() ? 0 : CoreGraphics::displayBounds(displays.front()).height;
    return {pointer.x, mainHeight - pointer.y};
}

double AppEvent::doubleClickInterval() { return clickInterval.load(); }
void AppEvent::setDoubleClickInterval(double seconds) { clickInterval.store(seconds); }

}  // namespace corvane::platform
