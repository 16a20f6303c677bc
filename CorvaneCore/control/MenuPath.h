#pragma once
// A command in an app's menus as a path of levels (top-level menu, submenus, the item). Titles
// differ between apps, versions and languages, so each level lists alternative titles.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::MenuPath {

// Levels of alternatives; every level has at least one title and no title is empty.
using Path = std::vector<std::vector<std::string>>;

// The path of a JSON array whose elements are non-empty texts (one alternative) or non-empty
// arrays of non-empty texts; nothing for any other value.
std::optional<Path> parse(const nlohmann::json& value);

// Trimmed of spaces, without a trailing ellipsis or "...", case-folded.
std::string plain(const std::string& title);

// Whether a menu title is one of the alternatives; an empty title never is.
bool matches(const std::string& title, const std::vector<std::string>& alternatives);

// The first alternative of every level joined with " › ".
std::string describe(const Path& path);

}  // namespace corvane::MenuPath
