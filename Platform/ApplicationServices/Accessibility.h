#pragma once
// Whether this program is trusted for Accessibility, which posting synthetic input and reading
// other apps' menus need, and the elements of other apps' interfaces: each has attributes
// (another element as value, for the ones used here) and actions it can perform.
//
// The stand-in's trust is a switch that tests set; it starts trusted. Its elements are built by
// tests: an app's element, the attributes that lead from it to other elements, the result of
// performing an action on one, and a record of every action performed.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform::Accessibility {

// An element of an app's interface; 0 is none.
using Element = std::uint64_t;

// The results of element calls, as the system numbers them.
enum class Error : int {
    success = 0,
    failure = -25200,
    cannotComplete = -25204,
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    noValue = -25212,
};

// The trust check without prompting. Safe from any thread.
bool isProcessTrusted();

// The trust check; with `prompt`, an untrusted process also gets the system's own prompt to
// allow it in System Settings. The answer is the trust as it is now, not after the prompt.
bool isProcessTrustedWithOptions(bool prompt);

// The element of the running app with this bundle identifier (apps without one can't be
// reached here); a fresh element without attributes when the app shows nothing.
Element applicationElement(const std::string& bundleIdentifier);
// The attribute's value when it is an element: "AXFocusedWindow" of an app, "AXCloseButton" of a
// window. `noValue` when the element has no such attribute.
Error copyElementAttribute(Element element, const std::string& attribute, Element& value);
// Performs an action such as "AXPress" on the element.
Error performAction(Element element, const std::string& action);

// Stand-in control for tests.
void setProcessTrusted(bool trusted);
// A new element; `applicationOf` makes it the element of that app.
Element makeElement(const std::optional<std::string>& applicationOf = std::nullopt);
void setElementAttribute(Element element, const std::string& attribute, Element value);
// What performing `action` on the element gives (success unless set).
void setActionResult(Element element, const std::string& action, Error result);
// Every action performed, oldest first.
std::vector<std::pair<Element, std::string>> performedActions();
// Forgets every element and every action performed.
void resetElements();
// How many times the system's prompt has been shown.
int promptsShown();

}  // namespace corvane::platform::Accessibility
