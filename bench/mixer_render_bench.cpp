// What one audio I/O cycle of an app's tap costs: 512 frames of stereo at 48 kHz, played at a
// level above 100 so the limiter is on, with loud music (a sine peaking past full scale once the
// gain is applied) and a gain that changes every cycle so the ramp runs too. The line at the end
// sets the cost against the 10.67 ms the buffer lasts: the audio thread has to finish well within
// it, next to every other app's sound.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "CorvaneCore/facilities/AppMixer.h"
#include "bench/Ratio.h"

using namespace corvane;

namespace {

constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kChannels = 2;
constexpr double kSampleRate = 48000;
constexpr double kBufferNanos = kFrames / kSampleRate * 1e9;

void TapCycle(benchmark::State& state) {
    std::vector<float> captured(kFrames * kChannels), played(kFrames * kChannels);
    for (std::uint32_t f = 0; f < kFrames; ++f)
        for (std::uint32_t c = 0; c < kChannels; ++c)
            captured[f * kChannels + c] = 0.6f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * f / kSampleRate + c));
    AudioBufferListStorage in(1), out(1);
    in[0] = {kChannels, static_cast<std::uint32_t>(captured.size() * sizeof(float)), captured.data()};
    out[0] = {kChannels, static_cast<std::uint32_t>(played.size() * sizeof(float)), played.data()};

    AppMixer::Gains gains;
    const float levels[] = {AppMixer::gain({150, false}), AppMixer::gain({200, false})};
    std::size_t turn = 0;
    for (auto _ : state) {
        gains.target.store(levels[turn++ & 1], std::memory_order_relaxed);
        AppMixer::cycle(in.list(), out.list(), gains);
        benchmark::DoNotOptimize(played.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(TapCycle);

// Keeps the time of the one run so its share of the buffer can be printed at the end.
class CycleReporter : public benchmark::ConsoleReporter {
public:
    double nanos = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nanos = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CycleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.nanos > 0) {
        std::printf("\ntap I/O cycle, 512 frames stereo at 48 kHz: %.0f ns of the buffer's %.0f ns = %.3f %% (must stay under 1 %%)\n",
                    reporter.nanos, kBufferNanos, 100 * reporter.nanos / kBufferNanos);
        bench::printRatio("mixer/render_512_frames", reporter.nanos / kBufferNanos, bench::Better::lower,
                          "one render of 512 stereo frames / the 10.67 ms the buffer lasts; must stay under 0.01");
    }
    return 0;
}
