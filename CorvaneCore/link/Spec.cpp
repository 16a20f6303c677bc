#include "CorvaneCore/link/Spec.h"

#include <optional>
#include <string>

namespace corvane::Spec {

Bytes prologue(std::string_view transport) {
    return bytesOf("CorvaneConsole/" + std::to_string(protocolMajor) + "|" + std::string(transport));
}

namespace {

// Reads one version part the way the phone's own parser does: digits with an optional "+", or "-"
// in front of a value of zero; it must fit in 64 bits unsigned.
std::optional<std::uint64_t> versionPart(std::string_view part) {
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view text) {
    std::array<std::uint64_t, 3> numbers{};
    std::size_t index = 0;
    while (true) {
        auto dot = text.find('.');
        if (index == numbers.size()) return std::nullopt;  // a fourth part
        auto value = versionPart(text.substr(0, dot));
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
    return v && m && *v >= *m;
}

}  // namespace corvane::Spec
