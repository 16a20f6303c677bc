#include "Platform/ApplicationServices/Accessibility.h"

#include <atomic>
#include <mutex>

namespace corvane::platform::Accessibility {

namespace {
std::atomic<bool> trusted{true};
std::atomic<int> prompts{0};

constexpr double defaultTimeout = 6.0;

struct SimulatedApp {
    std::shared_ptr<Node> root;
    double answerSeconds = 0;
};

struct Stage {
    std::mutex mutex;
    std::map<int, SimulatedApp> apps;
    std::map<std::string, std::size_t> reads;
    std::map<const Node*, int> presses;
};

Stage& stage() {
    static Stage s;
    return s;
}

}  // namespace

bool isProcessTrusted() { return trusted.load(); }

bool isProcessTrustedWithOptions(bool prompt) {
    bool now = trusted.load();
    if (prompt && !now) ++prompts;
    return now;
}

void setProcessTrusted(bool value) { trusted = value; }

int promptsShown() { return prompts.load(); }

struct ElementAccess {
    static Element make(std::shared_ptr<Node> node, int pid, double timeout) { return Element(std::move(node), pid, timeout); }
    static void setTimeout(Element& element, double seconds) { element.timeout_ = seconds; }
    static const std::shared_ptr<Node>& node(const Element& element) { return element.node_; }
};

namespace {

// The node an element stands for, once its app has answered within the handle's time-out.
Error reach(Stage& s, const Element& element, const Node*& node) {
    auto app = s.apps.find(element.pid());
    if (app == s.apps.end() || !app->second.root) return Error::cannotComplete;
    double timeout = element.messagingTimeout() > 0 ? element.messagingTimeout() : defaultTimeout;
    if (app->second.answerSeconds > timeout) return Error::cannotComplete;
    const auto& own = ElementAccess::node(element);
    node = own ? own.get() : app->second.root.get();
    return Error::success;
}

}  // namespace

Element createApplication(int pid) { return ElementAccess::make(nullptr, pid, 0); }

Error setMessagingTimeout(Element& element, double seconds) {
    if (!element.valid() || seconds < 0) return Error::illegalArgument;
    ElementAccess::setTimeout(element, seconds);
    return Error::success;
}

Error copyAttributeValue(const Element& element, const std::string& attribute, Value& value) {
    if (!element.valid()) return Error::illegalArgument;
    auto& s = stage();
    std::lock_guard lock(s.mutex);
    ++s.reads[attribute];
    const Node* reached = nullptr;
    if (Error error = reach(s, element, reached); error != Error::success) return error;
    const Node& node = *reached;
    if (auto failed = node.failures.find(attribute); failed != node.failures.end()) return failed->second;
    auto found = node.attributes.find(attribute);
    if (found == node.attributes.end()) return Error::attributeUnsupported;
    auto handle = [&](const std::shared_ptr<Node>& child) {
        return ElementAccess::make(child, element.pid(), element.messagingTimeout());
    };
    std::visit(
        [&](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<Node>>) {
                value.data = handle(held);
            } else if constexpr (std::is_same_v<T, std::vector<std::shared_ptr<Node>>>) {
                std::vector<Element> list;
                for (const auto& child : held) list.push_back(handle(child));
                value.data = std::move(list);
            } else {
                value.data = held;
            }
        },
        found->second);
    return Error::success;
}

Error performAction(const Element& element, const std::string& action) {
    if (!element.valid()) return Error::illegalArgument;
    auto& s = stage();
    std::lock_guard lock(s.mutex);
    const Node* reached = nullptr;
    if (Error error = reach(s, element, reached); error != Error::success) return error;
    const Node& node = *reached;
    if (action != "AXPress") return Error::actionUnsupported;
    if (node.pressResult != Error::success) return node.pressResult;
    ++s.presses[&node];
    return Error::success;
}

std::shared_ptr<Node> Node::make(std::string role, std::map<std::string, Attribute> attributes,
                                 std::vector<std::shared_ptr<Node>> children) {
    auto node = std::make_shared<Node>();
    node->attributes = std::move(attributes);
    node->attributes["AXRole"] = std::move(role);
    if (!children.empty()) node->attributes["AXChildren"] = std::move(children);
    return node;
}

int Node::presses() const {
    auto& s = stage();
    std::lock_guard lock(s.mutex);
    auto found = s.presses.find(this);
    return found == s.presses.end() ? 0 : found->second;
}

void setApplication(int pid, std::shared_ptr<Node> app, double answerSeconds) {
    auto& s = stage();
    std::lock_guard lock(s.mutex);
    s.apps[pid] = SimulatedApp{std::move(app), answerSeconds};
}

void resetApplications() {
    auto& s = stage();
    std::lock_guard lock(s.mutex);
    s.apps.clear();
    s.reads.clear();
    s.presses.clear();
}

std::size_t attributeReads(const std::string& attribute) {
    auto& s = stage();
    std::lock_guard lock(s.mutex);
    auto found = s.reads.find(attribute);
    return found == s.reads.end() ? 0 : found->second;
}

}  // namespace corvane::platform::Accessibility
