#pragma once
// The "volume" and "mic" pushes: a level in percent and whether it is muted, and the text that
// tells one reading from the next so that only changes go out.
#include <string>
#include <string_view>

#include "CorvaneCore/link/Messages.h"

namespace corvane::LevelMessages {

// {"t":type,"level":level,"muted":muted}
inline Message message(std::string_view type, int level, bool muted) {
    return Message{{"t", type}, {"level", level}, {"muted", muted}};
}

// "35,false" for a level of 35 that is not muted.
inline std::string changeKey(int level, bool muted) {
    return std::to_string(level) + (muted ? ",true" : ",false");
}

}  // namespace corvane::LevelMessages
