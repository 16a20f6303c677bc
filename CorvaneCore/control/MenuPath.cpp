#include "CorvaneCore/control/MenuPath.h"

#include "CorvaneCore/control/TextUnits.h"

namespace corvane::MenuPath {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::optional<Path> parse(const nlohmann::json& value) {
    if (!value.is_array() || value.empty()) return std::nullopt;
    Path path;
    for (const auto& element : value) {
        if (element.is_string() && !element.get<std::string>().empty()) {
            path.push_back({element.get<std::string>()});
            continue;
        }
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
    // Localized menus put any kind of space around titles and use letters beyond ASCII, so the
    // comparison folds case the Unicode way.
    std::string text = TextUnits::trimmed(title, false);
    if (endsWith(text, "\xE2\x80\xA6")) text.resize(text.size() - 3);
    if (endsWith(text, "...")) text.resize(text.size() - 3);
    return TextUnits::caseFolded(TextUnits::trimmed(text, false));
}

bool matches(const std::string& title, const std::vector<std::string>& alternatives) {
    const std::string wanted = plain(title);
    if (wanted.empty()) return false;
    for (const auto& alternative : alternatives)
        if (plain(alternative) == wanted) return true;
    return false;
}

std::string describe(const Path& path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) text += (i ? " \xE2\x80\xBA " : "") + path[i].front();
    return text;
}

}  // namespace corvane::MenuPath
