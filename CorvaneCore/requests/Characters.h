#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text, for the limits that
// must never cut a character in two.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::Characters {

// The longest start of `text` that ends on a character boundary and holds at most `maxBytes`
// bytes. Text that already fits comes back whole.
std::string_view prefixWithinBytes(std::string_view text, std::size_t maxBytes);

// The first `count` characters of `text` (all of it when it has fewer).
std::string_view firstCharacters(std::string_view text, std::size_t count);

// `text` without Unicode white space and line breaks at either end.
std::string_view trimmed(std::string_view text);

// `text` in canonical composed form (NFC), so that texts that differ only in how accents are
// encoded compare equal, and byte order is code-point order. Invalid UTF-8 comes back unchanged.
std::string canonical(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, so it can go into a message.
// Valid text comes back unchanged.
std::string validUTF8(std::string_view text);
bool isValidUTF8(std::string_view text);

// A name or text from a phone as the user sees it in a dialog, a menu or the log: valid UTF-8,
// with every control character and every format character (the bidirectional overrides,
// embeddings, isolates and marks, invisible separators) shown as U+FFFD, so that nothing can
// reverse, hide or reorder the text around it. The two joiners stay: emoji sequences and some
// scripts need them, and they move nothing. `multiline` keeps line feeds and tabs, for the
// quoted text of a command.
std::string shown(std::string_view text, bool multiline = false);

// `text` with each of those format characters written as "\u" and its hexadecimal code, for a
// log line that must keep every character but show the invisible ones. Broken UTF-8 is left as it is.
std::string withFormatsEscaped(std::string_view text);

}  // namespace corvane::Characters
