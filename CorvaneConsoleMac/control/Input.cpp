/*
 * Turns key names, text, clicks, pointer moves and scroll distances into Quartz events. Names pass
 * through keyCode, which tries fixed codes first and then searches the current layouts for the
 * character. Those layouts are read on the main queue into LayoutState, which queued blocks reach
 * through weak pointers so that they can't touch an Input that has gone. The down calls record a
 * hold for the phone before posting; the up calls post only when no other phone still holds that
 * name, and the release calls go through the up calls to keep that rule.
 */
#include "CorvaneConsoleMac/control/Input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "CorvaneCore/control/TextUnits.h"
#include "Platform/AppKit/Events.h"
#include "Platform/Carbon/TextInputSources.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"

namespace corvane {

namespace CG = platform::CoreGraphics;
namespace TIS = platform::TextInput;

namespace {

// These codes name places on the keyboard, not characters, so they hold in every layout and
// keyCode answers them without reading one. "backspace" (51) and "delete" (117) are different
// keys.
const std::unordered_map<std::string, int>& namedKeys() {
    static const std::unordered_map<std::string, int> table{
        {"enter", 36},  {"esc", 53},       {"tab", 48},      {"space", 49},  {"backspace", 51}, {"delete", 117},
        {"insert", 114}, {"up", 126},      {"down", 125},    {"left", 123},  {"right", 124},    {"home", 115},
        {"end", 119},   {"pageup", 116},   {"pagedown", 121}, {"capslock", 57}, {"f1", 122},    {"f2", 120},
        {"f3", 99},     {"f4", 118},       {"f5", 96},       {"f6", 97},     {"f7", 98},        {"f8", 100},
        {"f9", 101},    {"f10", 109},      {"f11", 103},     {"f12", 111},   {"f13", 105},      {"f14", 107},
        {"f15", 113},   {"f16", 106},      {"f17", 64},      {"f18", 79},    {"f19", 80},       {"f20", 90}};
    return table;
}

// Spelled names for characters, which keyCode then looks up in the layout. They let combo take
// "cmd+plus", where a bare "+" would be read as a separator.
const std::unordered_map<std::string, std::string>& punctuation() {
    static const std::unordered_map<std::string, std::string> table{
        {"minus", "-"},       {"equals", "="},    {"plus", "+"},  {"leftbracket", "["}, {"rightbracket", "]"},
        {"backslash", "\\"},  {"semicolon", ";"}, {"quote", "'"}, {"comma", ","},       {"period", "."},
        {"slash", "/"},       {"grave", "`"}};
    return table;
}

// A name that is no modifier is skipped, not refused: {"shift", "foo"} gives the Shift flag alone.
Input::EventFlags modifierFlags(const std::vector<std::string>& mods) {
    Input::EventFlags flags = 0;
    for (const auto& m : mods) {
        if (m == "primary" || m == "cmd") flags |= CG::flagCommand;
        else if (m == "ctrl") flags |= CG::flagControl;
        else if (m == "alt") flags |= CG::flagAlternate;
        else if (m == "shift") flags |= CG::flagShift;
    }
    return flags;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

// The middle button has no event types of its own in Quartz. It shares the "other" types, and the
// button number tells it apart.
struct ButtonKind {
    CG::EventType down;
    CG::EventType up;
    CG::MouseButton button;
};

// Any name but "right" and "middle" counts as left.
ButtonKind buttonKind(const std::string& name) {
    if (name == "right") return {CG::EventType::rightMouseDown, CG::EventType::rightMouseUp, CG::MouseButton::right};
    if (name == "middle")
        return {CG::EventType::otherMouseDown, CG::EventType::otherMouseUp, CG::MouseButton::center};
    return {CG::EventType::leftMouseDown, CG::EventType::leftMouseUp, CG::MouseButton::left};
}

// Where clicks and presses land: the pointer as a fresh event reports it, or the origin.
CG::Point pointer() {
    auto event = CG::eventCreate();
    return event ? CG::eventGetLocation(*event) : CG::Point{};
}

// The flags are set even when 0, replacing whatever the new event started with. `text`, when
// given, overrides what the key code would type. If the system makes no event, nothing is posted
// and the caller isn't told.
void postKey(int code, bool down, Input::EventFlags flags, const std::u16string* text = nullptr) {
    auto event = CG::eventCreateKeyboardEvent(static_cast<CG::KeyCode>(code), down);
    if (!event) return;
    CG::eventSetFlags(*event, flags);
    if (text) CG::eventKeyboardSetUnicodeString(*event, *text);
    CG::eventPost(CG::EventTapLocation::hid, *event);
}

// `state` tells applications which click of a series this is: 2 on both the down and the up makes
// a double click.
void postButton(CG::EventType type, CG::MouseButton button, CG::Point at, int state) {
    auto event = CG::eventCreateMouseEvent(type, at, button);
    if (!event) return;
    CG::eventSetIntegerValueField(*event, CG::EventField::mouseEventClickState, state);
    CG::eventPost(CG::EventTapLocation::hid, *event);
}

// The box of all displays, always holding the origin, in which the pointer stays.
CG::Point clamp(CG::Point p) {
    // Starting from zero keeps each low at or below its high, as std::clamp requires, even when no
    // display is listed.
    double lowX = 0, lowY = 0, highX = 0, highY = 0;
    for (auto id : CG::getActiveDisplayList()) {
        auto b = CG::displayBounds(id);
        lowX = std::min(lowX, b.minX());
        lowY = std::min(lowY, b.minY());
        // The far edge lies just outside a display. With one display from 0 to 1440 and another
        // from -1920 to 0, x may run from -1920 to 1439.
        highX = std::max(highX, b.maxX() - 1);
        highY = std::max(highY, b.maxY() - 1);
    }
    return {std::clamp(p.x, lowX, highX), std::clamp(p.y, lowY, highY)};
}

// One map of a layout: what each key types with and without Shift and Option, with Command
// held when `command`. A dead key, or a key that types more than one unit, types nothing here.
LayoutKeys keyMap(const std::optional<TIS::InputSource>& source, bool command) {
    if (!source || !source->unicodeKeyLayoutData) return {};
    const auto& data = *source->unicodeKeyLayoutData;
    const auto keyboardType = TIS::getKeyboardType();
    // The callback refers to locals of this function, so it may be called only while the
    // LayoutKeys is being built.
    return LayoutKeys([&](int code, bool shift, bool option) -> std::optional<std::string> {
        std::uint32_t modifiers = (command ? TIS::modifierCommand : 0) | (shift ? TIS::modifierShift : 0) |
                                  (option ? TIS::modifierOption : 0);
        // Zero for each key, so a dead key tried earlier can't combine with this one.
        std::uint32_t deadKeyState = 0;
        char16_t units[4];
        std::size_t length = 0;
        auto status = TIS::ucKeyTranslate(data, static_cast<std::uint16_t>(code), TIS::keyActionDown, modifiers,
                                          keyboardType, 0, deadKeyState, 4, length, units);
        if (status != TIS::noErr || length != 1) return std::nullopt;
        return TextUnits::utf8(std::u16string_view(units, 1));
    });
}

constexpr std::int32_t scrollLimit = std::numeric_limits<std::int32_t>::max();

// The whole part of a scroll distance, towards zero, within what one event can carry.
std::int32_t wholePart(double value) {
    // The clamp comes before the cast, since casting a double out of range is undefined. The lower
    // bound is -2147483647 rather than the type's minimum, so scroll can negate the result without
    // overflow.
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), -double(scrollLimit), double(scrollLimit)));
}

}  // namespace

// Kept apart from Input and shared, so blocks on the main queue can find out whether it still
// exists. The cached Layouts are never changed, only replaced whole, so a caller can go on using
// the set it was given while a newer one comes in.
struct Input::LayoutState {
    std::mutex lock;
    std::shared_ptr<const Layouts> cache;
    platform::DistributedNotificationCenter::Observer observer = 0;
    bool gone = false;

    // Main queue only.
    void refresh() {
        auto current = TIS::copyCurrentKeyboardLayoutInputSource();
        auto latin = TIS::copyCurrentASCIICapableKeyboardLayoutInputSource();
        // Built before the lock is taken, so other threads wait only for the pointer to be
        // swapped.
        auto fresh = std::make_shared<const Layouts>(
            Layouts{keyMap(current, false), keyMap(current, true), keyMap(latin, false), keyMap(latin, true)});
        std::lock_guard guard(lock);
        cache = std::move(fresh);
    }
};

Input::Input(bool dryRun, LogFunction log, Clock& clock)
    : dryRun(dryRun), log(std::move(log)), layout_(std::make_shared<LayoutState>()), clock_(clock) {
    std::weak_ptr<LayoutState> weak = layout_;
    DispatchQueue::main().async([weak] {
        auto state = weak.lock();
        if (!state) return;
        {
            // Listening starts before the first reading, so a change made while it reads is
            // heard and read again rather than lost until the next one.
            std::lock_guard guard(state->lock);
            // The weak pointer may have been locked just before the destructor ran. Without this
            // check an observer would be added after the destructor had looked for one to remove.
            if (state->gone) return;
            state->observer = platform::DistributedNotificationCenter::defaultCenter().addObserver(
                TIS::selectedKeyboardInputSourceChanged, DispatchQueue::main(), [weak] {
                    if (auto s = weak.lock()) s->refresh();
                });
        }
        // Outside the block above, because refresh takes the same lock and a std::mutex can't be
        // locked twice by one thread.
        state->refresh();
    });
}

// The guard is released at the end of this body, before layout_ and the mutex inside it can be
// destroyed.
Input::~Input() {
    std::lock_guard guard(layout_->lock);
    layout_->gone = true;
    if (layout_->observer) platform::DistributedNotificationCenter::defaultCenter().removeObserver(layout_->observer);
}

void Input::say(const std::string& line) const {
    if (log) log(line);
}

// In seconds, the unit of the double-click interval that the click counter gets beside it.
double Input::now() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

std::shared_ptr<const Input::Layouts> Input::layouts() {
    auto& main = DispatchQueue::main();
    {
        // The lock is given up before refresh below, which takes it itself.
        std::lock_guard guard(layout_->lock);
        if (layout_->cache) return layout_->cache;
    }
    // Asked before the first reading, which is queued on the main queue where the layouts live.
    // The main queue itself reads now; any other queue must not wait for it (the main queue may be
    // waiting on that queue), so until the reading is in, keys resolve through the ANSI layout.
    if (main.isCurrent()) layout_->refresh();
    std::lock_guard guard(layout_->lock);
    if (layout_->cache) return layout_->cache;
    // Not stored in the cache, so the next call looks again and finds the real layouts once they
    // are read.
    static const auto empty = std::make_shared<const Layouts>();
    return empty;
}

// Tries a fixed key name, then a single character, then a spelled character. "f" is looked up in
// the layout, "f1" has its fixed code, "period" is looked up as ".", and any other longer name
// gives nothing.
std::optional<Input::Resolved> Input::keyCode(const std::string& name, bool command) {
    if (auto it = namedKeys().find(name); it != namedKeys().end()) return Resolved{it->second, 0};
    std::string character = name;
    if (TextUnits::characterCount(name) != 1) {
        auto it = punctuation().find(name);
        if (it == punctuation().end()) return std::nullopt;
        character = it->second;
    }
    auto maps = layouts();
    // Command can change what a layout types, so its map is listed first when Command is held. A
    // layout such as Russian may type no Latin "c", so the ASCII-capable maps and the ANSI layout
    // stand behind it.
    auto hit = command ? LayoutKeys::lookup(character, {&maps->command, &maps->plain, &maps->latinCommand,
                                                        &maps->latinPlain, &LayoutKeys::ansi()})
                       : LayoutKeys::lookup(character, {&maps->plain, &maps->latinPlain, &LayoutKeys::ansi()});
    if (!hit) return std::nullopt;
    // On a US layout "plus" is looked up as "+", which needs Shift, so the Shift flag comes back
    // with the code.
    return Resolved{hit->code, (hit->shift ? CG::flagShift : 0) | (hit->option ? CG::flagAlternate : 0)};
}

// These numbers are separate from key codes: 7 for "mute" means nothing to postKey, so they go
// through mediaKey.
std::optional<std::int32_t> Input::mediaKeyType(const std::string& name) {
    static const std::unordered_map<std::string, std::int32_t> table{
        {"volup", 0}, {"voldown", 1}, {"brightnessup", 2}, {"brightnessdown", 3},
        {"mute", 7},  {"playpause", 16}, {"next", 17},     {"prev", 18}};
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

void Input::type(const std::string& text) {
    if (dryRun) {
        say("type " + std::to_string(TextUnits::characterCount(text)) + " characters");
        return;
    }
    constexpr std::size_t run = 20;
    auto units = TextUnits::utf16(text);
    for (std::size_t at = 0; at < units.size();) {
        // 45 units go out as 20, 20 and 5. If the 20th unit is the first half of a pair, 19 are
        // sent and the pair opens the next piece. The test for more than one unit keeps the loop
        // moving forward.
        std::size_t length = std::min(run, units.size() - at);
        // A pair of surrogates stays in one event, or its character would arrive broken.
        if (at + length < units.size() && length > 1 && (units[at + length - 1] & 0xFC00) == 0xD800) --length;
        std::u16string piece = units.substr(at, length);
        // Key code 0 is only a carrier, as the attached text decides what is typed.
        postKey(0, true, 0, &piece);
        postKey(0, false, 0, &piece);
        at += length;
    }
}

void Input::click(const std::string& button, std::int64_t count) {
    // Read once, so all the clicks land on the same point.
    auto at = pointer();
    std::vector<int> states;
    {
        std::lock_guard guard(clickLock_);
        int n = static_cast<int>(std::clamp<std::int64_t>(count, 1, 3));
        // Counted in a dry run too, so the logged states are those that real clicks would have
        // carried.
        states = clickCounter_.clicks(button, n, at.x, at.y, now(), platform::AppEvent::doubleClickInterval());
    }
    if (dryRun) {
        std::vector<std::string> texts;
        for (int s : states) texts.push_back(std::to_string(s));
        say("click " + button + " x" + std::to_string(states.size()) + ", click state " + joined(texts, ","));
        return;
    }
    auto kind = buttonKind(button);
    // States 1 and 2 give down 1, up 1, down 2, up 2, the order a double click needs.
    for (int s : states) {
        postButton(kind.down, kind.button, at, s);
        postButton(kind.up, kind.button, at, s);
    }
}

// The last piece is the key and those before it are modifiers: "cmd+shift+p" taps "p" with the
// other two. Empty pieces are dropped, and text without any piece does nothing.
void Input::combo(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        if (plus == std::string::npos) plus = text.size();
        if (plus > start) pieces.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    if (pieces.empty()) return;
    std::string key = pieces.back();
    pieces.pop_back();
    tap(key, pieces);
}

void Input::tap(const std::string& key, const std::vector<std::string>& mods) {
    // Media names count only without modifiers. "mute" with "shift" goes on to keyCode, which
    // doesn't know it, and so throws.
    if (mods.empty()) {
        if (auto media = mediaKeyType(key)) {
            mediaKey(*media, key);
            return;
        }
    }
    auto flags = modifierFlags(mods);
    auto resolved = keyCode(key, flags & CG::flagCommand);
    // Comes before the dry-run test, so a dry run reports unknown keys as well.
    if (!resolved) throw UnknownKey(key);
    if (dryRun) {
        say("key " + (mods.empty() ? "" : joined(mods, "+") + "+") + key);
        return;
    }
    // The layout's own flags join the requested ones, so "?" tapped without modifiers still
    // carries Shift where the layout needs it.
    postKey(resolved->code, true, flags | resolved->extra);
    postKey(resolved->code, false, flags | resolved->extra);
}

void Input::tapCode(int code, EventFlags flags, const std::string& name) {
    if (dryRun) {
        say("key " + name);
        return;
    }
    postKey(code, true, flags);
    postKey(code, false, flags);
}

void Input::mediaKey(std::int32_t keyType, const std::string& name) {
    if (dryRun) {
        say("media " + name);
        return;
    }
    // The key type sits above the low 16 bits and the state within them: "playpause" (16) gives
    // 0x100A00, then 0x100B00.
    for (std::int64_t state : {0xA00, 0xB00}) {
        auto event = platform::AppEvent::otherEvent(platform::AppEvent::Type::systemDefined, {0, 0},
                                                    static_cast<std::uint64_t>(state), 0, 0, 8,
                                                    std::int64_t{keyType} * 65536 + state, -1);
        if (!event) continue;
        if (auto cg = event->cgEvent()) CG::eventPost(CG::EventTapLocation::hid, *cg);
    }
}

void Input::keyDown(const std::string& phone, const std::string& key, const std::vector<std::string>& mods) {
    auto flags = modifierFlags(mods);
    auto resolved = keyCode(key, flags & CG::flagCommand);
    if (!resolved) throw UnknownKey(key);
    heldKeys[phone].insert(key);
    // keyUp posts this code, so a layout change while the key is held can't make it release a
    // different one.
    heldCodes[key] = resolved->code;
    if (dryRun) {
        say("key down " + key);
        return;
    }
    postKey(resolved->code, true, flags | resolved->extra);
}

void Input::keyUp(const std::string& phone, const std::string& key) {
    auto it = heldKeys.find(phone);
    // A phone can let go only of what it holds itself, so a stray or repeated key up changes
    // nothing.
    if (it == heldKeys.end() || !it->second.erase(key)) return;
    // While phones A and B both hold "a", A's key up posts nothing and B's posts the release.
    for (const auto& [other, keys] : heldKeys)
        if (keys.contains(key)) return;
    std::optional<int> code;
    if (auto held = heldCodes.find(key); held != heldCodes.end()) {
        code = held->second;
        heldCodes.erase(held);
    } else if (auto resolved = keyCode(key, false)) {
        code = resolved->code;
    }
    if (dryRun) {
        say("key up " + key);
        return;
    }
    if (code) postKey(*code, false, 0);
}

void Input::buttonDown(const std::string& phone, const std::string& button) {
    heldButtons[phone].insert(button);
    auto at = pointer();
    int state;
    {
        std::lock_guard guard(clickLock_);
        state = clickCounter_.press(button, at.x, at.y, now(), platform::AppEvent::doubleClickInterval());
    }
    if (dryRun) {
        say("button down " + button + ", click state " + std::to_string(state));
        return;
    }
    auto kind = buttonKind(button);
    postButton(kind.down, kind.button, at, state);
}

void Input::buttonUp(const std::string& phone, const std::string& button) {
    auto it = heldButtons.find(phone);
    if (it == heldButtons.end() || !it->second.erase(button)) return;
    for (const auto& [other, buttons] : heldButtons)
        if (buttons.contains(button)) return;
    // The pointer is read afresh, so a drag ends where it has been moved to, not where the button
    // went down.
    auto at = pointer();
    int state;
    {
        std::lock_guard guard(clickLock_);
        state = clickCounter_.release(button, at.x, at.y, now());
    }
    if (dryRun) {
        say("button up " + button + ", click state " + std::to_string(state));
        return;
    }
    auto kind = buttonKind(button);
    postButton(kind.up, kind.button, at, state);
}

void Input::move(double dx, double dy) {
    // std::clamp would let a NaN through, and it would end up as the pointer's position.
    if (dryRun || !std::isfinite(dx) || !std::isfinite(dy)) return;
    auto here = pointer();
    // On a single display 1440 wide, a pointer at 1430 moved by 50 stops at 1439.
    auto target = clamp({here.x + dx, here.y + dy});
    // All phones share one pointer, so a button held by one turns another's move into a drag.
    // Applications follow a drag through the dragged event types, not through plain moves.
    auto anyHolds = [this](const std::string& button) {
        return std::any_of(heldButtons.begin(), heldButtons.end(),
                           [&](const auto& entry) { return entry.second.contains(button); });
    };
    auto type = CG::EventType::mouseMoved;
    auto mouseButton = CG::MouseButton::left;
    if (anyHolds("left")) {
        type = CG::EventType::leftMouseDragged;
    } else if (anyHolds("right")) {
        type = CG::EventType::rightMouseDragged;
        mouseButton = CG::MouseButton::right;
    }
    auto event = CG::eventCreateMouseEvent(type, target, mouseButton);
    if (event) CG::eventPost(CG::EventTapLocation::hid, *event);
}

void Input::scroll(double dx, double dy) {
    // A distance that is no number would poison the remainders for every later scroll.
    if (dryRun || !std::isfinite(dx) || !std::isfinite(dy)) return;
    double x = dx + scrollRemainder.x;
    double y = dy + scrollRemainder.y;
    // Two scrolls of 0.6 send nothing at first, then 1 with 0.2 kept. Truncation leaves the
    // remainder with the sign of its distance, so small scrolls back cancel it.
    scrollRemainder = {x - std::trunc(x), y - std::trunc(y)};
    auto wholeX = wholePart(x);
    auto wholeY = wholePart(y);
    if (wholeX == 0 && wholeY == 0) return;
    // Quartz takes the vertical distance first and counts up and left as positive, hence the order
    // and the signs.
    auto event = CG::eventCreateScrollWheelEvent2(CG::ScrollUnit::pixel, 2, -wholeY, -wholeX, 0);
    if (event) CG::eventPost(CG::EventTapLocation::hid, *event);
}

void Input::releaseAll(const std::string& phone) {
    if (auto keys = heldKeys.find(phone); keys != heldKeys.end()) {
        // Iterates over a copy, because keyUp erases from the phone's own set.
        for (const auto& key : std::set<std::string>(keys->second)) keyUp(phone, key);
    }
    if (auto buttons = heldButtons.find(phone); buttons != heldButtons.end()) {
        for (const auto& button : std::set<std::string>(buttons->second)) buttonUp(phone, button);
    }
    heldKeys.erase(phone);
    heldButtons.erase(phone);
}

// The IDs are gathered first, because releaseAll erases entries from both maps. A key shared by
// several phones goes up with the last of them.
void Input::releaseEveryone() {
    std::set<std::string> phones;
    for (const auto& [phone, keys] : heldKeys) phones.insert(phone);
    for (const auto& [phone, buttons] : heldButtons) phones.insert(phone);
    for (const auto& phone : phones) releaseAll(phone);
}

// Letting go leaves an empty set behind, so an entry alone doesn't mean that something is held.
bool Input::holdsAnything(const std::string& phone) const {
    auto k = heldKeys.find(phone);
    auto b = heldButtons.find(phone);
    return (k != heldKeys.end() && !k->second.empty()) || (b != heldButtons.end() && !b->second.empty());
}

}  // namespace corvane
