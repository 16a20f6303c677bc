/*
 * Trims, cuts and strips names for showing, and compares them through `folded`. Both comparisons
 * fold each side first, so that a plain byte comparison then ignores letter case and accent
 * encoding.
 */
#include "CorvaneCore/facilities/NameText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "CorvaneCore/requests/Characters.h"

namespace corvane::NameText {

namespace {

// Case-folded and composed, so that "É" written as one or two code points and "é" all meet.
std::string folded(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Composing comes after folding because folding can itself split a character into a letter and
    // a combining mark. If the normalizer fails, the folded text is used uncomposed.
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = composed;
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

std::string trimmedAndCut(std::string_view text, std::size_t maxCharacters) {
    return std::string(Characters::firstCharacters(Characters::trimmed(text), maxCharacters));
}

std::string withoutFormatCharacters(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // Moves `i` past one code point and makes `c` negative for ill-formed bytes, so `start` to
        // `i` is exactly the slice to keep or skip.
        U8_NEXT(s, i, length, c);
        // Broken bytes are kept as they came; only real format characters go.
        if (c >= 0 && u_charType(c) == U_FORMAT_CHAR) continue;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

// An empty `part` occurs in every text, since `find` then returns 0.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return folded(text).find(folded(part)) != std::string::npos;
}

}  // namespace corvane::NameText
