#include "CorvaneCore/requests/ReceivedNames.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "CorvaneCore/requests/Characters.h"

namespace corvane::ReceivedNames {

namespace {

constexpr std::size_t maxNameBytes = 200;

// Drops every code point of general category Cc or Cf. Invalid bytes are kept as they are; a
// decoded message never holds any.
std::string withoutControlsAndFormats(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        if (c >= 0) {
            const int8_t category = u_charType(c);
            if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) continue;
        }
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

bool isReservedDeviceName(std::string_view stem) {
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

}  // namespace

std::string clean(std::string_view phoneName) {
    std::string name(phoneName);
    std::replace(name.begin(), name.end(), '\\', '/');
    // The last part that is not empty: a path never leads anywhere but the one folder.
    std::string last;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        if (slash > pos) last = name.substr(pos, slash - pos);
        pos = slash + 1;
    }
    name = withoutControlsAndFormats(last);
    std::replace(name.begin(), name.end(), ':', '-');
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    while (!name.empty() && name.front() == '.') name.erase(name.begin());
    // The first part between dots, as "con" in "con.txt".
    std::size_t dot = name.find('.');
    if (isReservedDeviceName(std::string_view(name).substr(0, dot))) name = "_" + name;
    if (name.size() > maxNameBytes) name = std::string(Characters::prefixWithinBytes(name, maxNameBytes));
    return name;
}

Split split(std::string_view name) {
    std::size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    // A leading dot starts a hidden name rather than an extension.
    if (dot == std::string_view::npos || dot == 0) return {std::string(last), ""};
    return {std::string(last.substr(0, dot)), std::string(last.substr(dot + 1))};
}

std::string numbered(std::string_view name, int n) {
    Split parts = split(name);
    std::string out = parts.base + " " + std::to_string(n);
    if (!parts.extension.empty()) out += "." + parts.extension;
    return out;
}

}  // namespace corvane::ReceivedNames
