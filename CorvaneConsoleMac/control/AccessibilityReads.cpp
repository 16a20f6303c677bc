/*
 * Each read copies one attribute into a local value and hands it back only when the call succeeds
 * and the value has the wanted type, so callers can't tell an error from a missing attribute.
 */
#include "CorvaneConsoleMac/control/AccessibilityReads.h"

namespace corvane::AccessibilityReads {

namespace AX = platform::Accessibility;

std::optional<AX::Element> element(const AX::Element& of, const std::string& attribute) {
    AX::Value value;
    // The error is tested first, so the value is looked into only after success.
    if (AX::copyAttributeValue(of, attribute, value) != AX::Error::success || !value.element()) return std::nullopt;
    return *value.element();
}

std::optional<std::string> string(const AX::Element& of, const std::string& attribute) {
    AX::Value value;
    if (AX::copyAttributeValue(of, attribute, value) != AX::Error::success || !value.text()) return std::nullopt;
    return *value.text();
}

std::vector<AX::Element> children(const AX::Element& of) {
    AX::Value value;
    if (AX::copyAttributeValue(of, "AXChildren", value) != AX::Error::success || !value.elements()) return {};
    return *value.elements();
}

}  // namespace corvane::AccessibilityReads
