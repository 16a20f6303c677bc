/*
 * Reads a number digit by digit, testing each step against the limit before taking it, so the
 * running value cannot overflow.
 */
#include "CorvaneCore/link/Decimal.h"

namespace corvane {

std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text, std::uint64_t max) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // With max 255 and value 25, a 5 passes (250 / 10 is 25) and a 6 fails (249 / 10 is 24).
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

}  // namespace corvane
