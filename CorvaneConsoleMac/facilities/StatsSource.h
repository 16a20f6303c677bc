#pragma once
// Where the statistics sampler reads the machine's figures. `SystemStats` reads this computer's
// own (/proc, /sys and the file systems' sizes, under a root folder that tests point at a fixture);
// tests may also give counters of their own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/facilities/StatsRules.h"

namespace corvane {

class StatsSource {
public:
    struct Memory {
        std::int64_t used = 0;
        std::int64_t total = 0;
    };
    struct Space {
        std::int64_t used = 0;
        std::int64_t total = 0;
    };
    // Bytes read and written, or received and sent, since the system started.
    struct Counters {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
    };
    struct Battery {
        std::int64_t level = 0;  // percent
        bool charging = false;
        bool plugged = false;
    };
    struct Process {
        std::int32_t pid = 0;
        std::uint64_t started = 0;         // when it started, in the system's units: a pid reused by a later process differs here
        std::uint64_t cpuNanoseconds = 0;  // user and system time since it started
        // Bytes in physical memory that are its own, and apart those it may share with other
        // processes, which count once for all the processes of its group.
        std::int64_t memory = 0;
        std::int64_t shared = 0;
    };
    // One temperature sensor: the chip it measures and its reading in °C.
    struct Sensor {
        std::string chip;  // the hardware monitor's or thermal zone's name
        double celsius = 0;
    };

    virtual ~StatsSource() = default;

    // A monotonic time in nanoseconds.
    virtual std::uint64_t now() = 0;
    virtual std::int64_t cores() = 0;
    virtual std::optional<StatsRules::Ticks> cpuTicks() = 0;
    virtual Memory memory() = 0;
    virtual std::optional<std::int64_t> swapUsed() = 0;
    virtual Space startUpVolume() = 0;
    virtual std::optional<Counters> diskBytes() = 0;
    virtual std::vector<StatsRules::Volume> volumes() = 0;
    virtual std::optional<Counters> networkBytes() = 0;
    virtual std::optional<double> gpuUse() = 0;
    virtual std::optional<Battery> battery() = 0;
    virtual std::int64_t uptime() = 0;
    virtual std::optional<std::array<double, 3>> load() = 0;
    // Every process but the kernel's own threads, in ascending pid order, into `into` (emptied
    // first; its room is reused).
    virtual void processes(std::vector<Process>& into) = 0;
    virtual std::optional<std::string> executablePath(std::int32_t pid) = 0;
    virtual std::optional<std::string> shortName(std::int32_t pid) = 0;
    // The machine's own temperature sensors; none when it has none to read.
    virtual std::optional<std::vector<Sensor>> sensors() = 0;
    // Where `sensors` reads, for the log.
    virtual std::string sensorsPlace() const = 0;
};

// The most files the process table keeps open between samples (a quarter of the program's
// descriptor limit when that is lower); processes beyond it are read by opening their files
// each time.
inline constexpr std::size_t defaultKeptProcessFiles = 3072;

// This computer's figures under `root` ("/" for the machine itself), timed by `now` (monotonic
// nanoseconds; the steady clock when none), keeping at most `keptProcessFiles` files of the
// process table open.
std::unique_ptr<StatsSource> systemStats(std::string root = "/", std::function<std::uint64_t()> now = {},
                                         std::size_t keptProcessFiles = defaultKeptProcessFiles);

}  // namespace corvane
