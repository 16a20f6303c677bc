// What one "screens" message costs on the simulated Mac (the built-in panel and a DDC/CI monitor
// read less than 10 s ago, Night Shift with its night settings, whose file is read again only
// when it changed), set against the least the push must do with it every 2 s: serialise it with
// sorted keys to compare with the last one sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "CorvaneConsoleMac/facilities/Screens.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "bench/Ratio.h"
#include "bench/Run.h"
#include "tests/support/TestFiles.h"

using namespace corvane;

namespace {

double messageNanos = 0;
double encodeNanos = 0;

struct ScreensRig {
    test::TempFolder folder;
    std::shared_ptr<Screens> screens;
    ScreensRig() {
        platform::SimulatedMac::setUpDisplays();
        screens = std::make_shared<Screens>(Clock::system(), [](std::chrono::milliseconds) {},
                                            platform::UserDefaults(folder / "prefs.json"));
        screens->screensChanged();
        screens->queue().sync([&] { screens->message(); });
        // The first message stores the night settings; as in the running program, whose settings
        // change seldom, the file has been left alone for a while when the pushes measured come.
        std::this_thread::sleep_for(platform::UserDefaults::settledAfter + std::chrono::milliseconds(100));
    }
};

void ScreensMessage(benchmark::State& state) {
    ScreensRig rig;
    rig.screens->queue().sync([&] {
        for (auto _ : state) {
            auto msg = rig.screens->message();
            auto bytes = msg.dump();
            benchmark::DoNotOptimize(bytes);
        }
    });
}
BENCHMARK(ScreensMessage)->Unit(benchmark::kMicrosecond);

void ScreensEncodeOnly(benchmark::State& state) {
    ScreensRig rig;
    auto msg = rig.screens->queue().sync([&] { return rig.screens->message(); });
    for (auto _ : state) {
        auto bytes = msg.dump();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(ScreensEncodeOnly)->Unit(benchmark::kMicrosecond);

class MessageReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double nanos = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.benchmark_name() == "ScreensMessage") messageNanos = nanos;
            if (run.benchmark_name() == "ScreensEncodeOnly") encodeNanos = nanos;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    MessageReporter reporter;
    if (!bench::runBenchmarks(argc, argv, &reporter)) return 1;
    if (messageNanos <= 0 || encodeNanos <= 0) return 0;
    std::printf("\none screens message: %.1f us, %.4f %% of its 2 s period; serialising it alone: %.1f us\n",
                messageNanos / 1e3, messageNanos / 2e7, encodeNanos / 1e3);
    bench::printRatio("screens/message_over_encoding", messageNanos / encodeNanos, bench::Better::lower,
                      "building and serialising one screens message / serialising it alone");
    bench::printRatio("screens/message_percent_of_period", messageNanos / 2e7, bench::Better::lower,
                      "one screens message / its 2 s period, in percent");
    return 0;
}
