#pragma once
// The limits every transfer between a phone and the Mac keeps to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

namespace DownloadsRules {

// Largest file, in bytes, accepted from a phone, sent on request or offered; exactly this is allowed.
inline constexpr std::int64_t maxSize = 2147483648LL;
// File bytes in one download chunk; 9216 bytes are exactly 12288 characters of Base64, which keeps a
// chunk message well under the message size limit.
inline constexpr std::size_t chunkBytes = 9216;
// Download chunks sent and not yet acknowledged.
inline constexpr std::size_t window = 64;
// Downloads and uploads that one connection may have under way at once; each holds an open file
// (and an upload a temporary file), so a phone cannot hold them by the hundred.
inline constexpr std::size_t maxDownloads = 4;
inline constexpr std::size_t maxUploads = 4;

// Whether a file name from a phone may be looked up directly inside the Downloads folder: not
// empty, not "." or "..", at most 1000 UTF-8 bytes, and without "/", ":", "\", control
// characters below U+0020 or U+007F. Hidden names pass here; the sender refuses them later.
bool isPlainName(std::string_view name);

}  // namespace DownloadsRules

namespace ClipText {

// The largest clipboard text that one message carries, in bytes as the message writes it (UTF-8,
// with quotes, backslashes and controls escaped), so that a text of quotes still fits a message.
inline constexpr std::size_t maxBytes = 12000;

struct Limited {
    std::string text;
    bool truncated = false;
};

// The text cut to at most maxBytes as written in a message, on a character boundary, and whether
// anything was cut. A character is never split, so a cut text may be a few bytes short of the
// limit. Broken UTF-8 (which a message cannot carry) comes back with U+FFFD in its place.
Limited limit(std::string_view text);

}  // namespace ClipText

}  // namespace corvane
