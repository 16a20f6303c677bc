#pragma once
// The start every benchmark program shares: libsodium up, Google Benchmark's options read, every
// chosen benchmark run. False when the program should stop with a failure.
#include <benchmark/benchmark.h>
#include <sodium.h>

namespace corvane::bench {

inline bool runBenchmarks(int& argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
    if (sodium_init() < 0) return false;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    if (reporter)
        benchmark::RunSpecifiedBenchmarks(reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

}  // namespace corvane::bench
