#pragma once
// A point in time as the platform stores it: seconds, with their fraction, since
// 2001-01-01 00:00:00 UTC. Keeping the seconds themselves (not a converted clock value)
// means a date written to a file and read back compares equal.
#include <chrono>
#include <compare>

namespace corvane::platform {

struct Date {
    // Seconds between 1970-01-01 and 2001-01-01 (UTC).
    static constexpr double referenceOffset = 978307200.0;

    double sinceReferenceDate = 0;

    static Date fromWallTime(std::chrono::system_clock::time_point t) {
        return {std::chrono::duration<double>(t.time_since_epoch()).count() - referenceOffset};
    }
    std::chrono::system_clock::time_point wallTime() const {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(sinceReferenceDate + referenceOffset)));
    }

    auto operator<=>(const Date&) const = default;
};

}  // namespace corvane::platform
