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

}  // namespace corvane::Characters
