// A TV step pressed from a phone: the phone's run leaves a one-second button timer, the server's
// clock passes that second, and the program sends the step to a fake LG TV over its pinned TLS
// WebSocket, reads the TV's answer and sends the next step. Timed from the phone's message to
// the TV receiving that next step, so it holds the whole way there and the TV's answer back.
// Each press opens and registers a session anew, since a timer's run closes its TV at the end.
// Beside it, the least work that path must do on the wire: a bare TLS WebSocket client sending
// a message to an echo and reading it back, twice.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "CorvaneConsoleMac/tv/TVControl.h"
#include "bench/Ratio.h"
#include "bench/Run.h"
#include "tests/support/FakeLGTV.h"
#include "tests/support/ServerHarness.h"

using namespace corvane;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr int kPresses = 200;
double pressMicros = 0, echoMicros = 0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void PhoneToTVAndBack(benchmark::State& state) {
    test::FakeLGTV::Options options;
    const int pid = ::getpid();
    options.address = "127." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1) + ".250";
    options.port = 3001;
    test::FakeLGTV tv(options);
    test::ServerHarness mac;
    mac.areas().tvs->allowLoopback(true);
    auto phone = mac.pairedPhone("Bench");
    json add = {{"t", "tv.add"}, {"id", 1}, {"brand", "lg"}, {"address", tv.address()}, {"cert", tv.cert()}};
    if (phone->ask(add, std::chrono::seconds(20)) != json({{"t", "ok"}, {"id", 1}})) throw std::runtime_error("no TV");
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kPresses; ++i) {
            const auto before = tv.state().requests.size();
            json run = {{"t", "run"}, {"id", 2}, {"timer_key", "b"}, {"delay_ms", 0},
                        {"steps", {{{"timer", 1}},
                                   {{"tv", "volume"}, {"tv_cert", tv.cert()}, {"level", i % 100}},
                                   {{"tv", "mute"}, {"tv_cert", tv.cert()}, {"on", i % 2 == 0}}}}};
            const auto t0 = std::chrono::steady_clock::now();
            phone->send(run);
            phone->waitFor("ok");
            mac.onQueue([] {});  // the timer is armed just after the reply leaves
            mac.advance(1, 1);
            // The mute goes out only once the TV's answer to the volume is back.
            if (!tv.waitFor([&](const auto& s) {
                    return s.requests.size() >= before + 2 && s.requests.back().value("uri", "") == "ssap://audio/setMute";
                }))
                throw std::runtime_error("the TV never got press " + std::to_string(i));
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            // The run ends (and lets go of the TV) before the next press.
            while (mac.countLog("timer went off: ran 2 step(s)") < static_cast<std::size_t>(i + 1))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    pressMicros = median(times);
    state.counters["p50_us"] = pressMicros;
}
BENCHMARK(PhoneToTVAndBack)->Iterations(1)->Unit(benchmark::kMillisecond);

void BareTLSWebSocketEcho(benchmark::State& state) {
    auto cert = test::TestCertificate::make();
    asio::io_context serverIO;
    tcp::acceptor acceptor(serverIO, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(cert.certPEM));
        context.use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem);
        tcp::socket socket = acceptor.accept();
        beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), context);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            ws.text(true);
            ws.write(buffer.data(), ec);
            if (ec) break;
        }
    });
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, context);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    const std::string request = R"({"type":"request","id":"1","uri":"ssap://audio/setVolume","payload":{"volume":5}})";
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kPresses; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ws.write(asio::buffer(request));
            beast::flat_buffer buffer;
            ws.read(buffer);
            ws.write(asio::buffer(request));
            beast::flat_buffer second;
            ws.read(second);
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    echoMicros = median(times);
    state.counters["p50_us"] = echoMicros;
    beast::error_code ignored;
    ws.close(beast::websocket::close_code::normal, ignored);
    server.join();
}
BENCHMARK(BareTLSWebSocketEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    if (pressMicros > 0 && echoMicros > 0)
        bench::printRatio("tv_press/phone_to_tv_and_back", pressMicros / echoMicros, bench::Better::lower,
                          "median phone run to the TV and its answer back over a bare TLS WebSocket echo");
    return 0;
}
