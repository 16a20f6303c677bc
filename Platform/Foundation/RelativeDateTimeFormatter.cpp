/*
 * Words the distance between two dates in a single unit, rounded down, with the sign choosing
 * between past and future. Less than a second either way is "now".
 */
#include "Platform/Foundation/RelativeDateTimeFormatter.h"

#include <cmath>

namespace corvane::platform {

std::string RelativeDateTimeFormatter::localizedString(Date date, Date relativeTo) const {
    const double distance = date.sinceReferenceDate - relativeTo.sinceReferenceDate;
    const double span = std::fabs(distance);
    if (span < 1) return "now";
    struct Unit {
        const char* name;
        double seconds;
    };
    // Must run from largest to smallest, since the first unit that fits wins. For 5400 seconds
    // ago, day is skipped and hour gives floor(1.5) = 1, so "1 hour ago".
    static constexpr Unit units[] = {{"year", 365 * 86400.0}, {"month", 30 * 86400.0}, {"week", 7 * 86400.0},
                                     {"day", 86400.0},         {"hour", 3600.0},        {"minute", 60.0},
                                     {"second", 1.0}};
    for (const auto& unit : units) {
        if (span < unit.seconds) continue;
        const auto count = static_cast<long long>(std::floor(span / unit.seconds));
        std::string words = std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s");
        return distance < 0 ? words + " ago" : "in " + words;
    }
    return "now";
}

}  // namespace corvane::platform
