#include "CorvaneCore/link/Messages.h"

#include <cmath>

#include "CorvaneCore/link/Spec.h"

namespace corvane {

namespace {

// The phone's writer prints a number that holds a whole value without a fraction ("3", not "3.0"),
// and refuses numbers that are not finite where nlohmann would quietly write null.
bool needsNumberFix(const Message& value) {
    switch (value.type()) {
        case Message::value_t::number_float: {
            double d = value.get<double>();
            return !std::isfinite(d) || std::trunc(d) == d;
        }
        case Message::value_t::object:
        case Message::value_t::array:
            for (const auto& element : value)
                if (needsNumberFix(element)) return true;
            return false;
        default:
            return false;
    }
}

void fixNumbers(Message& value) {
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d))
            throw Message::type_error::create(300, "a message number must be finite", &value);
        // Whole values inside the 64-bit range become integers; larger ones keep nlohmann's form.
        if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) value = static_cast<std::int64_t>(d);
        return;
    }
    if (value.is_structured())
        for (auto& element : value) fixNumbers(element);
}

// Whether lists and objects nest at most `limit` deep. Parsing would take any depth, but copying and
// writing a message recurse through it, so a deep one is refused before it is parsed.
bool nestsWithin(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (std::uint8_t b : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (b == '\\')
                escaped = true;
            else if (b == '"')
                inString = false;
        } else if (b == '"') {
            inString = true;
        } else if (b == '[' || b == '{') {
            if (++depth > limit) return false;
        } else if ((b == ']' || b == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string dumpCompact(const Message& message) {
    // indent -1: compact; ensure_ascii false: raw UTF-8; strict handler: invalid UTF-8 throws.
    return message.dump(-1, ' ', false, Message::error_handler_t::strict);
}

}  // namespace

Bytes Messages::encode(const Message& message) {
    std::string text;
    if (needsNumberFix(message)) {
        Message fixed = message;
        fixNumbers(fixed);
        text = dumpCompact(fixed);
    } else {
        text = dumpCompact(message);
    }
    if (text.size() > Spec::maxMessageBytes) throw Error(MessageError::tooLarge);
    return Bytes(text.begin(), text.end());
}

Message Messages::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > Spec::maxMessageBytes) throw Error(MessageError::tooLarge);
    if (!nestsWithin(bytes, maxNesting)) throw Error(MessageError::tooDeep);
    Message value = Message::parse(bytes.begin(), bytes.end());
    // The phone's reader takes only an object or a list at the top; a bare scalar is its syntax error.
    if (!value.is_structured())
        throw Message::parse_error::create(101, bytes.size(), "a message must be an object or a list", nullptr);
    if (!value.is_object()) throw Error(MessageError::notAMessage);
    auto t = value.find("t");
    if (t == value.end() || !t->is_string()) throw Error(MessageError::notAMessage);
    return value;
}

std::size_t Messages::encodedTextSize(std::string_view text) {
    std::size_t size = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (c < 0x20)
            size += 6;  // \u00XX
        else
            size += 1;
    }
    return size;
}

}  // namespace corvane
