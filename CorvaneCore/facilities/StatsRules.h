#pragma once
// The rules of the "stats" push that need no system: rates between two samples, the rounding of
// each figure, which volumes are listed as drives and in what order, the name a process is
// grouped under, and the busiest groups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::StatsRules {

// Rates need two samples at least this far apart, in seconds.
inline constexpr double minimumInterval = 0.2;
// Lists of the push.
inline constexpr std::size_t maxDrives = 8;
inline constexpr std::size_t maxTop = 5;
inline constexpr std::size_t maxName = 60;

// A counter's rate per second between two samples `elapsed` seconds apart, rounded to a whole
// number; nothing without a previous counter, when the samples are too close, or when the
// counter went backwards (a disk removed, an interface reset, a counter that wrapped).
std::optional<double> rate(std::optional<std::uint64_t> before, std::uint64_t now, double elapsed);

// Processor use in percent with one decimal from two (busy, total) tick pairs; nothing unless the
// total grew and busy did not shrink.
struct Ticks {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
std::optional<double> cpuPercent(std::optional<Ticks> before, Ticks now);

// Whether an interface's traffic counts: the machine's wired, wireless and cellular links, not
// loopback, bridges, tunnels or containers' virtual links. Mac names ("en0", "pdp_ip0") and Linux
// names ("eth0", "enp3s0", "wlan0", "wwan0") alike.
bool countsForNetwork(std::string_view interface);

// Halves away from zero, to a whole number and to one and two decimals.
std::int64_t wholeNumber(double value);
double oneDecimal(double value);
double twoDecimals(double value);

// The group a process counts for, from its executable's path: the outermost app bundle ("Safari"
// for every process inside Safari.app), else the file's name; both cut to 60 characters. Nothing
// for a path without a part.
std::optional<std::string> groupOfPath(std::string_view path);
// A name from the system made fit for a message: valid UTF-8, at most 60 characters.
std::string shownName(std::string_view name);

// One mounted volume as the system describes it; what it does not tell is left empty.
struct Volume {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> available;
    std::optional<std::int64_t> availableForImportant;
    std::optional<bool> internal;
    std::optional<bool> local;
    std::optional<bool> browsable;
    std::optional<bool> root;
    std::optional<bool> readOnly;
};
// The drive objects of the push: eligible volumes, start-up volume first, then internal,
// external and network ones, each group by name; at most 8.
nlohmann::json drives(const std::vector<Volume>& volumes);

// One group of processes in a sample.
struct Group {
    std::string name;
    double cpu = 0;  // percent
    std::int64_t mem = 0;
};
// "top_cpu": groups using at least 0.1 %, busiest first; "top_mem": the largest first. Five each.
nlohmann::json topCPU(std::vector<Group> groups);
nlohmann::json topMemory(std::vector<Group> groups);

}  // namespace corvane::StatsRules
