#pragma once
// The "stats" push: processor, memory, swap, disks and their throughput, the mounted drives,
// network throughput, graphics processor, temperatures, battery, uptime, load and the busiest
// apps. Rates are measured between two consecutive samples, so the first sample after making or
// `reset()` has none.
//
// Not thread-safe: used only on the statistics queue, once a second while a phone subscribes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneConsoleMac/facilities/StatsSource.h"
#include "CorvaneConsoleMac/facilities/TemperatureSensors.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"

namespace corvane {

class StatsSampler {
public:
    // The drive list is read again at most this often (nanoseconds).
    static constexpr std::uint64_t drivesEvery = 59'500'000'000ULL;

    explicit StatsSampler(std::unique_ptr<StatsSource> source = systemStats(), LogFunction log = {});

    // The complete "stats" message.
    Message sample();
    // The next sample is a first sample again and reads the drives; names and drives stay.
    void reset();

private:
    struct Pair {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
    };
    void rates(const std::optional<StatsSource::Counters>& now, std::optional<Pair>& last, bool first, double elapsed,
               Message& msg, const char* firstKey, const char* secondKey);
    void processes(std::optional<double> seconds, Message& msg);
    std::string groupOf(std::int32_t pid);

    std::unique_ptr<StatsSource> source_;
    std::optional<StatsRules::Ticks> lastCPU_;
    std::optional<Pair> lastNet_;
    std::optional<Pair> lastDisk_;
    std::map<std::int32_t, std::uint64_t> lastProcTimes_;
    std::optional<std::uint64_t> lastAt_;
    Message driveList_ = Message::array();
    std::optional<std::uint64_t> drivesAt_;
    TemperatureSensors sensors_;
    std::map<std::int32_t, std::string> names_;
};

}  // namespace corvane
