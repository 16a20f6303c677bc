// What one "ping" costs the server queue, in its own thread's CPU time, for 1, 10 and 100 phone
// sessions over loopback TCP, beside a bare encrypted echo of the same frames on one queue: the
// same TCP link, framing and Noise transport, but no connection state gate, decoding, dispatch or
// encoding, so the echo is the least the path must do and its cost bounds the path's from below.
// (Messages per second are shown too, but they are mostly the in-process phones' speed.) Every
// session runs on its own thread and keeps one message in flight; the run of each case is bounded
// by a message count and by time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "CorvaneConsoleMac/link/TCPLink.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/Spec.h"
#include "bench/BenchServer.h"
#include "bench/Ratio.h"
#include "bench/Run.h"
#include "tests/support/PhoneClient.h"

using namespace corvane;
using bench::ServerRig;
using test::PhoneClient;
using test::PhoneIdentity;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMessagesPerCase = 30000;
constexpr auto kTimeLimit = std::chrono::seconds(5);

// The thread running `queue`, and the CPU time a thread has had so far (the scheduler's count,
// in nanoseconds).
pid_t threadOf(DispatchQueue& queue) {
    return queue.sync([] { return static_cast<pid_t>(::syscall(SYS_gettid)); });
}

double cpuSecondsOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double nanos = 0;
    in >> nanos;
    return nanos / 1e9;
}

// ---- the bare echo ---------------------------------------------------------------------------

class EchoServer {
public:
    EchoServer() : acceptor_(queue_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        queue_.async([this] { acceptNext(); });
    }
    ~EchoServer() {
        queue_.sync([this] {
            acceptor_.close();
            for (auto& s : sessions_) s->link->close();
            sessions_.clear();
        });
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const X25519PrivateKey& key() const { return key_; }
    DispatchQueue& queue() { return queue_; }

private:
    struct Session {
        std::shared_ptr<TCPLink> link;
        FrameReader reader;
        std::optional<NoiseIKResponder> responder;
        std::optional<NoiseTransport> transport;
    };

    void acceptNext() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            // As the program's listener does: small frames leave at once.
            socket.set_option(tcp::no_delay(true), ec);
            auto s = std::make_shared<Session>();
            s->link = TCPLink::make(std::move(socket), queue_);
            s->responder.emplace(key_, Spec::prologue("tcp"), X25519PrivateKey::generate());
            sessions_.push_back(s);
            Session* raw = s.get();
            s->link->start([raw](Bytes chunk) { received(*raw, chunk); }, [] {});
            acceptNext();
        });
    }

    static void received(Session& s, const Bytes& chunk) {
        s.reader.append(chunk);
        while (auto payload = s.reader.next()) {
            if (!s.transport) {
                s.responder->readMessage1(*payload);
                auto m2 = s.responder->writeMessage2();
                s.transport.emplace(std::move(m2.transport));
                s.link->write(Framing::frame(m2.message));
                continue;
            }
            Bytes plain = s.transport->decrypt(*payload);
            s.link->write(Framing::frame(s.transport->encrypt(plain)));
        }
    }

    DispatchQueue queue_{"bench.echo"};
    tcp::acceptor acceptor_;
    X25519PrivateKey key_ = X25519PrivateKey::generate();
    std::vector<std::shared_ptr<Session>> sessions_;
};

// ---- the measurement ---------------------------------------------------------------------------

struct Result {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
    double cpuPerMessage = 0;  // the serving queue's thread, seconds
};

// Each session sends a message, waits for the answer, and so on, until the shared count is used up.
Result measure(std::vector<std::unique_ptr<PhoneClient>>& clients, pid_t serving) {
    const double cpu0 = cpuSecondsOf(serving);
    std::atomic<std::int64_t> left{static_cast<std::int64_t>(kMessagesPerCase)};
    std::vector<std::vector<double>> rtts(clients.size());
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kTimeLimit;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        threads.emplace_back([&, i] {
            auto& c = *clients[i];
            std::int64_t id = 1;
            while (left.fetch_sub(1) > 0 && std::chrono::steady_clock::now() < deadline) {
                auto t0 = std::chrono::steady_clock::now();
                c.send({{"t", "ping"}, {"id", id}, {"ts", id}});
                auto m = c.receive();
                if (!m) throw std::runtime_error("no answer");
                rtts[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                ++id;
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& r : rtts) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    Result out;
    if (all.empty()) return out;
    out.cpuPerMessage = (cpuSecondsOf(serving) - cpu0) / static_cast<double>(all.size());
    out.perSecond = static_cast<double>(all.size()) / seconds;
    out.p50us = all[all.size() / 2];
    out.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return out;
}

std::map<std::string, Result> results;

void report(benchmark::State& state, const std::string& name, const Result& r) {
    results[name] = r;
    state.counters["msgs/s"] = r.perSecond;
    state.counters["p50_us"] = r.p50us;
    state.counters["p99_us"] = r.p99us;
    state.counters["cpu_us_per_msg"] = r.cpuPerMessage * 1e6;
}

void DispatchPing(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<PhoneIdentity> phones;
    for (std::size_t i = 0; i < n; ++i) phones.push_back(PhoneIdentity::generate());
    ServerRig rig(phones);
    std::vector<std::unique_ptr<PhoneClient>> clients;
    for (const auto& p : phones) {
        clients.push_back(std::make_unique<PhoneClient>("127.0.0.1", rig.port(), p));
        clients.back()->connectSession(rig.store->identityPublicKey());
    }
    Result r;
    const pid_t serving = threadOf(rig.server->queue());
    for (auto _ : state) r = measure(clients, serving);
    report(state, "dispatch/" + std::to_string(n), r);
    for (auto& c : clients) c->close();
}
BENCHMARK(DispatchPing)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BareEncryptedEcho(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    EchoServer echo;
    std::vector<std::unique_ptr<PhoneClient>> clients;
    for (std::size_t i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<PhoneClient>("127.0.0.1", echo.port()));
        clients.back()->handshake(echo.key().publicKey());
    }
    Result r;
    const pid_t serving = threadOf(echo.queue());
    for (auto _ : state) r = measure(clients, serving);
    report(state, "echo/" + std::to_string(n), r);
    for (auto& c : clients) c->close();
}
BENCHMARK(BareEncryptedEcho)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;

    std::printf("\n%-9s %14s %14s %7s %10s %10s %10s %10s %12s %12s\n", "sessions", "dispatch/s", "echo/s", "ratio",
                "p50 disp", "p99 disp", "p50 echo", "p99 echo", "cpu/msg disp", "cpu/msg echo");
    std::vector<std::pair<int, double>> ratios;
    for (int n : {1, 10, 100}) {
        auto d = results.find("dispatch/" + std::to_string(n));
        auto e = results.find("echo/" + std::to_string(n));
        if (d == results.end() || e == results.end() || e->second.perSecond == 0) continue;
        std::printf("%-9d %14.0f %14.0f %7.2f %8.0fus %8.0fus %8.0fus %8.0fus %10.1fus %10.1fus\n", n,
                    d->second.perSecond, e->second.perSecond, d->second.perSecond / e->second.perSecond, d->second.p50us,
                    d->second.p99us, e->second.p50us, e->second.p99us, d->second.cpuPerMessage * 1e6,
                    e->second.cpuPerMessage * 1e6);
        if (e->second.cpuPerMessage > 0) ratios.emplace_back(n, d->second.cpuPerMessage / e->second.cpuPerMessage);
    }
    for (const auto& [n, ratio] : ratios)
        bench::printRatio("dispatch/cpu_per_ping_" + std::to_string(n) + "_sessions", ratio, bench::Better::lower,
                          "the server queue's CPU per dispatched ping / the echo queue's per bare encrypted echo");
    return 0;
}
