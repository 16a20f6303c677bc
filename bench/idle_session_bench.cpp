// What an idle phone session costs the server in memory: 100 paired phones open their sessions
// against the in-process server and then stay silent; the growth of the server process's resident
// memory (from /proc) per session, against the goal of 16 KiB. The phones live in a child process
// of their own, forked before the server starts, so their buffers do not count.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchServer.h"
#include "bench/Ratio.h"
#include "bench/Run.h"
#include "tests/support/PhoneClient.h"

using namespace corvane;
using test::PhoneClient;
using test::PhoneIdentity;

namespace {

constexpr std::size_t kWarmSessions = 10;
constexpr std::size_t kSessions = 100;
constexpr double kGoalKiB = 16;

std::vector<PhoneIdentity> phones;
int toPhones[2], fromPhones[2];
double kibPerSession = -1;

void put(int fd, const void* data, std::size_t size) {
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("pipe write failed");
}
void get(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0) throw std::runtime_error("pipe read failed");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}
char tell(char c) {
    put(fromPhones[1], &c, 1);
    return c;
}
char awaitPhones() {
    char c = 0;
    get(fromPhones[0], &c, 1);
    if (c == 'E') throw std::runtime_error("the phones failed");
    return c;
}

// The child: opens the warm-up sessions, waits for the go, opens the measured ones, waits to quit.
[[noreturn]] void runPhones() {
    try {
        std::uint16_t port = 0;
        Bytes computerKey(32);
        get(toPhones[0], &port, sizeof port);
        get(toPhones[0], computerKey.data(), computerKey.size());
        std::vector<std::unique_ptr<PhoneClient>> sessions;
        auto open = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                sessions.push_back(std::make_unique<PhoneClient>("127.0.0.1", port, phones[i]));
                sessions.back()->connectSession(computerKey);
            }
        };
        open(0, kWarmSessions);
        tell('W');
        char go = 0;
        get(toPhones[0], &go, 1);
        open(kWarmSessions, kWarmSessions + kSessions);
        tell('A');
        get(toPhones[0], &go, 1);
        sessions.clear();
        ::_exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "phones: %s\n", e.what());
        tell('E');
        ::_exit(1);
    }
}

// Resident memory of this process, in KiB.
double residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

void IdleSessions(benchmark::State& state) {
    bench::ServerRig rig(phones);
    const std::uint16_t port = rig.port();
    const Bytes key = rig.store->identityPublicKey();
    put(toPhones[1], &port, sizeof port);
    put(toPhones[1], key.data(), key.size());
    awaitPhones();
    for (auto _ : state) {
        const double before = residentKiB();
        put(toPhones[1], "g", 1);
        awaitPhones();
        // Every session is active; what the server still had to do for them is done.
        rig.server->queue().sync([] {});
        kibPerSession = (residentKiB() - before) / kSessions;
    }
    state.counters["KiB/session"] = kibPerSession;
    put(toPhones[1], "q", 1);
}
BENCHMARK(IdleSessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    for (std::size_t i = 0; i < kWarmSessions + kSessions; ++i) phones.push_back(PhoneIdentity::generate());
    if (::pipe(toPhones) != 0 || ::pipe(fromPhones) != 0) return 1;
    // Before any thread exists.
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) runPhones();

    if (!bench::runBenchmarks(argc, argv)) return 1;
    int status = 0;
    ::waitpid(child, &status, 0);

    std::printf("\nidle session: %.1f KiB of resident memory each (goal %.0f KiB)\n", kibPerSession, kGoalKiB);
    if (kibPerSession >= 0)
        bench::printRatio("sessions/idle_memory", kibPerSession / kGoalKiB, bench::Better::lower,
                          "KiB of resident memory per idle session / the goal of 16 KiB");
    return 0;
}
