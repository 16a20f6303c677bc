#include "CorvaneCore/requests/Characters.h"

#include <cstdio>
#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace corvane::Characters {

namespace {

// A character break iterator over UTF-8 text whose offsets are byte offsets of that text.
// Invalid bytes read as U+FFFD, each its own character, so broken input still cuts cleanly.
class Breaks {
public:
    explicit Breaks(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) return;
        iter_ = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
        if (U_FAILURE(status)) return;
        ubrk_setUText(iter_, utext_, &status);
        ok_ = U_SUCCESS(status);
    }
    ~Breaks() {
        if (iter_) ubrk_close(iter_);
        if (utext_) utext_close(utext_);
    }
    Breaks(const Breaks&) = delete;
    Breaks& operator=(const Breaks&) = delete;

    bool ok() const { return ok_; }
    UBreakIterator* get() const { return iter_; }

private:
    UText* utext_ = nullptr;
    UBreakIterator* iter_ = nullptr;
    bool ok_ = false;
};

// Without ICU's iterator the cut falls back to whole code points, which still never splits
// a UTF-8 sequence.
std::size_t codePointBoundaryAtOrBefore(std::string_view text, std::size_t limit) {
    std::size_t i = limit;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view prefixWithinBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    Breaks breaks(text);
    if (!breaks.ok()) return text.substr(0, codePointBoundaryAtOrBefore(text, maxBytes));
    // The last boundary at or before maxBytes. ICU moves an offset inside a code point back to the
    // code point's start before it looks, so the search starts from a code point boundary.
    const auto at = static_cast<int32_t>(codePointBoundaryAtOrBefore(text, maxBytes));
    int32_t end = ubrk_isBoundary(breaks.get(), at) ? at : ubrk_preceding(breaks.get(), at);
    if (end == UBRK_DONE || end < 0) end = 0;
    return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view firstCharacters(std::string_view text, std::size_t count) {
    // Every character takes a byte at least: a text no longer than `count` bytes is whole, and
    // costs no break iterator (names are cut this way once for each new process).
    if (text.size() <= count) return text;
    Breaks breaks(text);
    if (!breaks.ok()) return text;
    int32_t pos = ubrk_first(breaks.get());
    for (std::size_t n = 0; n < count; ++n) {
        int32_t next = ubrk_next(breaks.get());
        if (next == UBRK_DONE) return text;
        pos = next;
    }
    return text.substr(0, static_cast<std::size_t>(pos));
}

std::string_view trimmed(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string canonical(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // fromUTF8 replaces bad bytes with U+FFFD; such text is left as it came.
    std::string roundTrip;
    source.toUTF8String(roundTrip);
    if (roundTrip != text) return std::string(text);
    icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Walks the code points of `text`; `each` gets a code point (negative for an ill-formed
// sequence) and the bytes it came from.
template <class F>
void eachCodePoint(std::string_view text, F&& each) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        each(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

}  // namespace

std::string validUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    eachCodePoint(text, [&](UChar32 c, std::string_view bytes) { out += c < 0 ? replacement : bytes; });
    return out;
}

bool isValidUTF8(std::string_view text) {
    bool valid = true;
    eachCodePoint(text, [&](UChar32 c, std::string_view) { valid = valid && c >= 0; });
    return valid;
}

namespace {

bool isHiddenFormat(UChar32 c) { return u_charType(c) == U_FORMAT_CHAR && c != 0x200C && c != 0x200D; }

}  // namespace

std::string withFormatsEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    eachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
        if (c < 0 || !isHiddenFormat(c)) {
            out += bytes;
            return;
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
        out += hex;
    });
    return out;
}

std::string shown(std::string_view text, bool multiline) {
    std::string out;
    out.reserve(text.size());
    eachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
        if (c < 0) {
            out += replacement;
            return;
        }
        const bool keptControl = multiline && (c == '\n' || c == '\t');
        if ((u_charType(c) == U_CONTROL_CHAR && !keptControl) || isHiddenFormat(c) || c == 0x2028 || c == 0x2029)
            out += replacement;
        else
            out += bytes;
    });
    return out;
}

}  // namespace corvane::Characters
