#pragma once
// One message on the wire: a JSON object whose "t" names its type, written compact with sorted keys.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvaneCore/link/Types.h"
#include "CorvaneCore/link/WireError.h"

namespace corvane {

using Message = nlohmann::json;

namespace Messages {

enum class MessageError { tooLarge, notAMessage, tooDeep };
using Error = WireError<MessageError>;

// Compact UTF-8 JSON, keys of every object sorted by their bytes, "/" bare, non-ASCII as raw UTF-8,
// integral numbers without a fraction. Throws Error{tooLarge} above Spec::maxMessageBytes; the
// writer's own errors (invalid UTF-8, a number that is not finite) pass through as
// nlohmann::json::type_error.
Bytes encode(const Message& message);

// Lists and objects a message may hold inside one another, the message itself counting as one.
inline constexpr std::size_t maxNesting = 64;

// Whether the lists and objects of JSON text nest deeper than `limit`, brackets inside strings
// not counting: checked before a parser that recurses is let at text from outside.
bool nestsDeeperThan(std::string_view text, std::size_t limit);

// JSON text from outside the program (a TV, a streaming app, the helper, the page, a file), read
// by the phone's rule: lists and objects nesting deeper than maxNesting are refused before the
// parser sees them, so no reader ever holds a value deep enough to run its queue out of stack
// when the value is copied, compared or written. A discarded value (`is_discarded()`) for text
// that is malformed or nests deeper, as nlohmann's parse(text, nullptr, false) gives.
Message parseOutside(std::string_view text);
// The same, throwing instead: Error{tooDeep} (without parsing) or nlohmann::json::parse_error.
Message parseOutsideOrThrow(std::string_view text);

// The object with all its keys and values as they came. Throws Error{tooLarge} above
// Spec::maxMessageBytes (without parsing), Error{tooDeep} when lists and objects nest deeper than
// maxNesting (without parsing), nlohmann::json::parse_error for malformed JSON or a bare scalar at
// the top, and Error{notAMessage} for a list or an object without a string "t".
// A file's chunk ("file.chunk", a flat object of texts and integers) is read by a vectorised
// parser without building a general tree for its text; anything else, or anything that parser
// would read differently, takes the general path, so the result and the errors are the same.
Message decode(std::span<const std::uint8_t> bytes);
// The same, for bytes followed by at least `decodePadding` more that may be read (not used): the
// chunk parser then reads them where they are instead of copying them first. With
// `decodeChunkDataUpTo`, a chunk's "data" written as the phone writes it (`"data":"`) that is
// Base64 of at most that many characters comes as the bytes it stands for (a binary value),
// decoded while its text is still in this core's cache, and the parser reads only the rest; any
// other "data" stays text, for its reader to decode or refuse as it would.
inline constexpr std::size_t decodePadding = 64;
Message decodePadded(std::span<const std::uint8_t> bytes, std::size_t decodeChunkDataUpTo = 0);

// The "dl.chunk" of a file's bytes, written directly: exactly what `encode` writes for
// {"t":"dl.chunk","id":id,"seq":seq,"data": the bytes in standard Base64}, without building the
// message. Throws Error{tooLarge} as `encode` would.
Bytes encodeDownloadChunk(std::int64_t id, std::int64_t seq, std::span<const std::uint8_t> content);
// The same in two steps, for a caller that writes it where it goes: its size (which throws as
// above), then the bytes into `out`, which has room for that many.
std::size_t downloadChunkSize(std::int64_t id, std::int64_t seq, std::size_t contentBytes);
void encodeDownloadChunkInto(std::int64_t id, std::int64_t seq, std::span<const std::uint8_t> content,
                             std::uint8_t* out);

// The bytes valid UTF-8 text takes inside a JSON string of an encoded message, without the
// quotes: what a budget must count, since quotes, backslashes and controls are written escaped.
std::size_t encodedTextSize(std::string_view text);

}  // namespace Messages

}  // namespace corvane
