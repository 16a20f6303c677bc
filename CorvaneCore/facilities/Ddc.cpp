/*
 * Builds the byte packets sent to a monitor and takes its replies apart, without holding any
 * state. A payload builder supplies the opcode and arguments, and requestPacket frames them with
 * length and checksum. Replies go through replyValid, a separate step that the parsers do not
 * repeat, and then to the parser for their kind. Capabilities chunks are collected by the caller,
 * joined into text and searched for the values of one code, which the name tables turn into
 * labels.
 */
#include "CorvaneCore/facilities/Ddc.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "CorvaneCore/requests/Characters.h"

namespace corvane::Ddc {

namespace {

// The monitor's write address (0x6E) XOR the host's (0x51) starts every request's checksum; the
// host's address as the monitor sees it (0x50) starts every reply's.
constexpr std::uint8_t requestSeed = 0x3F;
constexpr std::uint8_t replySeed = 0x50;

constexpr std::uint8_t getVcpReplyOpcode = 0x02;
constexpr std::uint8_t capabilitiesReplyOpcode = 0xE3;

std::string trimmedSpaces(std::string_view text) {
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// An optional sign and one or more hexadecimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> hexInteger(std::string_view token) {
    // The sign is taken off by hand because from_chars reads an unsigned number here and accepts
    // none, so a second sign fails.
    bool negative = false;
    if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
        negative = token.front() == '-';
        token.remove_prefix(1);
    }
    if (token.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), magnitude, 16);
    if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        // The negative side reaches one further than the positive. That magnitude, 2^63, has no
        // positive signed form to negate, so INT64_MIN is returned directly.
        if (magnitude > limit + 1) return std::nullopt;
        return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<Bytes> requestPacket(const Bytes& payload) {
    // The length shares its byte with the top bit, which is always set, leaving 7 bits and thus at
    // most 127.
    if (payload.empty() || payload.size() > 127) return std::nullopt;
    Bytes packet;
    packet.reserve(payload.size() + 2);
    packet.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    packet.insert(packet.end(), payload.begin(), payload.end());
    std::uint8_t sum = requestSeed;
    // The sum covers the length byte as well. The payload 01 10 becomes 82 01 10, and 3F ^ 82 ^ 01
    // ^ 10 is AC, so the packet is 82 01 10 AC.
    for (auto byte : packet) sum ^= byte;
    packet.push_back(sum);
    return packet;
}

bool replyValid(const Bytes& reply) {
    if (reply.empty()) return false;
    std::uint8_t sum = replySeed;
    // Written as i + 1 < size so that the last byte, the checksum itself, stays out of the sum.
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) sum ^= reply[i];
    return sum == reply.back();
}

Bytes getVcpPayload(std::uint8_t code) { return {0x01, code}; }

Bytes setVcpPayload(std::uint8_t code, std::int64_t value) {
    // High byte first: 300 is 0x012C and goes out as 01 2C.
    return {0x03, code, static_cast<std::uint8_t>((value >> 8) & 0xFF), static_cast<std::uint8_t>(value & 0xFF)};
}

Bytes capabilitiesPayload(std::size_t offset) {
    return {0xF3, static_cast<std::uint8_t>((offset >> 8) & 0xFF), static_cast<std::uint8_t>(offset & 0xFF)};
}

std::optional<Value> vcpValue(const Bytes& reply, std::uint8_t code) {
    if (reply.size() < 10) return std::nullopt;
    if (reply[2] != getVcpReplyOpcode || reply[3] != 0 || reply[4] != code) return std::nullopt;
    // The reply carries the maximum before the current value, the reverse of Value's fields. Bytes
    // 6 to 9 of 00 64 00 32 give cur 50 and max 100.
    return Value{(reply[8] << 8) | reply[9], (reply[6] << 8) | reply[7]};
}

std::optional<Chunk> capabilitiesChunk(const Bytes& reply) {
    if (reply.size() < 3 || reply[2] != capabilitiesReplyOpcode) return std::nullopt;
    const std::size_t length = reply[1] & 0x7F;
    // The length counts the opcode and the two offset bytes, so 3 or less means that no text
    // follows.
    if (length <= 3) return Chunk{true, {}, 0};
    // The string's bytes begin after the offset echo; a chunk never carries more than 32.
    const std::size_t end = std::min<std::size_t>(std::min<std::size_t>(length, 35) + 2, reply.size());
    Chunk chunk;
    if (end > 5) chunk.bytes.assign(reply.begin() + 5, reply.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.advance = length - 3;
    return chunk;
}

std::optional<std::string> capabilitiesText(const Bytes& collected) {
    std::string text;
    text.reserve(collected.size());
    for (auto byte : collected)
        if (byte != 0) text.push_back(static_cast<char>(byte));
    if (text.empty()) return std::nullopt;
    return Characters::validUTF8(text);
}

// Finds the first "vcp(" in any case, then walks it with a parenthesis depth. For code 0x14,
// "vcp(10 14(05 08 0B) 60(11))" yields 5, 8 and 11: "10" is dropped at the space, "14" opens the
// target group, and its closing parenthesis ends the search.
std::vector<std::int64_t> capabilityValues(std::string_view caps, int code) {
    std::vector<std::int64_t> values;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i + 4 <= caps.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(caps[i])) == 'v' &&
            std::tolower(static_cast<unsigned char>(caps[i + 1])) == 'c' &&
            std::tolower(static_cast<unsigned char>(caps[i + 2])) == 'p' && caps[i + 3] == '(') {
            start = i + 4;
            break;
        }
    }
    if (start == std::string_view::npos) return values;

    char want[3];
    static constexpr char digits[] = "0123456789ABCDEF";
    // Codes are compared as two upper-case hexadecimal digits, which is why the name read from the
    // string is upper-cased too.
    want[0] = digits[(code >> 4) & 0xF];
    want[1] = digits[code & 0xF];
    want[2] = 0;

    int depth = 1;
    std::string token;
    bool inTarget = false;
    auto take = [&] {
        if (auto value = hexInteger(trimmedSpaces(token))) values.push_back(*value);
    };
    for (std::size_t i = start; i < caps.size(); ++i) {
        const char c = caps[i];
        if (c == '(') {
            // Only a group opened directly inside the section names a code; deeper ones leave
            // inTarget as it is.
            if (depth == 1) {
                std::string name = trimmedSpaces(token);
                for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                inTarget = name == want;
            }
            token.clear();
            ++depth;
        } else if (c == ')') {
            if (inTarget) {
                // The last value has no space after it, so it is taken here.
                take();
                break;
            }
            --depth;
            token.clear();
            // Depth 0 closes the vcp section; whatever follows belongs to other sections.
            if (depth == 0) break;
        } else if (c == ' ') {
            if (inTarget) take();
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    std::erase_if(values, [](std::int64_t v) { return v <= 0; });
    return values;
}

// Cases are decimal while capabilities strings are hexadecimal: a listed 0B arrives as 11, "User
// 1".
std::string presetName(std::int64_t value) {
    switch (value) {
        case 1: return "sRGB";
        case 2: return "Native";
        case 3: return "4000 K";
        case 4: return "5000 K";
        case 5: return "6500 K";
        case 6: return "7500 K";
        case 7: return "8200 K";
        case 8: return "9300 K";
        case 9: return "10000 K";
        case 10: return "11500 K";
        case 11: return "User 1";
        case 12: return "User 2";
        case 13: return "User 3";
        default: return "Preset " + std::to_string(value);
    }
}

// Likewise 0x11 arrives as 17, "HDMI 1"; unlisted values keep their number in the name.
std::string inputName(std::int64_t value) {
    switch (value) {
        case 1: return "VGA 1";
        case 2: return "VGA 2";
        case 3: return "DVI 1";
        case 4: return "DVI 2";
        case 15: return "DisplayPort 1";
        case 16: return "DisplayPort 2";
        case 17: return "HDMI 1";
        case 18: return "HDMI 2";
        case 19: return "HDMI 3";
        case 20: return "HDMI 4";
        case 25: return "Thunderbolt";
        case 27: return "USB-C";
        default: return "Input " + std::to_string(value);
    }
}

}  // namespace corvane::Ddc
