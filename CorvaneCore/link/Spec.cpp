/*
 * Builds the handshake prologue and compares dotted version numbers.
 */
#include "CorvaneCore/link/Spec.h"

#include "CorvaneCore/link/Decimal.h"

#include <optional>
#include <string>

namespace corvane::Spec {

Bytes prologue(std::string_view transport) {
    return bytesOf("CorvaneConsole/" + std::to_string(protocolMajor) + "|" + std::string(transport));
}

namespace {

// Needs exactly three parts: "1.27" ends with index at 2 and gives nothing.
std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view text) {
    std::array<std::uint64_t, 3> numbers{};
    std::size_t index = 0;
    while (true) {
        auto dot = text.find('.');
        if (index == numbers.size()) return std::nullopt;  // a fourth part
        auto value = parseUnsignedDecimal(text.substr(0, dot));
        if (!value) return std::nullopt;
        numbers[index++] = *value;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (index != numbers.size()) return std::nullopt;
    return numbers;
}

}  // namespace

bool versionIsAtLeast(std::string_view version, std::string_view minimum) {
    auto v = parseVersion(version);
    auto m = parseVersion(minimum);
    // Arrays compare from the major number down, as numbers and not as text: 1.9.0 is below 1.27.0
    // because 9 < 27.
    return v && m && *v >= *m;
}

}  // namespace corvane::Spec
