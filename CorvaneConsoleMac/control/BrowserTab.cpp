/*
 * Picks a way to read the front address from the frontmost app's bundle identifier: a bounded
 * search of the Accessibility tree for Firefox, an Apple event for Safari and the Chromium
 * browsers, nothing for other apps. The Apple event is sent only after a permission check that
 * doesn't prompt. When consent is still open, the prompting check runs on a separate queue, and
 * its outcome comes back through the main queue to clear the browser's mark in the shared state.
 * That answer is only logged, so a later call has to check again to make use of it.
 */
#include "CorvaneConsoleMac/control/BrowserTab.h"

#include <deque>
#include <mutex>
#include <set>

#include "CorvaneConsoleMac/control/AccessibilityReads.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreServices/AppleEvents.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

namespace AE = platform::AppleEvents;
namespace AX = platform::Accessibility;

namespace {

const std::set<std::string> safari{"com.apple.Safari", "com.apple.SafariTechnologyPreview"};
// ask() sends this whole set the same property codes, "acTa" and "URL ", so a browser belongs here
// only if its object model answers to them.
const std::set<std::string> chromium{"com.google.Chrome",         "com.google.Chrome.beta", "com.microsoft.edgemac",
                                     "com.brave.Browser",         "company.thebrowser.Browser",
                                     "com.vivaldi.Vivaldi"};
const std::set<std::string> firefox{"org.mozilla.firefox", "org.mozilla.firefoxdeveloperedition", "org.mozilla.nightly"};

// Four-letter codes as the Apple event world writes them: "core" is 0x636F7265.
constexpr AE::FourCharCode code(std::string_view text) { return AE::fourCharCode(text); }

// Firefox's window can hold a huge tree; the address bar sits near the top of it.
constexpr std::size_t maxFirefoxElements = 1500;

// The consent dialog waits for the user for as long as the user takes, so it gets a queue of its
// own rather than holding up other background work.
DispatchQueue& consentQueue() {
    // Created on first use and never deleted, so the queue outlives work still waiting on a
    // consent answer.
    static auto* queue = new DispatchQueue("corvaneconsole.consent");
    return *queue;
}

BrowserTab::Read nothing() { return {BrowserTab::Read::Kind::nothing, {}}; }

}  // namespace

// Held by shared pointer so a consent answer can arrive after its reader is gone: the queued work
// keeps only a weak pointer. The mutex guards the three fields below it, which are touched from
// the caller's thread and from the main queue.
struct BrowserTab::State {
    std::mutex mutex;
    LogFunction log;
    std::set<std::string> asking;  // browsers whose consent dialog is on screen
    std::set<std::string> said;    // lines written under the log-once rule

    void write(const std::string& line) {
        LogFunction to;
        {
            // The function is copied under the lock and called after it, so a log function that
            // comes back into this class doesn't deadlock on the mutex.
            std::lock_guard lock(mutex);
            to = log;
        }
        if (to) to(line);
    }
};

BrowserTab& BrowserTab::shared() {
    static auto* reader = new BrowserTab();
    return *reader;
}

BrowserTab::BrowserTab() : state_(std::make_shared<State>()) {}
BrowserTab::~BrowserTab() = default;

void BrowserTab::setLog(LogFunction log) {
    std::lock_guard lock(state_->mutex);
    state_->log = std::move(log);
}

void BrowserTab::logOnce(const std::string& line) {
    {
        std::lock_guard lock(state_->mutex);
        // The whole line is the key: the same failure with another error number counts as new and
        // is written once too. The lock has to end before write(), which takes the same
        // non-recursive mutex.
        if (!state_->said.insert(line).second) return;
    }
    state_->write(line);
}

BrowserTab::Read BrowserTab::frontAddress() {
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front || !front->bundleIdentifier) return nothing();
    const std::string& bundle = *front->bundleIdentifier;
    if (firefox.contains(bundle)) {
        auto address = firefoxAddress(front->processIdentifier);
        // An empty address still counts as an address here, unlike the Apple event route below,
        // where empty text becomes nothing.
        return address ? Read{Read::Kind::address, *address} : nothing();
    }
    if (!safari.contains(bundle) && !chromium.contains(bundle)) return nothing();
    Read allowed = permission(bundle, front->processIdentifier);
    // The kind `address` only means "go ahead" at this point; `asking` and `nothing` go to the
    // caller as they are.
    if (allowed.kind != Read::Kind::address) return allowed;
    auto address = ask(bundle, front->processIdentifier, safari.contains(bundle));
    return address && !address->empty() ? Read{Read::Kind::address, *address} : nothing();
}

// Answers `address` (with no text) when this program may send the browser events.
BrowserTab::Read BrowserTab::permission(const std::string& bundle, int pid) {
    {
        std::lock_guard lock(state_->mutex);
        // While the dialog is up, repeated calls stop here, so one browser doesn't get a second
        // prompt queued behind the first.
        if (state_->asking.contains(bundle)) return {Read::Kind::asking, {}};
    }
    const auto target = AE::Descriptor::processIdentifier(pid);
    constexpr auto any = code("****");
    // The last argument, false, forbids a prompt: undecided consent comes back as an error code at
    // once instead of blocking the caller.
    AE::OSStatus result = AE::determinePermissionToAutomateTarget(target, any, any, false);
    if (result == AE::noErr) return {Read::Kind::address, {}};
    if (result == AE::errAEEventWouldRequireUserConsent) {
        {
            std::lock_guard lock(state_->mutex);
            // Marked before the work is queued, so the next call already finds the browser in the
            // set.
            state_->asking.insert(bundle);
        }
        state_->write("asking macOS to let Corvane Remote read " + bundle + "'s tab address");
        std::weak_ptr<State> weak = state_;
        consentQueue().async([weak, bundle, target] {
            // With true, this call shows the dialog and returns only when it has been answered,
            // which is why it runs off the main thread.
            AE::OSStatus answer = AE::determinePermissionToAutomateTarget(target, any, any, true);
            DispatchQueue::main().async([weak, bundle, answer] {
                auto state = weak.lock();
                if (!state) return;
                {
                    std::lock_guard lock(state->mutex);
                    // Cleared whether the user agreed or refused; leaving it in would make
                    // permission() answer `asking` for good.
                    state->asking.erase(bundle);
                }
                state->write(answer == AE::noErr
                                 ? "allowed to read " + bundle + "'s tab address"
                                 : "not allowed to read " + bundle + "'s tab address (" + std::to_string(answer) + ")");
            });
        });
        return {Read::Kind::asking, {}};
    }
    if (result == AE::errAEEventNotPermitted)
        logOnce("not allowed to read " + bundle +
                "'s tab address: System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA Automation \xE2\x80\xBA "
                "Corvane Remote");
    return nothing();
}

// The address of the front tab of the front window, asked of the browser's own object model.
std::optional<std::string> BrowserTab::ask(const std::string& bundle, int pid, bool isSafari) {
    // Builds one object specifier: the class wanted, its container, how it is selected and the
    // selector. Nested three deep they read, for Safari, as "pURL of cTab of window 1". Codes are
    // four characters long, so the trailing space in "obj " and "URL " is part of them.
    auto specifier = [](const char* want, const AE::Descriptor& from, const char* form, const AE::Descriptor& selector) {
        auto record = AE::Descriptor::record();
        record.setParam(code("want"), AE::Descriptor::typeCode(code(want)));
        record.setParam(code("from"), from);
        record.setParam(code("form"), AE::Descriptor::enumerated(code(form)));
        record.setParam(code("seld"), selector);
        return *record.coerced(code("obj "));
    };
    // The null container stands for the application itself, and windows count from 1 at the front.
    auto window = specifier("cwin", AE::Descriptor::null(), "indx", AE::Descriptor::int32(1));
    auto tab = specifier("prop", window, "prop", AE::Descriptor::typeCode(code(isSafari ? "cTab" : "acTa")));
    auto address = specifier("prop", tab, "prop", AE::Descriptor::typeCode(code(isSafari ? "pURL" : "URL ")));

    AE::AppleEvent event;
    event.eventClass = code("core");
    event.eventID = code("getd");
    event.target = AE::Descriptor::processIdentifier(pid);
    event.returnID = -1;
    event.transactionID = 0;
    event.parameters.setParam(AE::keyDirectObject, address);

    AE::Descriptor reply = AE::Descriptor::null();
    // The timeout is in ticks, 60 to the second, so 2 * 60 is 2 s. kAENeverInteract keeps the
    // browser from putting up a dialog of its own to answer.
    AE::OSStatus error = AE::send(event, reply, AE::kAEWaitReply | AE::kAENeverInteract, 2 * 60);
    if (error == AE::errAEIllegalIndex || error == AE::errAENoSuchObject) return std::string();  // no window or tab
    if (error != AE::noErr) {
        logOnce("couldn't read " + bundle + "'s front tab (" + std::to_string(error) + ")");
        return std::nullopt;
    }
    auto direct = reply.param(AE::keyDirectObject);
    return direct ? direct->stringValue().value_or("") : std::string();
}

std::optional<std::string> BrowserTab::firefoxAddress(int pid) {
    if (!AX::isProcessTrusted()) {
        logOnce("can't read Firefox's address bar: Corvane Remote needs Accessibility");
        return std::nullopt;
    }
    auto app = AX::createApplication(pid);
    AX::setMessagingTimeout(app, 1.0);
    auto window = AccessibilityReads::element(app, "AXFocusedWindow");
    // No focused window is an ordinary state, so it gives an empty address and no log line.
    if (!window) return std::string();
    // Breadth first, so the toolbar is reached before deep content; web pages are never searched,
    // so a page can't pose as the address bar.
    std::deque<AX::Element> queue{*window};
    std::size_t examined = 0;
    while (!queue.empty() && examined < maxFirefoxElements) {
        AX::Element element = queue.front();
        queue.pop_front();
        ++examined;
        auto role = AccessibilityReads::string(element, "AXRole");
        if (role == "AXWebArea") continue;
        if (role == "AXTextField" || role == "AXComboBox") {
            auto identifier = AccessibilityReads::string(element, "AXDOMIdentifier");
            // The second attribute is tried only when the first is absent; an element with neither
            // fails the comparison below and its children are searched as usual.
            if (!identifier) identifier = AccessibilityReads::string(element, "AXIdentifier");
            if (identifier == "urlbar-input") return AccessibilityReads::string(element, "AXValue").value_or("");
        }
        // Elements past the limit would never be examined, so they aren't kept either.
        for (auto& child : AccessibilityReads::children(element)) {
            // Examined and waiting elements share the one limit: after 100 examined, the queue is
            // filled to 1400 at most.
            if (examined + queue.size() >= maxFirefoxElements) break;
            queue.push_back(std::move(child));
        }
    }
    logOnce("couldn't find Firefox's address bar");
    return std::nullopt;
}

}  // namespace corvane
