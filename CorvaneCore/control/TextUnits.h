#pragma once
// The units that typing works in: user-perceived characters (what a person counts and what a
// key produces) and UTF-16 code units (what keyboard events carry).
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::TextUnits {

// How many user-perceived characters `text` holds.
std::size_t characterCount(std::string_view text);

// The first user-perceived character of `text`; empty for empty text.
std::string firstCharacter(std::string_view text);

// The first character of the lower-cased `text` (root locale).
std::string lowercasedFirst(std::string_view text);

// Whether the character is white space other than the plain space: tab, line breaks, a
// non-breaking space and the like.
bool isOtherWhitespace(std::string_view character);

// The text without white space at either end: space separators and tabs, and with
// `lineBreaks` also line and paragraph breaks.
std::string trimmed(std::string_view text, bool lineBreaks);

// Unicode full case folding, for comparing texts regardless of case ("STRASSE" and "Straße").
std::string caseFolded(std::string_view text);

// UTF-8 to UTF-16 and back; invalid input turns into U+FFFD.
std::u16string utf16(std::string_view text);
std::string utf8(std::u16string_view text);

}  // namespace corvane::TextUnits
