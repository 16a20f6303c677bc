// Cost of one now-playing reading and push, from the helper's line arriving to the phone's
// message encoded: cutting the line from the output, making the reading, deciding the push and
// building and encoding the "now_playing" message. The baseline is parsing the same line alone,
// the least any reader of the helper must do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CorvaneCore/facilities/HelperOutput.h"
#include "CorvaneCore/facilities/NowPlaying.h"
#include "CorvaneCore/link/Messages.h"
#include "bench/Ratio.h"
#include "bench/Run.h"

using namespace corvane;

namespace {

const std::string& helperLine() {
    static const std::string line =
        "{\"pid\":4242,\"playing\":true,\"title\":\"Northern Lights (Extended Mix)\",\"artist\":\"The Simulated "
        "Band\",\"album\":\"Corvane Sessions, Volume Two\",\"duration\":245.123,\"position\":91.87245537948608,"
        "\"rate\":1}\n";
    return line;
}

std::span<const std::uint8_t> bytesOfLine() {
    const auto& line = helperLine();
    return {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()};
}

void ReadingAndPush(benchmark::State& state) {
    HelperOutput output;
    NowPlayingTracker tracker;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto objects = output.received(bytesOfLine());
        auto info = readingOfHelperLine(objects.front(), 0.25);
        info->app = "Music";
        // Every reading here is pushed whole: the dearest case of a poll.
        tracker.reset();
        auto msg = tracker.next(*info, start);
        auto encoded = Messages::encode(*msg);
        benchmark::DoNotOptimize(encoded.data());
    }
}
BENCHMARK(ReadingAndPush);

void ParseLineAlone(benchmark::State& state) {
    const auto& line = helperLine();
    for (auto _ : state) {
        auto value = Message::parse(std::string_view(line).substr(0, line.size() - 1));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(ParseLineAlone);

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
    RecordingReporter reporter;
    if (!bench::runBenchmarks(argc, argv, &reporter)) return 1;
    auto ours = reporter.nsPerIteration.find("ReadingAndPush");
    auto bare = reporter.nsPerIteration.find("ParseLineAlone");
    if (ours == reporter.nsPerIteration.end() || bare == reporter.nsPerIteration.end()) return 0;
    bench::printRatio("now_playing/reading_and_push", ours->second / bare->second, bench::Better::lower,
                      "helper line to encoded phone message / parsing the line alone");
    return 0;
}
