#include "CorvaneCore/link/Messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "CorvaneCore/link/Encoding.h"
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

// Long runs of plain text (a file's chunk, a picture) cost nlohmann's reader and writer a step per
// character, most of a chunk's time. Such a run means exactly its bytes, so it is set aside whole:
// the reader parses the message with a short stand-in in its place, the writer copies it as it is.
constexpr std::size_t kLongText = 256;

// Printable ASCII other than the quote and the backslash: text that JSON writes as it is.
bool isPlainText(std::string_view text) {
    unsigned bad = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7E) | static_cast<unsigned>(c == '"') |
               static_cast<unsigned>(c == '\\');
    }
    return bad == 0;
}

// A stand-in starts with a NUL, which a parsed string holds only when the text spelled it "\u0000";
// messages that do keep their long texts in place.
constexpr std::string_view kSpelledNul = "\\u0000";

// The message's text with its long plain string values replaced by stand-ins, and those values in
// order. Throws Error{tooDeep} when lists and objects nest deeper than `limit`: parsing would take
// any depth, but copying and writing a message recurse through it, so a deep one is refused first.
struct LiftedTexts {
    std::string skeleton;
    std::vector<std::string_view> texts;
};

LiftedTexts liftLongTexts(std::string_view text, std::size_t limit) {
    LiftedTexts lifted;
    const bool lift = text.size() >= kLongText && text.find(kSpelledNul) == std::string_view::npos;
    std::size_t depth = 0, copied = 0, i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Find the closing quote, stepping over escapes; an unclosed string runs to the end.
            const std::size_t start = i + 1;
            std::size_t at = start, end = std::string_view::npos;
            bool escaped = false;
            while (at < text.size()) {
                const std::size_t quote = text.find('"', at);
                if (quote == std::string_view::npos) break;
                const std::size_t slash = text.substr(at, quote - at).find('\\');
                if (slash == std::string_view::npos) {
                    end = quote;
                    break;
                }
                escaped = true;
                at += slash + 2;
            }
            if (end == std::string_view::npos) break;
            const std::string_view inside = text.substr(start, end - start);
            std::size_t after = end + 1;
            while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' ||
                                           text[after] == '\r'))
                ++after;
            const bool isKey = after < text.size() && text[after] == ':';
            if (lift && !escaped && !isKey && inside.size() >= kLongText && isPlainText(inside)) {
                lifted.skeleton.append(text.substr(copied, i - copied));
                lifted.skeleton.append("\"\\u0000").append(std::to_string(lifted.texts.size())).push_back('"');
                lifted.texts.push_back(inside);
                copied = end + 1;
            }
            i = end + 1;
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > limit) throw Messages::Error(Messages::MessageError::tooDeep);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
    if (!lifted.texts.empty()) lifted.skeleton.append(text.substr(copied));
    return lifted;
}

// Puts the lifted texts back where their stand-ins were parsed.
void restoreLongTexts(Message& value, const std::vector<std::string_view>& texts) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.size() >= 2 && text[0] == '\0') value = std::string(texts.at(std::stoul(text.substr(1))));
    } else if (value.is_structured()) {
        for (auto& element : value) restoreLongTexts(element, texts);
    }
}

std::string dumpCompact(const Message& message) {
    // indent -1: compact; ensure_ascii false: raw UTF-8; strict handler: invalid UTF-8 throws.
    auto dump = [](const Message& value) { return value.dump(-1, ' ', false, Message::error_handler_t::strict); };
    bool hasLongText = false;
    if (message.is_object())
        for (const auto& [key, value] : message.items())
            hasLongText = hasLongText || (value.is_string() && value.get_ref<const std::string&>().size() >= kLongText);
    if (!hasLongText) return dump(message);
    // The object as nlohmann writes it (its keys already in byte order), with long plain texts
    // copied rather than written character by character.
    std::string out = "{";
    for (auto it = message.begin(); it != message.end(); ++it) {
        if (it != message.begin()) out.push_back(',');
        out += dump(Message(it.key()));
        out.push_back(':');
        const Message& value = it.value();
        if (value.is_string() && value.get_ref<const std::string&>().size() >= kLongText &&
            isPlainText(value.get_ref<const std::string&>())) {
            out.push_back('"');
            out += value.get_ref<const std::string&>();
            out.push_back('"');
        } else {
            out += dump(value);
        }
    }
    out.push_back('}');
    return out;
}

// A chunk's "data" taken out of its text before it is parsed: the text with that value emptied,
// and the bytes the value stands for.
struct LiftedData {
    std::string skeleton;
    std::vector<std::uint8_t> content;
};

// The first `"data":"` opens the value of the key "data" in any text that is valid JSON: inside
// a text, every quote is escaped. Its value, when it is Base64 of at most `upTo` characters, holds
// no quote or backslash, so emptying it changes neither whether the text is valid JSON nor
// anything else in what it reads as: the parser then reads the rest without scanning the value.
// Nothing when the value is anything else.
std::optional<LiftedData> liftData(std::string_view text, std::size_t upTo) {
    constexpr std::string_view key = "\"data\":\"";
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos || end - start > upTo) return std::nullopt;
    const std::string_view data = text.substr(start, end - start);
    LiftedData lifted;
    lifted.content.resize(data.size() / 4 * 3);
    const auto size = ContentBase64::decodeInto(data, lifted.content.data());
    if (!size) return std::nullopt;
    lifted.content.resize(*size);
    lifted.skeleton.reserve(text.size() - data.size());
    lifted.skeleton.append(text.substr(0, start));
    lifted.skeleton.append(text.substr(end));
    return lifted;
}

// A "file.chunk" read without the general parser: a flat object whose values are texts and
// integers only, each key once, as the phone writes it. Nothing when the message is anything
// else, or holds anything the two parsers might read differently (other numbers, other values,
// a repeated key): the general path then reads it, with its own errors.
std::optional<Message> fastChunk(std::string_view text, bool padded, std::size_t decodeDataUpTo) {
    constexpr std::string_view chunkType = "file.chunk";
    if (text.size() < kLongText) return std::nullopt;
    std::optional<LiftedData> lifted;
    if (decodeDataUpTo > 0) lifted = liftData(text, decodeDataUpTo);
    const std::string_view parsed = lifted ? std::string_view(lifted->skeleton) : text;
    // Cheap look first: only messages that name the type go through the second parser, and none
    // with an escape (the phone writes none in a chunk; the parsers' handling of odd escapes may
    // differ).
    if (parsed.find("\"file.chunk\"") == std::string_view::npos || parsed.find('\\') != std::string_view::npos)
        return std::nullopt;
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    // Without padding after the text the parser reads a copy of it (a lifted chunk's is short).
    if (parser.parse(parsed.data(), parsed.size(), !padded || lifted).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    Message message = Message::object();
    bool isChunk = false, liftedPlaced = false;
    for (auto field : object) {
        const std::string_view key = field.key;
        if (message.contains(key)) return std::nullopt;
        switch (field.value.type()) {
            case simdjson::dom::element_type::STRING: {
                const std::string_view value = field.value.get_string().value_unsafe();
                if (key == "t") isChunk = value == chunkType;
                if (key == "data" && lifted) {
                    if (!value.empty()) return std::nullopt;  // not the value that was lifted
                    message[std::string(key)] = Message::binary(std::move(lifted->content));
                    liftedPlaced = true;
                    break;
                }
                message[std::string(key)] = std::string(value);
                break;
            }
            case simdjson::dom::element_type::INT64: {
                // nlohmann reads a number without a minus sign as unsigned.
                const std::int64_t value = field.value.get_int64().value_unsafe();
                if (value >= 0)
                    message[std::string(key)] = static_cast<std::uint64_t>(value);
                else
                    message[std::string(key)] = value;
                break;
            }
            case simdjson::dom::element_type::UINT64:
                message[std::string(key)] = field.value.get_uint64().value_unsafe();
                break;
            default:
                return std::nullopt;
        }
    }
    if (!isChunk || (lifted && !liftedPlaced)) return std::nullopt;
    return message;
}

}  // namespace

namespace {

// The keys in byte order, as the general writer sorts them: data, id, seq, t.
constexpr std::string_view chunkHead = "{\"data\":\"", chunkAfterData = "\",\"id\":", chunkAfterId = ",\"seq\":",
                           chunkTail = ",\"t\":\"dl.chunk\"}";

std::size_t decimalDigits(std::int64_t n) {
    char text[24];
    return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text);
}

}  // namespace

std::size_t Messages::downloadChunkSize(std::int64_t id, std::int64_t seq, std::size_t contentBytes) {
    const std::size_t size = chunkHead.size() + ContentBase64::encodedSize(contentBytes) + chunkAfterData.size() +
                             decimalDigits(id) + chunkAfterId.size() + decimalDigits(seq) + chunkTail.size();
    if (size > Spec::maxMessageBytes) throw Error(MessageError::tooLarge);
    return size;
}

void Messages::encodeDownloadChunkInto(std::int64_t id, std::int64_t seq, std::span<const std::uint8_t> content,
                                       std::uint8_t* out) {
    char* at = reinterpret_cast<char*>(out);
    auto put = [&](std::string_view part) { at = std::copy(part.begin(), part.end(), at); };
    auto number = [&](std::int64_t n) { at = std::to_chars(at, at + 24, n).ptr; };
    put(chunkHead);
    ContentBase64::encodeInto(content, at);
    at += ContentBase64::encodedSize(content.size());
    put(chunkAfterData);
    number(id);
    put(chunkAfterId);
    number(seq);
    put(chunkTail);
}

Bytes Messages::encodeDownloadChunk(std::int64_t id, std::int64_t seq, std::span<const std::uint8_t> content) {
    Bytes out(downloadChunkSize(id, seq, content.size()));
    encodeDownloadChunkInto(id, seq, content, out.data());
    return out;
}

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

namespace Messages {
namespace {

Message decodeMessage(std::span<const std::uint8_t> bytes, bool padded, std::size_t decodeChunkDataUpTo) {
    if (bytes.size() > Spec::maxMessageBytes) throw Error(MessageError::tooLarge);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto chunk = fastChunk(text, padded, decodeChunkDataUpTo)) return std::move(*chunk);
    const LiftedTexts lifted = liftLongTexts(text, maxNesting);
    Message value = lifted.texts.empty() ? Message::parse(text) : Message::parse(lifted.skeleton);
    if (!lifted.texts.empty()) restoreLongTexts(value, lifted.texts);
    // The phone's reader takes only an object or a list at the top; a bare scalar is its syntax error.
    if (!value.is_structured())
        throw Message::parse_error::create(101, bytes.size(), "a message must be an object or a list", nullptr);
    if (!value.is_object()) throw Error(MessageError::notAMessage);
    auto t = value.find("t");
    if (t == value.end() || !t->is_string()) throw Error(MessageError::notAMessage);
    return value;
}

}  // namespace
}  // namespace Messages

Message Messages::decode(std::span<const std::uint8_t> bytes) { return decodeMessage(bytes, false, 0); }

Message Messages::decodePadded(std::span<const std::uint8_t> bytes, std::size_t decodeChunkDataUpTo) {
    static_assert(decodePadding >= simdjson::SIMDJSON_PADDING);
    return decodeMessage(bytes, true, decodeChunkDataUpTo);
}

bool Messages::nestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Message Messages::parseOutside(std::string_view text) {
    if (nestsDeeperThan(text, maxNesting)) return Message(Message::value_t::discarded);
    return Message::parse(text, nullptr, false);
}

Message Messages::parseOutsideOrThrow(std::string_view text) {
    if (nestsDeeperThan(text, maxNesting)) throw Error(MessageError::tooDeep);
    return Message::parse(text);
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
