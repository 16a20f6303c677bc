#pragma once
// JSON text nested as deep as a test asks, to show where a reader's nesting limit lies.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::test {

// The depths every reader is shown: the deepest it takes, one more, and a text of 800 KB that
// would run a queue out of stack if anything walked it recursively.
inline constexpr std::size_t overwhelmingNesting = 400'000;

// `around` with its "@" replaced by lists inside one another, so that the lists and objects of the
// whole text nest `depth` deep, those of `around` enclosing the "@" counting too.
inline std::string nestedJSON(std::string_view around, std::size_t depth) {
    const auto at = around.find('@');
    std::size_t enclosing = 0;
    for (char c : around.substr(0, at)) {
        if (c == '{' || c == '[') ++enclosing;
        if (c == '}' || c == ']') --enclosing;
    }
    const std::size_t lists = depth - enclosing;
    std::string text(around.substr(0, at));
    text.append(lists, '[');
    text.append(lists, ']');
    text.append(around.substr(at + 1));
    return text;
}

}  // namespace corvane::test
