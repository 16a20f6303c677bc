#pragma once
// A date as people say it relative to another one ("3 hours ago", "in 2 days"), in the user's
// locale. The stand-in speaks English, as a Mac set to English does.
#include <string>

#include "Platform/Foundation/Date.h"

namespace corvane::platform {

class RelativeDateTimeFormatter {
public:
    // The largest whole unit that fits the distance: seconds up to a minute, then minutes, hours,
    // days, weeks, months and years.
    std::string localizedString(Date date, Date relativeTo) const;
};

}  // namespace corvane::platform
