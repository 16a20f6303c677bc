// One audio-meter push end to end: OBS's InputVolumeMeters event in over its WebSocket, the
// program's OBS link, the meter store, the 0.1 s meter push (its tick driven by the manual clock
// at once) and the encrypted "stream_meters" message out to a phone over loopback TCP; beside a
// bare WebSocket echo round trip of the same event over loopback, the least a message from OBS
// and one back can cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "CorvaneConsoleMac/streaming/StreamingArea.h"
#include "bench/Ratio.h"
#include "bench/Run.h"
#include "tests/support/FakeOBS.h"
#include "tests/support/FakeStreamingApps.h"
#include "tests/support/ServerHarness.h"

using namespace corvane;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

const Message kLevels = {
    {"inputs",
     {{{"inputName", "Desktop Audio"}, {"inputLevelsMul", {{0.25, 0.5, 0.5}, {0.25, 0.5, 0.5}}}},
      {{"inputName", "Mic/Aux"}, {"inputLevelsMul", {{0.1, 0.2, 0.2}, {0.1, 0.2, 0.2}}}}}}};

void MetersPushEndToEnd(benchmark::State& state) {
    test::TempFolder home;
    test::FakeOBS obs;
    auto apps = std::make_shared<test::FakeStreamingApps>();
    apps->set("obs", StreamingAppRun{});
    platform::FileKeychain keychain(home / "keychain");
    std::filesystem::create_directories(home / "obs-studio/plugin_config/obs-websocket");
    std::ofstream(home / "obs-studio/plugin_config/obs-websocket/config.json")
        << Message{{"server_enabled", true}, {"server_port", obs.port()}, {"auth_required", false}}.dump();
    StreamingEnvironment environment;
    environment.apps = apps;
    environment.obsFolder = home / "obs-studio";
    environment.passwords = std::make_shared<StreamPasswords>(home.path(), keychain);
    environment.streamlabsPort = 1;
    setStreamingEnvironment(environment);
    test::ServerHarness mac;
    setStreamingEnvironment(std::nullopt);
    auto phone = mac.pairedPhone();
    phone->send({{"t", "sub"}, {"topics", {"streaming", "stream_meters"}}});
    // Signed in, read, and subscribed to the levels.
    for (int i = 0; i < 400; ++i) {
        auto msg = phone->receive(std::chrono::milliseconds(10));
        if (msg && (*msg)["t"] == "streaming" && (*msg)["connected"] == true) break;
    }
    for (int i = 0; i < 5000 && (obs.identifies().empty() || obs.identifies().back()["eventSubscriptions"] != obsEventsWithMeters); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (obs.identifies().empty() || obs.identifies().back()["eventSubscriptions"] != obsEventsWithMeters) {
        state.SkipWithError("OBS was never asked for its levels");
        return;
    }

    // OBS answered the new subscription with Identified, and the state is read again: wait for
    // that read to end before the clock races ahead, or its requests would time out.
    for (int i = 0; i < 5000 && mac.countLog("connected to OBS") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 500; ++i) {
        auto msg = phone->receive(std::chrono::milliseconds(10));
        if (msg && (*msg)["t"] == "streaming" && (*msg)["sources"].size() == 2) break;
    }
    std::size_t pushes = 0;
    for (auto _ : state) {
        obs.event("InputVolumeMeters", kLevels, 65536);
        for (int tries = 0;; ++tries) {
            mac.advance(0.1, 0.1);
            auto msg = phone->receive(std::chrono::milliseconds(1));
            if (tries == 1000) {
                state.SkipWithError("no meters came");
                return;
            }
            if (msg && (*msg)["t"] == "stream_meters" && !(*msg)["meters"].empty()) break;
        }
        // Each push moves the manual clock a tick: the phone keeps its session alive as a phone does.
        if (++pushes % 100 == 0) phone->send({{"t", "ping"}, {"id", pushes}, {"ts", 0}});
    }
    state.counters["pushes/s"] = benchmark::Counter(static_cast<double>(pushes), benchmark::Counter::kIsRate);
}
BENCHMARK(MetersPushEndToEnd)->UseRealTime()->MinTime(2.0);

// A WebSocket server on loopback that sends back every message it gets.
class EchoSocket {
public:
    EchoSocket() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            tcp::socket socket(context_);
            acceptor_.accept(socket);
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            beast::flat_buffer buffer;
            beast::error_code ec;
            for (;;) {
                ws.read(buffer, ec);
                if (ec) return;
                ws.text(ws.got_text());
                ws.write(buffer.data(), ec);
                if (ec) return;
                buffer.consume(buffer.size());
            }
        });
    }
    ~EchoSocket() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

void BareWebSocketEcho(benchmark::State& state) {
    EchoSocket echo;
    asio::io_context context;
    websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), echo.port()));
    ws.handshake("127.0.0.1", "/");
    const std::string event =
        Message{{"op", 5}, {"d", {{"eventType", "InputVolumeMeters"}, {"eventIntent", 65536}, {"eventData", kLevels}}}}.dump();
    beast::flat_buffer buffer;
    for (auto _ : state) {
        ws.write(asio::buffer(event));
        ws.read(buffer);
        benchmark::DoNotOptimize(buffer.size());
        buffer.consume(buffer.size());
    }
    ws.close(websocket::close_code::normal);
}
BENCHMARK(BareWebSocketEcho)->UseRealTime()->MinTime(1.0);

class MetersReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanos;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nanos[run.benchmark_name()] = run.GetAdjustedRealTime() * scale(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double scale(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    MetersReporter reporter;
    if (!bench::runBenchmarks(argc, argv, &reporter)) return 1;
    auto ours = reporter.nanos.find("MetersPushEndToEnd/min_time:2.000/real_time");
    auto bare = reporter.nanos.find("BareWebSocketEcho/min_time:1.000/real_time");
    if (ours == reporter.nanos.end() || bare == reporter.nanos.end()) {
        for (const auto& [name, ns] : reporter.nanos) std::printf("measured %s\n", name.c_str());
        return 0;
    }
    std::printf("\nmeters push end to end %.0f ns, bare WebSocket echo %.0f ns\n", ours->second, bare->second);
    bench::printRatio("stream_meters/push_end_to_end", ours->second / bare->second, bench::Better::lower,
                      "OBS meter event in to phone message out / bare WebSocket echo round trip");
    return 0;
}
