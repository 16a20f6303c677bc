/*
 * Simulates the apps that receive Apple events, in memory and keyed by process ID. Descriptors are
 * typed values that nest through records into object specifiers. The permission check looks up a
 * stored status and may block on a simulated dialog until another thread answers it or resets the
 * state. Sending records the event, then walks its nested specifier down to one window's address
 * and wraps that in a reply record. Both work on a single mutex-guarded state that the control
 * functions fill, and a process not set up there first gets `procNotFound`.
 */
#include "Platform/CoreServices/AppleEvents.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "Platform/StandIn/Record.h"

namespace corvane::platform::AppleEvents {

namespace {

constexpr FourCharCode typeNull = fourCharCode("null");
constexpr FourCharCode typeType = fourCharCode("type");
constexpr FourCharCode typeEnumerated = fourCharCode("enum");
constexpr FourCharCode typeSInt32 = fourCharCode("long");
constexpr FourCharCode typeUTF8Text = fourCharCode("utf8");
constexpr FourCharCode typeKernelProcessID = fourCharCode("kpid");
constexpr FourCharCode typeAERecord = fourCharCode("reco");
constexpr FourCharCode typeObjectSpecifier = fourCharCode("obj ");

// `mutex` guards every other member. `changed` serves two kinds of waiters, those waiting for a
// dialog to appear and those waiting for an answer, so it is signalled with `notify_all`: waking
// just one could pick a thread whose condition is still false.
struct Automation {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, OSStatus> permissions;
    std::set<int> dialogs;  // processes a consent dialog is on screen for
    std::map<int, bool> answers;
    int dialogsShown = 0;
    std::map<int, ScriptableBrowser> browsers;
    Record<SentEvent> sent{1024};
};

Automation& automation() {
    static Automation a;
    return a;
}

// The type is checked first because a plain integer descriptor holds the same kind of value. A
// record coerced to "kpid" passes that check but has no integer, so it gives nothing too.
std::optional<int> pidOf(const Descriptor& target) {
    if (target.type() != typeKernelProcessID) return std::nullopt;
    return target.int32Value();
}

// The parts of an object specifier: what it wants, from where, by which form and selector.
struct Specifier {
    FourCharCode want = 0;
    Descriptor from = Descriptor::null();
    FourCharCode form = 0;
    Descriptor selector = Descriptor::null();
};

std::optional<Specifier> specifier(const Descriptor& d) {
    if (d.type() != typeObjectSpecifier) return std::nullopt;
    auto want = d.param(fourCharCode("want")), from = d.param(fourCharCode("from")),
         form = d.param(fourCharCode("form")), seld = d.param(fourCharCode("seld"));
    // All four fields must be present, but only the wanted class and the form must hold codes. The
    // container and selector are passed on as they are, since their meaning depends on the form.
    if (!want || !from || !form || !seld || !want->codeValue() || !form->codeValue()) return std::nullopt;
    return Specifier{*want->codeValue(), *from, *form->codeValue(), *seld};
}

// A property of something, by its code: what the form "prop" with a type selector asks for.
std::optional<FourCharCode> property(const Specifier& s) {
    if (s.want != fourCharCode("prop") || s.form != fourCharCode("prop")) return std::nullopt;
    return s.selector.codeValue();
}

// Resolves "the address property of the front tab property of window N of the application".
OSStatus resolveAddress(const ScriptableBrowser& browser, const Descriptor& direct, std::string& address) {
    // The specifier nests from the result outwards, so it is unwrapped in reverse: address
    // property, then its container the tab, then the tab's container the window. The first two
    // must match the codes this browser was set up with.
    auto url = specifier(direct);
    auto urlProperty = url ? property(*url) : std::nullopt;
    if (!urlProperty || *urlProperty != browser.addressProperty) return errAENoSuchObject;
    auto tab = specifier(url->from);
    auto tabProperty = tab ? property(*tab) : std::nullopt;
    if (!tabProperty || *tabProperty != browser.frontTabProperty) return errAENoSuchObject;
    // The chain has to end in a window chosen by index, directly inside the application, which a
    // null descriptor represents.
    auto window = specifier(tab->from);
    if (!window || window->want != fourCharCode("cwin") || window->form != fourCharCode("indx") ||
        window->from.type() != typeNull)
        return errAENoSuchObject;
    auto index = window->selector.int32Value();
    // Window numbers start at 1. With two windows, 2 reads `windows[1]`, while 0, 3 or a selector
    // that is no integer gives `errAEIllegalIndex`.
    if (!index || *index < 1 || static_cast<std::size_t>(*index) > browser.windows.size()) return errAEIllegalIndex;
    address = browser.windows[static_cast<std::size_t>(*index - 1)];
    return noErr;
}

}  // namespace

// ---- descriptors -------------------------------------------------------------------------------

Descriptor Descriptor::made(FourCharCode type, Data data) {
    Descriptor d;
    d.type_ = type;
    d.data_ = std::move(data);
    return d;
}

// Not the same as a default-constructed descriptor, whose type is 0 and which would not pass as
// the application container in `resolveAddress`.
Descriptor Descriptor::null() { return made(typeNull, {}); }
Descriptor Descriptor::typeCode(FourCharCode code) { return made(typeType, code); }
Descriptor Descriptor::enumerated(FourCharCode code) { return made(typeEnumerated, code); }
Descriptor Descriptor::int32(std::int32_t value) { return made(typeSInt32, value); }
Descriptor Descriptor::text(std::string value) { return made(typeUTF8Text, std::move(value)); }
Descriptor Descriptor::processIdentifier(int pid) { return made(typeKernelProcessID, static_cast<std::int32_t>(pid)); }
Descriptor Descriptor::record() { return made(typeAERecord, Fields{}); }

std::optional<Descriptor> Descriptor::coerced(FourCharCode type) const {
    if (type == type_) return *this;
    // Single values convert to no other type; a record keeps its fields and only changes its type
    // code.
    if (!std::holds_alternative<Fields>(data_)) return std::nullopt;
    Descriptor d = *this;
    d.type_ = type;
    return d;
}

void Descriptor::setParam(FourCharCode key, Descriptor value) {
    auto* fields = std::get_if<Fields>(&data_);
    if (!fields) return;
    // Fields are shared but const, so copying a record copies pointers, and replacing a field in
    // one copy leaves the others as they were.
    auto shared = std::make_shared<const Descriptor>(std::move(value));
    for (auto& [k, v] : *fields)
        if (k == key) {
            // Replacing in place keeps keys unique, which lets `param` stop at the first match.
            v = shared;
            return;
        }
    fields->emplace_back(key, shared);
}

std::optional<Descriptor> Descriptor::param(FourCharCode key) const {
    if (const auto* fields = std::get_if<Fields>(&data_))
        for (const auto& [k, v] : *fields)
            if (k == key) return *v;
    return std::nullopt;
}

std::optional<std::string> Descriptor::stringValue() const {
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    return std::nullopt;
}

std::optional<std::int32_t> Descriptor::int32Value() const {
    if (const auto* i = std::get_if<std::int32_t>(&data_)) return *i;
    return std::nullopt;
}

std::optional<FourCharCode> Descriptor::codeValue() const {
    // Codes are unsigned and integers signed, two separate alternatives of the variant, so an
    // integer descriptor never reads as a code.
    if (const auto* c = std::get_if<FourCharCode>(&data_)) return *c;
    return std::nullopt;
}

// ---- permission and sending --------------------------------------------------------------------

OSStatus determinePermissionToAutomateTarget(const Descriptor& target, FourCharCode, FourCharCode, bool askUserIfNeeded) {
    auto pid = pidOf(target);
    if (!pid) return procNotFound;
    auto& a = automation();
    std::unique_lock lock(a.mutex);
    auto known = a.permissions.find(*pid);
    if (known == a.permissions.end()) return procNotFound;
    // Only an undecided permission combined with leave to ask goes on to the dialog; a settled
    // status returns at once.
    if (known->second != errAEEventWouldRequireUserConsent || !askUserIfNeeded) return known->second;
    // The system shows its dialog and the call returns with the user's answer.
    a.dialogs.insert(*pid);
    ++a.dialogsShown;
    a.changed.notify_all();
    // Waiting releases the mutex, which is what lets `answerConsentDialog` or `resetAutomation`
    // get in and supply the answer.
    a.changed.wait(lock, [&] { return a.answers.contains(*pid); });
    bool allowed = a.answers[*pid];
    // The answer is used up here; left behind, it would settle the next dialog for this process
    // before anyone answered it.
    a.answers.erase(*pid);
    OSStatus result = allowed ? noErr : errAEEventNotPermitted;
    // A reset during the wait clears the permissions. Assigning without this test would bring the
    // entry back into the fresh state.
    if (a.permissions.contains(*pid)) a.permissions[*pid] = result;
    return result;
}

OSStatus send(const AppleEvent& event, Descriptor& reply, std::int32_t sendMode, std::int64_t timeoutTicks) {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    // Recorded before any check, so events that fail also show up in `sentEvents`. The mode and
    // timeout are only recorded, as the result is ready without waiting.
    a.sent.add({event, sendMode, timeoutTicks});
    auto pid = pidOf(event.target);
    auto browser = pid ? a.browsers.find(*pid) : a.browsers.end();
    if (browser == a.browsers.end()) return procNotFound;
    // A set failure comes before the test of the event's class and ID, so it applies to
    // unsupported events as well.
    if (browser->second.failure) return *browser->second.failure;
    if (event.eventClass != fourCharCode("core") || event.eventID != fourCharCode("getd")) return errAEEventNotHandled;
    auto direct = event.parameters.param(keyDirectObject);
    std::string address;
    if (OSStatus status = direct ? resolveAddress(browser->second, *direct, address) : errAENoSuchObject; status != noErr)
        return status;
    // `reply` is first touched here, so a failed send leaves the caller's descriptor unchanged.
    reply = Descriptor::record();
    reply.setParam(keyDirectObject, Descriptor::text(address));
    return noErr;
}

// ---- stand-in control --------------------------------------------------------------------------

void setAutomationPermission(int pid, OSStatus withoutAsking) {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    // Does not wake a check already blocked on its dialog; the answer to that dialog then
    // overwrites this value.
    a.permissions[pid] = withoutAsking;
}

std::optional<int> waitForConsentDialog(std::chrono::milliseconds wait) {
    auto& a = automation();
    std::unique_lock lock(a.mutex);
    // The condition is tested before sleeping, so a dialog already on screen is returned at once.
    // It stays there until answered, and with several open the lowest process ID is returned.
    if (!a.changed.wait_for(lock, wait, [&] { return !a.dialogs.empty(); })) return std::nullopt;
    return *a.dialogs.begin();
}

bool answerConsentDialog(int pid, bool allow) {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    // Taking the dialog down first means a second answer to it returns false and cannot overwrite
    // the first.
    if (!a.dialogs.erase(pid)) return false;
    a.answers[pid] = allow;
    a.changed.notify_all();
    return true;
}

int consentDialogsShown() {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    return a.dialogsShown;
}

void setScriptableBrowser(int pid, ScriptableBrowser browser) {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    a.browsers[pid] = std::move(browser);
}

std::vector<SentEvent> sentEvents() {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    return a.sent.all();
}

void resetAutomation() {
    auto& a = automation();
    std::lock_guard lock(a.mutex);
    // Blocked checks need an answer to wake up, so each open dialog gets a refusal before the set
    // is cleared. `answers` itself is kept, because those checks read it only after this function
    // releases the mutex.
    for (int pid : a.dialogs) a.answers[pid] = false;
    a.dialogs.clear();
    a.permissions.clear();
    a.browsers.clear();
    a.sent.clear();
    a.dialogsShown = 0;
    a.changed.notify_all();
}

}  // namespace corvane::platform::AppleEvents
