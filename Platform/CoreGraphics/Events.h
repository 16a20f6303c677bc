#pragma once
// Synthetic keyboard, mouse and scroll events, the pointer's place and the displays it moves
// over. The stand-in posts nothing anywhere: it records the events posted at a tap, in order,
// for tests to read back (the newest 4,096), and keeps a simulated pointer that posted mouse events move, over
// displays that tests may arrange (one 1440 × 900 display at the origin to start with).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::CoreGraphics {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    Point origin;
    double width = 0;
    double height = 0;
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + width; }
    double maxY() const { return origin.y + height; }
};

using DisplayID = std::uint32_t;
using KeyCode = std::uint16_t;

// Modifier flags of an event.
using EventFlags = std::uint64_t;
inline constexpr EventFlags flagShift = 0x20000;
inline constexpr EventFlags flagControl = 0x40000;
inline constexpr EventFlags flagAlternate = 0x80000;
inline constexpr EventFlags flagCommand = 0x100000;

enum class EventType : std::uint32_t {
    null = 0,
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    systemDefined = 14,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

enum class MouseButton : std::uint32_t { left = 0, right = 1, center = 2 };

enum class ScrollUnit : std::uint32_t { pixel = 0, line = 1 };

// The integer fields that can be set on an event.
enum class EventField : std::uint32_t {
    mouseEventClickState = 1,
    keyboardEventKeycode = 9,
};

enum class EventTapLocation : std::uint32_t { hid = 0, session = 1, annotatedSession = 2 };

// One event, as made and as posted. Which fields mean something depends on `type`.
struct Event {
    EventType type = EventType::null;
    Point location;
    EventFlags flags = 0;
    // Keyboard events.
    KeyCode keyCode = 0;
    std::u16string unicode;
    // Mouse events.
    MouseButton button = MouseButton::left;
    std::int64_t clickState = 0;
    // Scroll-wheel events.
    ScrollUnit scrollUnit = ScrollUnit::pixel;
    std::uint32_t wheelCount = 0;
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    // System-defined events (made from an AppKit event).
    std::int16_t subtype = 0;
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;
};

// A made event; nothing when the system could not make one.
using EventRef = std::shared_ptr<Event>;

// An event without a source, at the pointer's current place.
EventRef eventCreate();
EventRef eventCreateKeyboardEvent(KeyCode virtualKey, bool keyDown);
EventRef eventCreateMouseEvent(EventType type, Point location, MouseButton button);
// Up to three wheels; wheel 1 is vertical, wheel 2 horizontal.
EventRef eventCreateScrollWheelEvent2(ScrollUnit unit, std::uint32_t wheelCount, std::int32_t wheel1,
                                      std::int32_t wheel2, std::int32_t wheel3);

Point eventGetLocation(const Event& event);
void eventSetFlags(Event& event, EventFlags flags);
void eventKeyboardSetUnicodeString(Event& event, std::u16string_view text);
void eventSetIntegerValueField(Event& event, EventField field, std::int64_t value);

// Posts the event into the event stream at the tap. Safe from any thread.
void eventPost(EventTapLocation tap, const Event& event);

// The displays now in use, and the bounds of one in global points (empty for an unknown one).
std::vector<DisplayID> getActiveDisplayList();
Rect displayBounds(DisplayID display);

// Stand-in control for tests.
struct Posted {
    EventTapLocation tap;
    Event event;
};
// What the simulated Mac does with an event posted at a tap (a media key changing its sound):
// called after the event is recorded, on the thread that posted it, without the stand-in's lock.
using Receiver = std::function<void(EventTapLocation tap, const Event& event)>;
void addReceiver(Receiver receiver);
// Everything posted so far, oldest first.
std::vector<Posted> postedEvents();
void clearPostedEvents();
Point pointerLocation();
void setPointerLocation(Point location);
// The displays, the first being the main one.
void setDisplays(std::vector<Rect> displays);
// While set, no event can be made.
void setEventCreationFails(bool fails);
// Back to the start: nothing posted, no receivers, one 1440 × 900 display, the pointer at its
// centre.
void resetEvents();

}  // namespace corvane::platform::CoreGraphics
