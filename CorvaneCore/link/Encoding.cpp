/*
 * Converts bytes to Base32, Base64 and hex text, and Base64 text back to bytes. The general Base64
 * functions all go through libsodium by way of encodeWith() and decodeStandard(), the URL form
 * being translated to the standard one before decoding. ContentBase64 does the same work with its
 * own lookup tables; there encode() and decode() size the buffer, and encodeInto() and
 * decodeInto() fill it. Decoders report malformed text by returning nothing.
 */
#include "CorvaneCore/link/Encoding.h"

#include <array>

#include <sodium.h>

namespace corvane {

namespace Base32 {

std::string encode(const Bytes& bytes) {
    std::string out;
    // Five bits make one character, rounded up: 10 bytes give 84 / 5 = 16 characters, and 1 byte
    // gives 12 / 5 = 2.
    out.reserve((bytes.size() * 8 + 4) / 5);
    unsigned buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // At most four bits stay behind after this loop, so the buffer never holds more than
        // twelve.
        while (bits >= 5) {
            bits -= 5;
            out.push_back(alphabet[(buffer >> bits) & 0x1F]);
        }
        buffer &= (1u << bits) - 1;  // keep only the bits not yet written
    }
    // The leftover bits move to the top of the last character: a single 0xFF writes 31, then its
    // remaining 111 becomes 11100, which is 28, giving "74".
    if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 0x1F]);
    return out;
}

}  // namespace Base32

namespace {

std::string encodeWith(const Bytes& bytes, int variant) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

// Strict: the whole text must be consumed, padding required, unused trailing bits zero.
std::optional<Bytes> decodeStandard(std::string_view text) {
    // The extra three bytes keep the buffer from being empty when the text is; the resize below
    // cuts it to the decoded length.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace

std::string base64URL(const Bytes& bytes) { return encodeWith(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

std::optional<Bytes> bytesFromBase64URL(std::string_view text) {
    // Works on a copy in the standard alphabet, padded to a multiple of four: "_w" becomes "/w=="
    // and decodes to 0xFF. A length that leaves one character over would get three "=", which the
    // decoder refuses.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return decodeStandard(standard);
}

std::string base64Encode(const Bytes& bytes) { return encodeWith(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    return decodeStandard(text);
}

namespace ContentBase64 {

namespace {

constexpr char kContentAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotBase64 = 0xFF;

// Inverts the alphabet, evaluated at compile time for kContentValues. Symbols map to 0 to 63 and
// every other byte, "=" included, to 0xFF, so bit 0x80 alone tells a bad character from a good
// one.
constexpr std::array<std::uint8_t, 256> contentValues() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotBase64);
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kContentAlphabet[i])] = i;
    return values;
}
constexpr auto kContentValues = contentValues();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out(encodedSize(bytes.size()), '=');
    encodeInto(bytes, out.data());
    return out;
}

// Writes exactly encodedSize(bytes.size()) characters and no terminating NUL; the caller provides
// the room.
void encodeInto(std::span<const std::uint8_t> bytes, char* to) {
    const std::uint8_t* from = bytes.data();
    std::size_t whole = bytes.size() / 3;
    for (std::size_t i = 0; i < whole; ++i, from += 3, to += 4) {
        const std::uint32_t group = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
        to[0] = kContentAlphabet[group >> 18];
        to[1] = kContentAlphabet[(group >> 12) & 0x3F];
        to[2] = kContentAlphabet[(group >> 6) & 0x3F];
        to[3] = kContentAlphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest > 0) {
        // Missing bytes count as zero bits: a lone 0x4D gives "TQ==".
        const std::uint32_t group = (std::uint32_t{from[0]} << 16) | (rest == 2 ? std::uint32_t{from[1]} << 8 : 0);
        to[0] = kContentAlphabet[group >> 18];
        to[1] = kContentAlphabet[(group >> 12) & 0x3F];
        to[2] = rest == 2 ? kContentAlphabet[(group >> 6) & 0x3F] : '=';
        to[3] = '=';
    }
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // This is the size without padding, the most decodeInto() can write.
    Bytes out(text.size() / 4 * 3);
    const auto size = decodeInto(text, out.data());
    if (!size) return std::nullopt;
    out.resize(*size);
    return out;
}

std::optional<std::size_t> decodeInto(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    std::size_t padding = 0;
    // The length is a nonzero multiple of four here, so the second character from the end exists.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t size = text.size() / 4 * 3 - padding;
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = out;
    // Every group but the last: four symbols, no padding. A symbol outside the alphabet has its
    // high bit set, which the OR of all values keeps.
    std::uint32_t seen = 0;
    // The last group is left to the code after the loop because only it may hold "=". An earlier
    // "=" maps to 0xFF and is caught by the check of seen.
    const std::size_t groups = text.size() / 4 - 1;
    for (std::size_t i = 0; i < groups; ++i, from += 4, to += 3) {
        const std::uint32_t a = kContentValues[from[0]], b = kContentValues[from[1]], c = kContentValues[from[2]],
                            d = kContentValues[from[3]];
        seen |= a | b | c | d;
        const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        to[0] = static_cast<std::uint8_t>(group >> 16);
        to[1] = static_cast<std::uint8_t>(group >> 8);
        to[2] = static_cast<std::uint8_t>(group);
    }
    if (seen & 0x80) return std::nullopt;
    // The last group: padding only at its end, and the bits it leaves unused zero.
    const std::uint32_t a = kContentValues[from[0]], b = kContentValues[from[1]];
    // Padded places are set to zero rather than looked up, since the table marks "=" as bad. In
    // "Q===" the second symbol is still looked up, so that text is refused.
    const std::uint32_t c = padding >= 2 ? 0 : kContentValues[from[2]];
    const std::uint32_t d = padding >= 1 ? 0 : kContentValues[from[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    // Gives each byte sequence a single spelling: "QQ==" decodes to 0x41, while "QR==" leaves a 1
    // in the unused bits and is refused.
    if ((padding == 2 && (b & 0x0F) != 0) || (padding == 1 && (c & 0x03) != 0)) return std::nullopt;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<std::uint8_t>(group >> 16);
    if (padding < 2) to[1] = static_cast<std::uint8_t>(group >> 8);
    if (padding < 1) to[2] = static_cast<std::uint8_t>(group);
    return size;
}

}  // namespace ContentBase64

std::string hexEncode(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high half goes first, so 0x0A is written "0a".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace corvane
