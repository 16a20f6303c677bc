#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// An unsigned decimal number as the platform's integer parser reads one: digits only, an optional
// "+", or a "-" in front of a value of zero; nothing above `max`.
std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace corvane
