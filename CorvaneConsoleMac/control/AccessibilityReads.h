#pragma once
// Reading other apps' Accessibility elements where any failure simply means "not there".
#include <optional>
#include <string>
#include <vector>

#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane::AccessibilityReads {

// An attribute whose value is an element.
std::optional<platform::Accessibility::Element> element(const platform::Accessibility::Element& of, const std::string& attribute);
// An attribute whose value is text.
std::optional<std::string> string(const platform::Accessibility::Element& of, const std::string& attribute);
// The element's "AXChildren"; none when they can't be read.
std::vector<platform::Accessibility::Element> children(const platform::Accessibility::Element& of);

}  // namespace corvane::AccessibilityReads
