#pragma once
// The "stats" push: processor, memory, swap, disks and their throughput, the mounted drives,
// network throughput, graphics processor, temperatures, battery, uptime, load and the busiest
// apps. Rates are measured between two consecutive samples, so the first sample after making or
// `reset()` has none.
//
// Not thread-safe: used only on the statistics queue, once a second while a phone subscribes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
    std::uint32_t groupId(const std::string& name);
    void forgetUnusedGroups();

    std::unique_ptr<StatsSource> source_;
    std::optional<StatsRules::Ticks> lastCPU_;
    std::optional<Pair> lastNet_;
    std::optional<Pair> lastDisk_;
    std::optional<std::uint64_t> lastAt_;
    Message driveList_ = Message::array();
    std::optional<std::uint64_t> drivesAt_;
    TemperatureSensors sensors_;

    // What the sampler knows of each process: its time at the sample it was last seen in and the
    // group it counts for (its name, looked up once while the process lives).
    struct Known {
        std::uint64_t started = 0;
        std::uint64_t time = 0;
        std::uint32_t group = 0;
        std::uint64_t seen = 0;  // the sample it was last listed in
    };
    // One group's figures in the sample being made.
    struct Sum {
        double cpu = 0;
        std::int64_t mem = 0;
        // The most pages one of its processes may share with others: the processes of one app
        // share mostly the same pages, so these count once, not once per process.
        std::int64_t shared = 0;
        std::uint64_t seen = 0;

        std::int64_t memory() const { return mem + shared; }
    };
    std::uint64_t round_ = 1;
    std::unordered_map<std::int32_t, Known> known_;
    std::vector<std::string> groupNames_;
    std::unordered_map<std::string, std::uint32_t> groupIds_;
    std::vector<Sum> sums_;
    std::vector<std::uint32_t> order_;  // the groups of this sample, in the order first met
    std::vector<StatsSource::Process> table_;
};

}  // namespace corvane
