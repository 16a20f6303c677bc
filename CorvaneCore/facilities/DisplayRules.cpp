/*
 * Converts between the numbers a display uses and those shown to people: percentages, dimming
 * levels, night schedule records, clock texts and colour temperatures. The functions keep no
 * state, and those that produce whole numbers from fractions share one rounding helper.
 */
#include "CorvaneCore/facilities/DisplayRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace corvane::DisplayRules {

namespace {

std::int32_t int32At(const StatusRecord& record, std::size_t offset) {
    std::int32_t value = 0;
    // Copies bytes rather than casting the pointer, so alignment does not matter; the value is in
    // the machine's own byte order.
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

void putInt32(StatusRecord& record, std::size_t offset, std::int32_t value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
}

}  // namespace

std::int64_t rounded(double value) {
    if (!std::isfinite(value)) return 0;
    // Casting a double outside the 64-bit range is undefined, so the value is held just inside it
    // first.
    value = std::clamp(value, -9.0e18, 9.0e18);
    return static_cast<std::int64_t>(std::round(value));
}

// 37 of 80 is 46.25, so 46; valueFor(46, 80) is 36.8 and returns 37.
std::int64_t percentOf(std::int64_t cur, std::int64_t max) {
    if (max <= 0) return 0;
    return rounded(static_cast<double>(cur) * 100.0 / static_cast<double>(max));
}

std::int64_t valueFor(std::int64_t percent, std::int64_t max) {
    return rounded(static_cast<double>(percent) * static_cast<double>(max) / 100.0);
}

// The floor of 10 keeps the picture from going black: level 5 becomes 10, a transfer factor of
// 0.1.
std::int64_t dimmingLevel(std::int64_t level) { return std::clamp<std::int64_t>(level, 10, 100); }

Transfer dimmingTransfer(std::int64_t level) {
    return Transfer{0.0, static_cast<double>(dimmingLevel(level)) / 100.0, 1.0};
}

NightStatus decodeStatus(const StatusRecord& record) {
    NightStatus status;
    status.on = record[1] != 0;
    status.sunsetToSunriseAllowed = record[2] != 0;
    status.mode = int32At(record, 4);
    status.fromHour = int32At(record, 8);
    status.fromMinute = int32At(record, 12);
    status.toHour = int32At(record, 16);
    status.toMinute = int32At(record, 20);
    return status;
}

StatusRecord encodeStatus(const NightStatus& status) {
    // Starts zeroed, so bytes that NightStatus does not cover are not carried over from a decoded
    // record.
    StatusRecord record{};
    record[1] = status.on ? 1 : 0;
    record[2] = status.sunsetToSunriseAllowed ? 1 : 0;
    putInt32(record, 4, status.mode);
    putInt32(record, 8, status.fromHour);
    putInt32(record, 12, status.fromMinute);
    putInt32(record, 16, status.toHour);
    putInt32(record, 20, status.toMinute);
    return record;
}

std::string clockText(std::int32_t hour, std::int32_t minute) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
}

std::optional<std::array<std::int64_t, 3>> kelvinRange(float lowest, float highest, float middle) {
    // Phrased as a negated test so that NaN, which fails every comparison, is refused too.
    if (!(lowest > 0 && lowest < highest && lowest < middle && middle < highest)) return std::nullopt;
    return std::array<std::int64_t, 3>{rounded(highest), rounded(middle), rounded(lowest)};
}

}  // namespace corvane::DisplayRules
