#pragma once
// Which temperature sensors count for the processor and the graphics processor, which readings
// are believable, and how a group's readings become the one figure phones show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::Temperatures {

enum class Chip { cpu, gpu };

// The chip a System Management Controller key measures: "Tp…" and "Te…" (performance and
// efficiency cores) the processor, "Tg…" the graphics processor; any other key, or one that is
// not four characters long, none.
std::optional<Chip> chip(std::string_view key);

// Finite, above 10 and below 130 °C, and not the 40 °C that idle sensors report as a placeholder.
bool isLive(double reading);

// The mean of the live readings, to one decimal; nothing when none is live.
std::optional<double> average(const std::vector<double>& readings);

// Four-character codes, first character in the most significant byte.
std::uint32_t fourCharCode(std::string_view text);
std::string fourCharText(std::uint32_t code);

// The value of a key's bytes in its data type: "flt " a little-endian 32-bit float, "sp78" a
// signed 8.8 fixed-point number, high byte first. Nothing for any other type or too few bytes.
std::optional<double> value(std::uint32_t type, const std::uint8_t* bytes, std::size_t size);

// A Linux hardware-monitor chip or thermal zone by its name: the processor's package and core
// sensors, or a graphics driver's. Nothing for the rest (disks, batteries, chipsets).
std::optional<Chip> linuxChip(std::string_view name);

}  // namespace corvane::Temperatures
