#pragma once
// The helper's own small text tools: it links nothing of the program, so it writes its JSON lines
// and its Base64 itself and reads numbers the way the framework's texts give them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::helper {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isUTF8(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
std::string base64(const unsigned char* bytes, std::size_t length);

// The leading decimal number of a text, after white space: sign, digits, a fraction and an
// exponent; 0 when the text does not begin with one.
double leadingNumber(std::string_view text);

// One compact JSON object, built key by key.
class JsonObject {
public:
    void addText(std::string_view key, std::string_view value);
    // A value that is not finite cannot be written in JSON: the key is left out.
    void addNumber(std::string_view key, double value);
    void addInteger(std::string_view key, std::int64_t value);
    void addBool(std::string_view key, bool value);
    // "{...}" without a line feed.
    std::string text() const { return body_ + "}"; }

private:
    void key(std::string_view name);
    void quoted(std::string_view text);
    std::string body_ = "{";
};

}  // namespace corvane::helper
