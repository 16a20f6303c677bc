#pragma once
// Matching an app name that a phone sends against the installed apps, forgiving letter case,
// accents, a trailing version or year and a leading maker's name.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::AppNames {

// The name as comparable words: "&" read as "and", case, accents and width folded, cut at
// everything but letters, digits and "."; words that are not version numbers split at ".".
std::vector<std::string> fold(const std::string& name);

// Whether a word is a version number: an optional "v", digits, and more digits after dots.
bool isVersion(const std::string& word);

// The words without the version numbers at their end (at least one word stays), and that
// version as numbers.
std::pair<std::vector<std::string>, std::vector<long long>> withoutVersion(const std::vector<std::string>& words);

// The words without version and without a leading maker word, when more than one remains.
std::vector<std::string> withoutMaker(const std::vector<std::string>& words);

// The identifier of the app, among (identifier, name) pairs, that the name best stands for:
// the same words, else the same words without a version, else without a maker; of several,
// the highest version.
std::optional<std::string> bestMatch(const std::string& name, const std::vector<std::pair<std::string, std::string>>& apps);

}  // namespace corvane::AppNames
