#pragma once
// Raw Apple events to other apps and the automation-permission check that guards them.
//
// The stand-in simulates the apps at the other end by process ID: whether the user allowed this
// program to automate each one (a check that asks the user blocks until a test answers the
// consent dialog), and scriptable browsers that resolve a get-data event for the address of a
// window's tab the way a real browser's object model does. The events sent are recorded (the
// newest 1,024).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::platform::AppleEvents {

using OSStatus = std::int32_t;
using FourCharCode = std::uint32_t;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus procNotFound = -600;
inline constexpr OSStatus errAEEventNotHandled = -1708;
inline constexpr OSStatus errAETimeout = -1712;
inline constexpr OSStatus errAEIllegalIndex = -1719;  // no such window
inline constexpr OSStatus errAENoSuchObject = -1728;
inline constexpr OSStatus errAEEventNotPermitted = -1743;
inline constexpr OSStatus errAEEventWouldRequireUserConsent = -1744;

// Send modes.
inline constexpr std::int32_t kAEWaitReply = 0x3;
inline constexpr std::int32_t kAENeverInteract = 0x10;

// The code of four ASCII characters, the first in the highest byte: "core" is 0x636F7265.
constexpr FourCharCode fourCharCode(std::string_view code) {
    FourCharCode value = 0;
    for (char c : code) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// A typed value of the Apple event world: nothing, a type or enumeration code, an integer, a
// text, a process to address, or a record of keyed values (an object specifier is a record
// coerced to "obj ").
class Descriptor {
public:
    static Descriptor null();
    static Descriptor typeCode(FourCharCode code);
    static Descriptor enumerated(FourCharCode code);
    static Descriptor int32(std::int32_t value);
    static Descriptor text(std::string value);
    static Descriptor processIdentifier(int pid);
    static Descriptor record();

    FourCharCode type() const { return type_; }
    // The same value under another type; records coerce to any record type, such as "obj ".
    std::optional<Descriptor> coerced(FourCharCode type) const;

    // Records: sets or reads the value under a keyword.
    void setParam(FourCharCode key, Descriptor value);
    std::optional<Descriptor> param(FourCharCode key) const;

    std::optional<std::string> stringValue() const;
    std::optional<std::int32_t> int32Value() const;
    // The code of a type or enumeration value.
    std::optional<FourCharCode> codeValue() const;

private:
    using Fields = std::vector<std::pair<FourCharCode, std::shared_ptr<const Descriptor>>>;
    using Data = std::variant<std::monostate, FourCharCode, std::int32_t, std::string, Fields>;
    static Descriptor made(FourCharCode type, Data data);
    FourCharCode type_ = 0;
    Data data_;
};

struct AppleEvent {
    FourCharCode eventClass = 0;
    FourCharCode eventID = 0;
    Descriptor target = Descriptor::null();
    std::int16_t returnID = -1;  // -1: the system makes one
    std::int32_t transactionID = 0;
    Descriptor parameters = Descriptor::record();  // the keyed parameters, "----" the direct one
};

// The direct parameter's keyword.
inline constexpr FourCharCode keyDirectObject = fourCharCode("----");

// Whether this program may send events of that class and ID ("****" for any) to the target;
// with `askUserIfNeeded`, a decision still open is put to the user and the call returns when
// the user has answered. 0 when allowed.
OSStatus determinePermissionToAutomateTarget(const Descriptor& target, FourCharCode eventClass, FourCharCode eventID,
                                             bool askUserIfNeeded);

// Sends the event and, with `kAEWaitReply`, waits up to `timeoutTicks` (1/60 s) for its reply.
// On success `reply` holds the reply's parameters.
OSStatus send(const AppleEvent& event, Descriptor& reply, std::int32_t sendMode, std::int64_t timeoutTicks);

// ---- stand-in ----------------------------------------------------------------------------------

// What the check answers for a process without asking: 0, `errAEEventWouldRequireUserConsent`
// (a consent dialog would be shown), `errAEEventNotPermitted` or any other status. Processes
// not set answer `procNotFound`.
void setAutomationPermission(int pid, OSStatus withoutAsking);
// Waits up to `wait` for a consent dialog to be on screen; the process it asks about.
std::optional<int> waitForConsentDialog(std::chrono::milliseconds wait);
// Answers the dialog about this process; false when none is on screen for it.
bool answerConsentDialog(int pid, bool allow);
int consentDialogsShown();

// A browser at this process ID: its windows front to back, each with the address of its front
// tab, and the property codes its object model uses for a window's front tab and a tab's address.
struct ScriptableBrowser {
    FourCharCode frontTabProperty = 0;
    FourCharCode addressProperty = 0;
    std::vector<std::string> windows;
    // When set, every event fails with this status.
    std::optional<OSStatus> failure;
};
void setScriptableBrowser(int pid, ScriptableBrowser browser);

struct SentEvent {
    AppleEvent event;
    std::int32_t sendMode = 0;
    std::int64_t timeoutTicks = 0;
};
std::vector<SentEvent> sentEvents();

// Forgets permissions, browsers and sent events; a dialog still on screen is answered "Don't Allow".
void resetAutomation();

}  // namespace corvane::platform::AppleEvents
