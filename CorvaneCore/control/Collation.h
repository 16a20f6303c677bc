#pragma once
// Ordering names for people: by the rules of the user's language, with capitals and small
// letters counting alike.
#include <string>
#include <utility>
#include <vector>

namespace corvane::Collation {

// Sorts (identifier, name) pairs by name, ascending. Names that compare equal keep no
// particular order.
void sortByName(std::vector<std::pair<std::string, std::string>>& items);

}  // namespace corvane::Collation
