/*
 * Keeps the trust switch and a small graph of interface elements in process-wide state. Elements
 * are plain numbers, and maps keyed by element and name hold the attributes that lead to other
 * elements and the results of actions. Trust and the prompt count are atomics outside the
 * elements' mutex, and resetElements leaves both as they are.
 */
#include "Platform/ApplicationServices/Accessibility.h"

#include <atomic>
#include <map>
#include <mutex>

namespace corvane::platform::Accessibility {

namespace {
std::atomic<bool> trusted{true};
std::atomic<int> prompts{0};
}  // namespace

bool isProcessTrusted() { return trusted.load(); }

bool isProcessTrustedWithOptions(bool prompt) {
    bool now = trusted.load();
    // Only an untrusted process is prompted, and the prompt doesn't change the trust.
    if (prompt && !now) ++prompts;
    return now;
}

void setProcessTrusted(bool value) { trusted = value; }

int promptsShown() { return prompts.load(); }

namespace {

struct Elements {
    std::mutex mutex;
    // Starts at 1 because 0 means no element.
    Element next = 1;
    std::map<std::string, Element> applications;
    std::map<std::pair<Element, std::string>, Element> attributes;
    std::map<std::pair<Element, std::string>, Error> actionResults;
    std::vector<std::pair<Element, std::string>> performed;
};

Elements& elements() {
    static Elements instance;
    return instance;
}

}  // namespace

Element applicationElement(const std::string& bundleIdentifier) {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    auto it = e.applications.find(bundleIdentifier);
    // The fresh number isn't stored: two calls for an unknown app give two different elements, say
    // 5 and then 6.
    return it != e.applications.end() ? it->second : e.next++;
}

Error copyElementAttribute(Element element, const std::string& attribute, Element& value) {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    auto it = e.attributes.find({element, attribute});
    // The caller's value stays untouched on this path.
    if (it == e.attributes.end()) return Error::noValue;
    value = it->second;
    return Error::success;
}

Error performAction(Element element, const std::string& action) {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    // Recorded before the result is looked up, so actions set to fail are in the list too.
    e.performed.emplace_back(element, action);
    auto it = e.actionResults.find({element, action});
    return it == e.actionResults.end() ? Error::success : it->second;
}

Element makeElement(const std::optional<std::string>& applicationOf) {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    Element made = e.next++;
    // A second element made for the same app takes the place of the first.
    if (applicationOf) e.applications[*applicationOf] = made;
    return made;
}

void setElementAttribute(Element element, const std::string& attribute, Element value) {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    e.attributes[{element, attribute}] = value;
}

void setActionResult(Element element, const std::string& action, Error result) {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    e.actionResults[{element, action}] = result;
}

std::vector<std::pair<Element, std::string>> performedActions() {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    return e.performed;
}

void resetElements() {
    auto& e = elements();
    std::lock_guard lock(e.mutex);
    // The counter isn't set back, so an element kept from before the reset can't equal one made
    // after it.
    e.applications.clear();
    e.attributes.clear();
    e.actionResults.clear();
    e.performed.clear();
}

}  // namespace corvane::platform::Accessibility
