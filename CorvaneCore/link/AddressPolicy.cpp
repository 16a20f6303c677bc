/*
 * Classifies addresses by their parsed bytes rather than their spelling, and reduces them to keys
 * for grouping. Both public functions cut off the interface scope first, then try IPv4 and after
 * that IPv6, since inet_pton accepts neither with a scope attached. Text that parses as neither is
 * refused by isAllowed() but still gets a key from rateKey(). Nothing is looked up or remembered.
 */
#include "CorvaneCore/link/AddressPolicy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace corvane::AddressPolicy {

namespace {

// Without a "%", find() returns npos and substr() keeps the whole text.
std::string_view withoutScope(std::string_view address) { return address.substr(0, address.find('%')); }

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::string copy(text);  // inet_pton needs a terminated string
    std::array<std::uint8_t, 4> bytes{};
    if (inet_pton(AF_INET, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::string copy(text);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// The IPv4 address itself lies in the last four bytes, which is why rateKey() prints from offset
// 12.
bool isMappedIPv4(const std::array<std::uint8_t, 16>& b) {
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF;
}

std::string printIPv4(const std::uint8_t* b) {
    char text[INET_ADDRSTRLEN];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

bool isAllowed(std::string_view address, bool allowLoopback) {
    std::string_view host = withoutScope(address);
    // The mapped prefix is only dropped in front of a dotted address, so that text which is
    // not an address at all (such as "::ffff:fd00::1") cannot turn into one.
    if (host.starts_with("::ffff:") && parseIPv4(host.substr(7))) host.remove_prefix(7);

    if (auto b = parseIPv4(host)) {
        if (b->at(0) == 10) return true;
        // The mask keeps the upper four bits, so second bytes 16 to 31 match: 31 & 0xF0 is 16, but
        // 32 & 0xF0 is 32.
        if (b->at(0) == 172 && (b->at(1) & 0xF0) == 16) return true;
        if (b->at(0) == 192 && b->at(1) == 168) return true;
        if (b->at(0) == 169 && b->at(1) == 254) return true;
        return allowLoopback && b->at(0) == 127;
    }
    if (auto b = parseIPv6(host)) {
        if ((b->at(0) & 0xFE) == 0xFC) return true;                      // fc00::/7
        if (b->at(0) == 0xFE && (b->at(1) & 0xC0) == 0x80) return true;  // fe80::/10
        static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return allowLoopback && *b == loopback;
    }
    return false;
}

std::string rateKey(std::string_view address) {
    std::string_view host = withoutScope(address);
    if (auto b = parseIPv4(host)) return printIPv4(b->data());
    if (auto b = parseIPv6(host)) {
        if (isMappedIPv4(*b)) return printIPv4(b->data() + 12);
        // Four groups of up to four hex digits, three colons and the NUL need 20 characters.
        char text[24];
        // Only the first eight bytes are printed, so "2001:db8::1" and "2001:db8::2" both give
        // "2001:db8:0:0".
        std::snprintf(text, sizeof text, "%x:%x:%x:%x", (b->at(0) << 8) | b->at(1), (b->at(2) << 8) | b->at(3),
                      (b->at(4) << 8) | b->at(5), (b->at(6) << 8) | b->at(7));
        return text;
    }
    // Unparsed text is returned with its scope still on, unlike the two cases above.
    return std::string(address);
}

}  // namespace corvane::AddressPolicy
