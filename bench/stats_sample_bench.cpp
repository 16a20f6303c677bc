// What the statistics push costs this machine each second: one sample with the process table,
// read from /proc and /sys as the program reads them, set against its 1 s period (the goal is
// under 0.05 %, 0.5 ms) and against the least the sample must do, reading the same files raw
// (/proc/stat, /proc/meminfo and every process's stat) without making anything of them.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "CorvaneConsoleMac/facilities/StatsSampler.h"
#include "bench/Ratio.h"
#include "bench/Run.h"

using namespace corvane;

namespace {

double sampleNanos = 0;
double rawNanos = 0;

void StatsSample(benchmark::State& state) {
    StatsSampler sampler;
    sampler.sample();
    for (auto _ : state) {
        auto msg = sampler.sample();
        benchmark::DoNotOptimize(msg);
    }
}
BENCHMARK(StatsSample)->Unit(benchmark::kMicrosecond);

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

class SampleReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double nanos = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.benchmark_name() == "StatsSample") sampleNanos = nanos;
            if (run.benchmark_name() == "ReadProcRaw") rawNanos = nanos;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    SampleReporter reporter;
    if (!bench::runBenchmarks(argc, argv, &reporter)) return 1;
    if (sampleNanos <= 0 || rawNanos <= 0) return 0;
    std::printf("\none statistics sample: %.0f us of its 1 s period (%.3f %%); reading its files raw: %.0f us\n",
                sampleNanos / 1e3, sampleNanos / 1e7, rawNanos / 1e3);
    bench::printRatio("stats/sample_percent_of_period", sampleNanos / 1e7, bench::Better::lower,
                      "one sample with the process table / its 1 s period, in percent; goal under 0.05");
    bench::printRatio("stats/sample_over_raw_reads", sampleNanos / rawNanos, bench::Better::lower,
                      "one sample / reading /proc/stat, /proc/meminfo and every process's stat raw");
    return 0;
}
