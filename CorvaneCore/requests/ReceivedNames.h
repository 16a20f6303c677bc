#pragma once
// Names for files that phones send to the Mac: what a phone calls its file is only a wish, and the
// name that is finally created must stay a single, harmless entry of the Downloads folder.
#include <string>
#include <string_view>

namespace corvane::ReceivedNames {

// The phone's name made safe to create in a folder: its last path part (backslashes count as
// slashes), without control and format characters (which include the bidirectional marks that
// can disguise an extension), ":" as "-", no trailing dots or spaces, no leading dots, "_" before
// a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), at most 200 UTF-8 bytes of whole
// characters. Empty when nothing usable is left; the caller then picks a name of its own.
std::string clean(std::string_view name);

// `name` split at the last dot of its last path part: ("photo", "jpg"), ("notes", "") for a
// name without a dot.
struct Split {
    std::string base;
    std::string extension;
};
Split split(std::string_view name);

// The n-th candidate for a name that is taken: "photo 2.jpg", "notes 3".
std::string numbered(std::string_view name, int n);

}  // namespace corvane::ReceivedNames
