#pragma once
// The Accessibility interface: whether this program is trusted, which posting synthetic input and
// reading other apps need, and the element trees of running apps (menu bar, menus, windows,
// fields) with their attributes and actions.
//
// The stand-in keeps one simulated tree per process ID that tests build from `Node`s. Reads go
// through element handles as on the Mac: every call can fail with the interface's error codes,
// an app slower than the handle's messaging time-out fails with `cannotComplete`, and the
// stand-in counts the reads of each attribute and the presses of each node for tests to observe.
// Trust starts on.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace corvane::platform::Accessibility {

// The trust check without prompting. Safe from any thread.
bool isProcessTrusted();

// The trust check; with `prompt`, an untrusted process also gets the system's own prompt to
// allow it in System Settings. The answer is the trust as it is now, not after the prompt.
bool isProcessTrustedWithOptions(bool prompt);

// Stand-in control for tests.
void setProcessTrusted(bool trusted);
// How many times the system's prompt has been shown.
int promptsShown();

// ---- elements ----------------------------------------------------------------------------------

enum class Error : int {
    success = 0,
    failure = -25200,
    illegalArgument = -25201,
    invalidUIElement = -25202,
    cannotComplete = -25204,  // also: the app did not answer within the messaging time-out
    attributeUnsupported = -25205,
    actionUnsupported = -25206,
    apiDisabled = -25211,
    noValue = -25212,
};

struct Node;
struct Value;

// A handle on one element of one app, as the interface hands it out. Its messaging time-out
// (seconds; 0 for the system's default) bounds every call made through it, and handles read
// through it inherit it.
class Element {
public:
    Element() = default;
    bool valid() const { return node_ != nullptr || pid_ != 0; }
    int pid() const { return pid_; }

    // The handle's messaging time-out in seconds; 0 for the system's default.
    double messagingTimeout() const { return timeout_; }

private:
    friend struct ElementAccess;
    Element(std::shared_ptr<Node> node, int pid, double timeout) : node_(std::move(node)), pid_(pid), timeout_(timeout) {}
    std::shared_ptr<Node> node_;  // none: the application element itself
    int pid_ = 0;
    double timeout_ = 0;
};

// The value of an attribute: nothing, a Boolean, a number, a text, an element or a list of them.
struct Value {
    std::variant<std::monostate, bool, double, std::string, Element, std::vector<Element>> data;

    const bool* boolean() const { return std::get_if<bool>(&data); }
    const std::string* text() const { return std::get_if<std::string>(&data); }
    const Element* element() const { return std::get_if<Element>(&data); }
    const std::vector<Element>* elements() const { return std::get_if<std::vector<Element>>(&data); }
};

// The application element of the process with this ID. Never fails; reads fail when no such app answers.
Element createApplication(int pid);
// Sets the handle's messaging time-out in seconds (0: the system's default of 6 s).
Error setMessagingTimeout(Element& element, double seconds);
Error copyAttributeValue(const Element& element, const std::string& attribute, Value& value);
// Performs an action such as "AXPress".
Error performAction(const Element& element, const std::string& action);

// ---- stand-in: the simulated trees -------------------------------------------------------------

// One element of a simulated app. Attributes hold a Boolean, number, text, node or list of
// nodes; a failure set for an attribute is what reading it answers; an attribute that is
// neither fails with `attributeUnsupported`.
struct Node {
    using Attribute = std::variant<bool, double, std::string, std::shared_ptr<Node>, std::vector<std::shared_ptr<Node>>>;
    std::map<std::string, Attribute> attributes;
    std::map<std::string, Error> failures;
    // What "AXPress" answers.
    Error pressResult = Error::success;

    // A node with this "AXRole" and these "AXChildren" (none when empty).
    static std::shared_ptr<Node> make(std::string role, std::map<std::string, Attribute> attributes = {},
                                      std::vector<std::shared_ptr<Node>> children = {});
    // How many times "AXPress" was performed on it successfully.
    int presses() const;
};

// The tree of the app with this process ID, and how long it takes to answer one call (seconds).
void setApplication(int pid, std::shared_ptr<Node> app, double answerSeconds = 0);
// Forgets every simulated app and the counts.
void resetApplications();
// How many times this attribute was read, of any element, since the last reset.
std::size_t attributeReads(const std::string& attribute);

}  // namespace corvane::platform::Accessibility
