/*
 * Decides which chip a sensor belongs to, turns raw sensor bytes into degrees and condenses a
 * group's readings into one number. chip() and linuxChip() do the same sorting for two naming
 * schemes, four-character keys and driver or zone names. value() picks its decoding by comparing
 * the type with codes built by fourCharCode(), and average() passes each reading through isLive()
 * before counting it. No function keeps state between calls.
 */
#include "CorvaneCore/facilities/Temperatures.h"

#include <cmath>
#include <cstring>

namespace corvane::Temperatures {

std::optional<Chip> chip(std::string_view key) {
    if (key.size() != 4) return std::nullopt;
    if (key.starts_with("Tp") || key.starts_with("Te")) return Chip::cpu;
    if (key.starts_with("Tg")) return Chip::gpu;
    return std::nullopt;
}

bool isLive(double reading) {
    // The 40 °C test is a narrow band rather than an equality, so 40.004 is dropped while 40.01
    // still counts.
    return std::isfinite(reading) && reading > 10 && reading < 130 && std::fabs(reading - 40) > 0.005;
}

std::optional<double> average(const std::vector<double>& readings) {
    double sum = 0;
    std::size_t count = 0;
    for (double r : readings) {
        if (!isLive(r)) continue;
        sum += r;
        ++count;
    }
    if (count == 0) return std::nullopt;
    // Scaling by ten before rounding keeps one decimal: a mean of 50.16 becomes 501.6, then 502,
    // then 50.2.
    return std::round(sum / static_cast<double>(count) * 10) / 10;
}

std::uint32_t fourCharCode(std::string_view text) {
    std::uint32_t code = 0;
    // Text shorter than four characters is filled with zero bytes, and characters after the fourth
    // are ignored.
    for (std::size_t i = 0; i < 4; ++i)
        code = (code << 8) | (i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    return code;
}

std::string fourCharText(std::uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

std::optional<double> value(std::uint32_t type, const std::uint8_t* bytes, std::size_t size) {
    if (type == fourCharCode("flt ") && size >= 4) {
        std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                             static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<double>(f);
    }
    if (type == fourCharCode("sp78") && size >= 2) {
        // The signed cast must come before the division: 0x2A80 is 10880 and gives 42.5, while
        // 0xFF80 is -128 and gives -0.5.
        auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]));
        return raw / 256.0;
    }
    return std::nullopt;
}

std::optional<Chip> linuxChip(std::string_view name) {
    for (std::string_view cpu : {"coretemp", "k10temp", "zenpower", "cpu_thermal", "cpu-thermal", "x86_pkg_temp",
                                 "soc_thermal", "acpitz"})
        if (name == cpu) return Chip::cpu;
    for (std::string_view gpu : {"amdgpu", "radeon", "nouveau", "i915", "gpu_thermal", "gpu-thermal"})
        if (name == gpu) return Chip::gpu;
    return std::nullopt;
}

}  // namespace corvane::Temperatures
