/*
 * Builds synthetic input events and simulates posting them. The create functions fill in an Event
 * and pass it through made, which returns null while creation is set to fail; the setters then
 * adjust the event in place. Posting records a copy, moves the pointer for mouse events and calls
 * the receivers on the posting thread. One mutex guards this shared stage and is not recursive, so
 * it is released before receivers or the display code are called.
 */
#include "Platform/CoreGraphics/Events.h"

#include <mutex>

#include "Platform/CoreGraphics/Displays.h"
#include "Platform/StandIn/Record.h"

namespace corvane::platform::CoreGraphics {

namespace {

struct Stage {
    Record<Posted> posted{4096};
    Point pointer;
    std::vector<Receiver> receivers;
    bool creationFails = false;
};

// Kept outside Stage so that resetEvents can replace the whole stage while holding it.
std::mutex stageMutex;

Stage& stage() {
    // The pointer starts at the centre of the 1440 × 900 starting display.
    static Stage s{Record<Posted>(4096), {720, 450}, {}, false};
    return s;
}

// Takes the mutex itself. Callers that need pointerLocation, which also locks, call it beforehand.
EventRef made(Event event) {
    std::lock_guard lock(stageMutex);
    if (stage().creationFails) return nullptr;
    return std::make_shared<Event>(std::move(event));
}

// Decides which posted events move the pointer. Scroll events carry a location too but are left
// out.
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
    // A second wheel counts only when announced: with wheelCount 1, a wheel2 of 5 is stored as 0.
    // The third wheel is not kept.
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
        // Keeps the low 16 bits, so 65537 becomes 1.
        event.keyCode = static_cast<KeyCode>(value);
        break;
    }
}

void eventPost(EventTapLocation tap, const Event& event) {
    std::vector<Receiver> receivers;
    {
        std::lock_guard lock(stageMutex);
        stage().posted.add({tap, event});
        // Like the window server, a posted mouse event puts the pointer where it happened.
        if (isMouse(event.type)) stage().pointer = event.location;
        // Receivers run from this copy without the lock, so one may post again or add another
        // receiver. An added receiver is first called for a later post, and a reset meanwhile does
        // not cut this round short.
        receivers = stage().receivers;
    }
    for (const auto& receiver : receivers) receiver(tap, event);
}

void addReceiver(Receiver receiver) {
    std::lock_guard lock(stageMutex);
    stage().receivers.push_back(std::move(receiver));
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

void setEventCreationFails(bool fails) {
    std::lock_guard lock(stageMutex);
    stage().creationFails = fails;
}

void resetEvents() {
    {
        std::lock_guard lock(stageMutex);
        stage() = Stage{Record<Posted>(4096), {720, 450}, {}, false};
    }
    // Runs after the stage lock is released, so the stage and display mutexes are not held
    // together.
    resetDisplays();
}

}  // namespace corvane::platform::CoreGraphics
