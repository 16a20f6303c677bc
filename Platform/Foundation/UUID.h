#pragma once
// Universally unique identifiers, as the system makes them.
#include <string>

namespace corvane::platform {

// A new random (version 4) UUID in its standard text form: 36 characters, upper-case hexadecimal
// in groups of 8, 4, 4, 4 and 12 joined by hyphens.
std::string newUUIDString();

}  // namespace corvane::platform
