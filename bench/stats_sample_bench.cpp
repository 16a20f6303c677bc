// What the statistics push costs this machine each second: one sample with the process table,
// read from /proc and /sys as the program reads them, set against its 1 s period (the goal is
// under 0.05 %, 0.5 ms) and against reading the same files raw (/proc/stat, /proc/meminfo and
// every process's stat, each opened, read and closed) without making anything of them.
//
// Samples are taken a second apart, as the program takes them, so that the processes that ran in
// between are as many as they are for the program; back to back (a few milliseconds apart) few
// have run. What each figure costs on its own is measured too, back to back and a second apart,
// and the least any sample of the process table must do each second: one read for each process.
// The ratios count processor time, what a sample takes from the machine whatever else it runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "CorvaneConsoleMac/facilities/StatsSampler.h"
#include "bench/Ratio.h"
#include "bench/Run.h"

using namespace corvane;

namespace {

double sampleNanos = 0;
double rawNanos = 0;
double floorNanos = 0;

void StatsSampleEachSecond(benchmark::State& state) {
    StatsSampler sampler;
    sampler.sample();
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        auto msg = sampler.sample();
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(StatsSampleEachSecond)->Unit(benchmark::kMicrosecond)->Iterations(15);

void StatsSampleBackToBack(benchmark::State& state) {
    StatsSampler sampler;
    sampler.sample();
    for (auto _ : state) {
        auto msg = sampler.sample();
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(StatsSampleBackToBack)->Unit(benchmark::kMicrosecond);

// One figure of the sample, read back to back from this machine.
template <class Read>
void StatsFigure(benchmark::State& state, Read read) {
    auto source = systemStats();
    source->now();
    read(*source);
    for (auto _ : state) {
        source->now();
        read(*source);
    }
}
std::vector<StatsSource::Process> benchTable;
BENCHMARK_CAPTURE(StatsFigure, cpu_ticks_and_cores, [](StatsSource& s) {
    benchmark::DoNotOptimize(s.cores());
    benchmark::DoNotOptimize(s.cpuTicks());
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, memory_and_swap, [](StatsSource& s) {
    benchmark::DoNotOptimize(s.memory());
    benchmark::DoNotOptimize(s.swapUsed());
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, start_up_volume, [](StatsSource& s) { benchmark::DoNotOptimize(s.startUpVolume()); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, disk_bytes, [](StatsSource& s) { benchmark::DoNotOptimize(s.diskBytes()); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, drives_each_minute, [](StatsSource& s) { benchmark::DoNotOptimize(s.volumes()); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, network_bytes, [](StatsSource& s) { benchmark::DoNotOptimize(s.networkBytes()); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, gpu_battery_sensors, [](StatsSource& s) {
    benchmark::DoNotOptimize(s.gpuUse());
    benchmark::DoNotOptimize(s.battery());
    benchmark::DoNotOptimize(s.sensors());
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, uptime_and_load, [](StatsSource& s) {
    benchmark::DoNotOptimize(s.uptime());
    benchmark::DoNotOptimize(s.load());
})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StatsFigure, process_table, [](StatsSource& s) {
    s.processes(benchTable);
    benchmark::DoNotOptimize(benchTable.data());
})->Unit(benchmark::kMicrosecond);

// Each figure of a sample on its own, read a second after the last as the sample reads it: where
// a sample's time goes (microseconds of processor time, one counter per figure).
void StatsFiguresEachSecond(benchmark::State& state) {
    auto s = systemStats();
    std::vector<StatsSource::Process> table;
    s->now();
    s->cpuTicks();
    s->processes(table);
    constexpr std::size_t count = 10;
    const char* names[count] = {"cpu", "memory", "startup_volume", "disk", "network", "gpu_battery_sensors",
                                "uptime", "load", "processes", "listed"};
    double micros[count] = {};
    auto cpuNow = [] {
        struct timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        s->now();
        double at = cpuNow();
        auto lap = [&](std::size_t i) {
            const double now = cpuNow();
            micros[i] += now - at;
            at = now;
        };
        benchmark::DoNotOptimize(s->cores());
        benchmark::DoNotOptimize(s->cpuTicks());
        lap(0);
        benchmark::DoNotOptimize(s->memory());
        benchmark::DoNotOptimize(s->swapUsed());
        lap(1);
        benchmark::DoNotOptimize(s->startUpVolume());
        lap(2);
        benchmark::DoNotOptimize(s->diskBytes());
        lap(3);
        benchmark::DoNotOptimize(s->networkBytes());
        lap(4);
        benchmark::DoNotOptimize(s->gpuUse());
        benchmark::DoNotOptimize(s->battery());
        benchmark::DoNotOptimize(s->sensors());
        lap(5);
        benchmark::DoNotOptimize(s->uptime());
        lap(6);
        benchmark::DoNotOptimize(s->load());
        lap(7);
        s->processes(table);
        lap(8);
    }
    const double samples = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i + 1 < count; ++i) state.counters[names[i]] = micros[i] / samples;
    state.counters[names[count - 1]] = static_cast<double>(table.size());
}
BENCHMARK(StatsFiguresEachSecond)->Unit(benchmark::kMicrosecond)->Iterations(15);

void ReadProcRaw(benchmark::State& state) {
    char buffer[4096];
    auto readAll = [&](int dir, const char* path) {
        int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    };
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        readAll(proc, "stat");
        readAll(proc, "meminfo");
        DIR* dir = ::fdopendir(::dup(proc));
        ::rewinddir(dir);
        char path[300];
        while (auto* e = ::readdir(dir)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            std::snprintf(path, sizeof path, "%s/stat", e->d_name);
            readAll(proc, path);
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(buffer);
    }
    ::close(proc);
}
BENCHMARK(ReadProcRaw)->Unit(benchmark::kMicrosecond);

// The least a second's sample of the process table must do: one read of one small kept file
// (schedstat) of each process that is not the kernel's own, a second after the last.
void ReadOnePerProcessEachSecond(benchmark::State& state) {
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> files;
    char buffer[1024];
    DIR* dir = ::fdopendir(::dup(proc));
    char path[300];
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "%s/stat", e->d_name);
        int stat = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
        if (stat < 0) continue;
        const auto n = ::read(stat, buffer, sizeof buffer - 1);
        ::close(stat);
        if (n <= 0) continue;
        const std::string_view line(buffer, static_cast<std::size_t>(n));
        const auto close = line.rfind(')');
        unsigned long flags = 0;
        if (close == std::string_view::npos ||
            std::sscanf(buffer + close + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1 || (flags & 0x00200000))
            continue;
        std::snprintf(path, sizeof path, "%s/schedstat", e->d_name);
        int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) files.push_back(fd);
    }
    ::closedir(dir);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        for (int fd : files) benchmark::DoNotOptimize(::pread(fd, buffer, sizeof buffer, 0));
    }
    state.counters["processes"] = static_cast<double>(files.size());
    for (int fd : files) ::close(fd);
    ::close(proc);
}
BENCHMARK(ReadOnePerProcessEachSecond)->Unit(benchmark::kMicrosecond)->Iterations(15);

class SampleReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            // Processor time: what a sample costs the machine, whatever else the machine is running.
            const double nanos = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.benchmark_name().starts_with("StatsSampleEachSecond")) sampleNanos = nanos;
            if (run.benchmark_name() == "ReadProcRaw") rawNanos = nanos;
            if (run.benchmark_name().starts_with("ReadOnePerProcessEachSecond")) floorNanos = nanos;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    SampleReporter reporter;
    if (!bench::runBenchmarks(argc, argv, &reporter)) return 1;
    if (sampleNanos <= 0 || rawNanos <= 0) return 0;
    std::printf("\none statistics sample, a second after the last: %.0f us of its 1 s period (%.3f %%); reading its "
                "files raw: %.0f us\n",
                sampleNanos / 1e3, sampleNanos / 1e7, rawNanos / 1e3);
    bench::printRatio("stats/sample_percent_of_period", sampleNanos / 1e7, bench::Better::lower,
                      "one sample with the process table / its 1 s period, in percent; goal under 0.05");
    bench::printRatio("stats/sample_over_raw_reads", sampleNanos / rawNanos, bench::Better::lower,
                      "one sample / reading /proc/stat, /proc/meminfo and every process's stat raw");
    if (floorNanos > 0)
        bench::printRatio("stats/sample_over_one_read_per_process", sampleNanos / floorNanos, bench::Better::lower,
                          "one sample / one read of one kept file of every process not the kernel's, each a second "
                          "after the last");
    return 0;
}
