/*
 * Checks UTF-8, encodes Base64, reads a leading number and builds one flat JSON object as a
 * growing string. The adders of JsonObject write a key and then its value, and texts pass through
 * quoted, which uses isUTF8 to decide whether they need repair first. The body stays open, without
 * its last brace, so members can be added until text() is called.
 */
#include "CorvaneNowPlaying/Text.h"

#include <cctype>
#include <cstdlib>

namespace corvane::helper {

bool isUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so a character of extra + 1 bytes fits only when n - i
        // is greater than extra; a text cut off inside a character is refused here, before any
        // read past its end.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Two-byte forms need no check, since leads 0xC0 and 0xC1 were refused above. A longer one
        // can still be overlong: 0xE0 0x80 0x80 decodes to 0, which is below 0x800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string base64(const unsigned char* bytes, std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over fills two characters, the second padded with zero bits: 0x4D gives
    // indexes 19 and 16, so "TQ==".
    if (length - i == 1) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

double leadingNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t whole = digits();
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return 0;
    std::size_t end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t at = i + 1;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        // The exponent counts only when digits follow it; otherwise end stays before the "e", so
        // "3e+x" reads as 3.
        i = at;
        if (digits() > 0) end = i;
    }
    // Only the characters checked above reach strtod, so it never reads hexadecimal, "inf" or
    // "nan", and never past the text.
    std::string number(text.substr(start, end - start));
    return std::strtod(number.c_str(), nullptr);
}

void JsonObject::key(std::string_view name) {
    // The body starts as "{", so a length above 1 means a member is already there and a comma is
    // due.
    if (body_.size() > 1) body_ += ',';
    quoted(name);
    body_ += ':';
}

void JsonObject::quoted(std::string_view text) {
    body_ += '"';
    if (!isUTF8(text)) {
        // A text the framework gave broken: every byte above ASCII becomes U+FFFD, so the line
        // stays JSON the program can read.
        std::string repaired;
        for (unsigned char c : text) repaired += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
        // The opening quote is taken back because the nested call writes its own. The repaired
        // text is valid UTF-8, so the nesting goes one level deep.
        body_.pop_back();
        quoted(repaired);
        return;
    }
    // Read as unsigned, since where char is signed the bytes of a multibyte character would be
    // negative and fall under the 0x20 test below.
    for (unsigned char c : text) {
        switch (c) {
        case '"': body_ += "\\\""; break;
        case '\\': body_ += "\\\\"; break;
        case '\n': body_ += "\\n"; break;
        case '\r': body_ += "\\r"; break;
        case '\t': body_ += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                body_ += escaped;
            } else {
                body_ += static_cast<char>(c);
            }
        }
    }
    body_ += '"';
}

void JsonObject::addText(std::string_view name, std::string_view value) {
    key(name);
    quoted(value);
}

void JsonObject::addNumber(std::string_view name, double value) {
    // Tested before key() runs, or a name would be left in the body without a value.
    if (!std::isfinite(value)) return;
    key(name);
    char text[40];
    // 17 significant digits are enough for a double to read back as the same value; 0.1 is written
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    body_ += text;
}

void JsonObject::addInteger(std::string_view name, std::int64_t value) {
    key(name);
    body_ += std::to_string(value);
}

void JsonObject::addBool(std::string_view name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
}

}  // namespace corvane::helper
