#pragma once
// The system's registry of data types, as far as the program needs it: the MIME type that a file
// name extension stands for.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::UTType {

// The preferred MIME type of the data type registered for this extension (letter case does not
// matter); nothing when the extension is unknown or names no kind of data.
std::optional<std::string> preferredMIMEType(std::string_view extension);

}  // namespace corvane::platform::UTType
