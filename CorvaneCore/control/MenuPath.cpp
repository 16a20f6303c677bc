/*
 * Turns a JSON description of a menu command into levels of alternative titles and compares such
 * titles with those of real menus. Both sides of a comparison go through the same normalising
 * step, so differences in outer spaces, a trailing ellipsis or letter case don't prevent a match.
 * Trimming works on UTF-8 bytes and therefore has to recognise the wide spaces as whole byte
 * sequences.
 */
#include "CorvaneCore/control/MenuPath.h"

#include <cctype>

namespace corvane::MenuPath {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Spaces and tabs, and the Unicode spaces menus use, but not line breaks.
std::size_t spaceAt(const std::string& text, std::size_t at) {
    // Returns the length in bytes of the space that starts here, or 0 when there is none; the
    // callers advance or cut by that number.
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t') return 1;
    // The UTF-8 forms of the no-break, narrow no-break, thin, hair and ideographic spaces, two or
    // three bytes long.
    static const char* const wide[] = {"\xC2\xA0", "\xE2\x80\xAF", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE3\x80\x80"};
    for (const char* w : wide)
        if (text.compare(at, std::char_traits<char>::length(w), w) == 0) return std::char_traits<char>::length(w);
    return 0;
}

std::string trimmed(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t n = spaceAt(text, start);
        if (!n) break;
        start += n;
    }
    std::string rest = text.substr(start);
    for (;;) {
        bool cut = false;
        // The end is searched by trying tails of 1 to 3 bytes, the lengths a space can have. The
        // space must fill the tail exactly: for an ideographic space the 1-byte and 2-byte tails
        // match nothing and the 3-byte tail is cut off whole.
        for (std::size_t n = 1; n <= 3 && n <= rest.size(); ++n)
            if (spaceAt(rest, rest.size() - n) == n) {
#if defined(__GNUC__) && !defined(__clang__)
                // GCC 12 at -O3 sees a copy of 2^63 bytes that may overlap inside this shrinking
                // resize, which copies nothing: a known false positive of that version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
                rest.resize(rest.size() - n);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
                cut = true;
                break;
            }
        if (!cut) return rest;
    }
}

}  // namespace

std::optional<Path> parse(const nlohmann::json& value) {
    // An empty array is refused too, so a parsed path has at least one level.
    if (!value.is_array() || value.empty()) return std::nullopt;
    Path path;
    for (const auto& element : value) {
        if (element.is_string() && !element.get<std::string>().empty()) {
            path.push_back({element.get<std::string>()});
            continue;
        }
        // Reached by an empty text as well, which isn't an array and so fails the whole path.
        if (!element.is_array() || element.empty()) return std::nullopt;
        std::vector<std::string> level;
        for (const auto& title : element) {
            if (!title.is_string() || title.get<std::string>().empty()) return std::nullopt;
            level.push_back(title.get<std::string>());
        }
        path.push_back(std::move(level));
    }
    return path;
}

std::string plain(const std::string& title) {
    std::string text = trimmed(title);
    // The ellipsis character takes three bytes in UTF-8, just as the three dots do.
    if (endsWith(text, "\xE2\x80\xA6")) text.resize(text.size() - 3);
    if (endsWith(text, "...")) text.resize(text.size() - 3);
    // Trimmed again because a space may have stood before the ellipsis: "Save As …" becomes "Save
    // As " and then "Save As".
    text = trimmed(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool matches(const std::string& title, const std::vector<std::string>& alternatives) {
    const std::string wanted = plain(title);
    // A title of nothing but spaces or an ellipsis is empty by now; without this test it would
    // match an alternative that also reduces to nothing.
    if (wanted.empty()) return false;
    for (const auto& alternative : alternatives)
        if (plain(alternative) == wanted) return true;
    return false;
}

std::string describe(const Path& path) {
    std::string text;
    // Taking the front needs at least one title in each level, which parse ensures.
    for (std::size_t i = 0; i < path.size(); ++i) text += (i ? " \xE2\x80\xBA " : "") + path[i].front();
    return text;
}

}  // namespace corvane::MenuPath
