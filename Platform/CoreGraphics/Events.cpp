#include "Platform/CoreGraphics/Events.h"

#include <mutex>

#include "Platform/StandIn/Record.h"

namespace corvane::platform::CoreGraphics {

namespace {

struct Stage {
    Record<Posted> posted{4096};
    std::vector<Rect> displays;
    Point pointer;
    bool creationFails = false;
};

Rect defaultDisplay() { return Rect{{0, 0}, 1440, 900}; }

std::mutex stageMutex;

Stage& stage() {
    static Stage s{Record<Posted>(4096), {defaultDisplay()}, {720, 450}, false};
    return s;
}

EventRef made(Event event) {
    std::lock_guard lock(stageMutex);
    if (stage().creationFails) return nullptr;
    return std::make_shared<Event>(std::move(event));
}

bool isMouse(EventType type) {
    switch (type) {
    case EventType::leftMouseDown:
    case EventType::leftMouseUp:
    case EventType::rightMouseDown:
    case EventType::rightMouseUp:
    case EventType::mouseMoved:
    case EventType::leftMouseDragged:
    case EventType::rightMouseDragged:
    case EventType::otherMouseDown:
    case EventType::otherMouseUp:
    case EventType::otherMouseDragged:
        return true;
    default:
        return false;
    }
}

}  // namespace

EventRef eventCreate() {
    Event event;
    event.location = pointerLocation();
    return made(std::move(event));
}

EventRef eventCreateKeyboardEvent(KeyCode virtualKey, bool keyDown) {
    Event event;
    event.type = keyDown ? EventType::keyDown : EventType::keyUp;
    event.keyCode = virtualKey;
    event.location = pointerLocation();
    return made(std::move(event));
}

EventRef eventCreateMouseEvent(EventType type, Point location, MouseButton button) {
    Event event;
    event.type = type;
    event.location = location;
    event.button = button;
    return made(std::move(event));
}

EventRef eventCreateScrollWheelEvent2(ScrollUnit unit, std::uint32_t wheelCount, std::int32_t wheel1,
                                      std::int32_t wheel2, std::int32_t /*wheel3*/) {
    Event event;
    event.type = EventType::scrollWheel;
    event.location = pointerLocation();
    event.scrollUnit = unit;
    event.wheelCount = wheelCount;
    event.wheel1 = wheel1;
    event.wheel2 = wheelCount >= 2 ? wheel2 : 0;
    return made(std::move(event));
}

Point eventGetLocation(const Event& event) { return event.location; }
void eventSetFlags(Event& event, EventFlags flags) { event.flags = flags; }
void eventKeyboardSetUnicodeString(Event& event, std::u16string_view text) { event.unicode = std::u16string(text); }

void eventSetIntegerValueField(Event& event, EventField field, std::int64_t value) {
    switch (field) {
    case EventField::mouseEventClickState:
        event.clickState = value;
        break;
    case EventField::keyboardEventKeycode:
        event.keyCode = static_cast<KeyCode>(value);
        break;
    }
}

void eventPost(EventTapLocation tap, const Event& event) {
    std::lock_guard lock(stageMutex);
    stage().posted.add({tap, event});
    // Like the window server, a posted mouse event puts the pointer where it happened.
    if (isMouse(event.type)) stage().pointer = event.location;
}

std::vector<DisplayID> getActiveDisplayList() {
    std::lock_guard lock(stageMutex);
    std::vector<DisplayID> ids;
    for (std::size_t i = 0; i < stage().displays.size(); ++i) ids.push_back(static_cast<DisplayID>(i + 1));
    return ids;
}

Rect displayBounds(DisplayID display) {
    std::lock_guard lock(stageMutex);
    if (display == 0 || display > stage().displays.size()) return {};
    return stage().displays[display - 1];
}

std::vector<Posted> postedEvents() {
    std::lock_guard lock(stageMutex);
    return stage().posted.all();
}

void clearPostedEvents() {
    std::lock_guard lock(stageMutex);
    stage().posted.clear();
}

Point pointerLocation() {
    std::lock_guard lock(stageMutex);
    return stage().pointer;
}

void setPointerLocation(Point location) {
    std::lock_guard lock(stageMutex);
    stage().pointer = location;
}

void setDisplays(std::vector<Rect> displays) {
    std::lock_guard lock(stageMutex);
    stage().displays = std::move(displays);
}

void setEventCreationFails(bool fails) {
    std::lock_guard lock(stageMutex);
    stage().creationFails = fails;
}

void resetEvents() {
    std::lock_guard lock(stageMutex);
    stage() = Stage{Record<Posted>(4096), {defaultDisplay()}, {720, 450}, false};
}

}  // namespace corvane::platform::CoreGraphics
