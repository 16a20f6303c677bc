#pragma once
// The arithmetic of the displays: percentages of a monitor's own range, software dimming and the
// colour transfer it applies, and the Night Shift status record as the system fills it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::DisplayRules {

// To the nearest integer, halves away from zero, as every display figure is rounded.
std::int64_t rounded(double value);

// `cur` of a monitor whose range ends at `max` (above 0), in percent.
std::int64_t percentOf(std::int64_t cur, std::int64_t max);
// The monitor's value for `percent` of its range.
std::int64_t valueFor(std::int64_t percent, std::int64_t max);

// Software dimming never goes below 10 %, so a display dimmed by a phone can always be read.
std::int64_t dimmingLevel(std::int64_t level);

// The colour transfer of one channel: output = min + (max - min) * input ^ gamma.
struct Transfer {
    double min = 0;
    double max = 1;
    double gamma = 1;
    bool operator==(const Transfer&) const = default;
};
// The transfer of a display dimmed to `level` (clamped as `dimmingLevel`), the same for red,
// green and blue.
Transfer dimmingTransfer(std::int64_t level);

// The Night Shift status record: 64 bytes that the system fills.
using StatusRecord = std::array<std::uint8_t, 64>;
struct NightStatus {
    bool on = false;
    bool sunsetToSunriseAllowed = false;
    std::int32_t mode = 0;  // 0 no schedule, 1 sunset to sunrise, 2 custom
    std::int32_t fromHour = 0;
    std::int32_t fromMinute = 0;
    std::int32_t toHour = 0;
    std::int32_t toMinute = 0;
    bool operator==(const NightStatus&) const = default;
};
NightStatus decodeStatus(const StatusRecord& record);
// The stand-in's and tests' way back: the record the system would fill for `status`.
StatusRecord encodeStatus(const NightStatus& status);

// "21:05" for five past nine in the evening.
std::string clockText(std::int32_t hour, std::int32_t minute);

// The colour-temperature range as phones get it: highest, middle and lowest, rounded; nothing
// unless the lowest is above 0 and below the other two and the middle is below the highest.
std::optional<std::array<std::int64_t, 3>> kelvinRange(float lowest, float highest, float middle);

}  // namespace corvane::DisplayRules
