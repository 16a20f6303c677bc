/*
 * Text operations on UTF-8 strings that need Unicode rules, done by converting to ICU's UTF-16
 * strings and back. Counting and taking the first character share one break iterator helper, so
 * both mean the same by a character: what a reader sees as one, even if it has several code
 * points. Case changes don't depend on the user's language.
 */
#include "CorvaneCore/control/TextUnits.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace corvane::TextUnits {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The iterator refers to the given string instead of copying it, so the string must stay alive and
// unchanged while the iterator is used.
std::unique_ptr<icu::BreakIterator> characters(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iter(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Null tells the callers to fall back on code points.
    if (U_FAILURE(status)) return nullptr;
    iter->setText(text);
    return iter;
}

std::string first(const icu::UnicodeString& text) {
    if (text.isEmpty()) return {};
    auto iter = characters(text);
    // Without the iterator a code point stands for a character.
    int32_t end = iter ? iter->following(0) : text.moveIndex32(0, 1);
    if (end == icu::BreakIterator::DONE) end = text.length();
    return toUTF8(text.tempSubString(0, end));
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    auto u = unicode(text);
    auto iter = characters(u);
    // In this fallback a letter followed by a combining accent counts as 2 instead of 1.
    if (!iter) return static_cast<std::size_t>(u.countChar32());
    std::size_t count = 0;
    iter->first();
    while (iter->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string firstCharacter(std::string_view text) { return first(unicode(text)); }

std::string lowercasedFirst(std::string_view text) { return first(unicode(text).toLower(icu::Locale::getRoot())); }

bool isOtherWhitespace(std::string_view character) {
    if (character == " ") return false;
    auto u = unicode(character);
    // Only the first code point decides, and an empty text isn't white space.
    return !u.isEmpty() && u_isUWhiteSpace(u.char32At(0));
}

std::string trimmed(std::string_view text, bool lineBreaks) {
    auto blank = [lineBreaks](UChar32 c) {
        // The space separator category takes in the no-break and ideographic spaces along with the
        // plain one; the tab is a control character and has to be named.
        if (c == '\t' || u_charType(c) == U_SPACE_SEPARATOR) return true;
        if (!lineBreaks) return false;
        // The range holds line feed, vertical tab, form feed and carriage return; the others are
        // next line and the line and paragraph separators.
        return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    };
    auto u = unicode(text);
    int32_t start = 0, end = u.length();
    while (start < end && blank(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start) {
        // Steps back a whole code point, so a surrogate pair isn't split. The loop stops at the
        // start found above, which makes a text of blanks come out empty.
        int32_t before = u.moveIndex32(end, -1);
        if (!blank(u.char32At(before))) break;
        end = before;
    }
    return toUTF8(u.tempSubStringBetween(start, end));
}

std::string caseFolded(std::string_view text) { return toUTF8(unicode(text).foldCase(U_FOLD_CASE_DEFAULT)); }

std::u16string utf16(std::string_view text) {
    auto u = unicode(text);
    // Copies the units out, since the buffer belongs to a local string that ends with this call.
    return std::u16string(u.getBuffer(), u.getBuffer() + u.length());
}

std::string utf8(std::u16string_view text) {
    return toUTF8(icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace corvane::TextUnits
