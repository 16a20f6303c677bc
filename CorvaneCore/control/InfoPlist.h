#pragma once
// The information of an app bundle as its "Info.plist" holds it: an XML property list whose top
// level is a dictionary. Only the text values of that dictionary are read (the bundle
// identifier, the names); other values are passed over.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::InfoPlist {

// Key → text of the top-level dictionary, a later key replacing an earlier one of the same name.
// Nothing when the document isn't an XML property list with a dictionary at its top (a binary
// property list among them).
std::optional<std::map<std::string, std::string>> strings(std::string_view document);

}  // namespace corvane::InfoPlist
