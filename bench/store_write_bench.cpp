// How long a change of the store holds the server queue, against the time one atomic write of the
// same store takes on the same disk (a complete file beside it, synced and renamed into place):
// a change that waits for its own write costs about one write, one that hands it to a writer of
// its own costs almost nothing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Platform/Foundation/Files.h"
#include "bench/BenchServer.h"
#include "bench/Ratio.h"
#include "bench/Run.h"

using namespace corvane;

namespace {

constexpr int kChanges = 200;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double writeMicros = -1, changeMicros = -1;

void StoreChanges(benchmark::State& state) {
    std::vector<test::PhoneIdentity> phones;
    for (int i = 0; i < 5; ++i) phones.push_back(test::PhoneIdentity::generate());
    bench::ServerRig rig(phones);
    Store& store = *rig.store;
    const std::string pid = phones[0].pid();
    for (auto _ : state) {
        std::vector<double> writes, changes;
        const std::string copy = store.dir() + "/bench-copy.json";
        for (int i = 0; i < kChanges; ++i) {
            const std::string bytes = encodeStoreFile(store.data());
            const auto t0 = std::chrono::steady_clock::now();
            if (platform::writeFileAtomically(copy, bytes, 0600)) state.SkipWithError("the write failed");
            writes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        for (int i = 0; i < kChanges; ++i) {
            changes.push_back(rig.server->queue().sync([&] {
                const auto t0 = std::chrono::steady_clock::now();
                store.setPhoneName(pid, "Bench phone " + std::to_string(i));
                return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            }));
            // Room for a write handed elsewhere to finish, so every change finds the disk idle.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        writeMicros = median(writes);
        changeMicros = median(changes);
    }
    state.counters["write_us"] = writeMicros;
    state.counters["change_us"] = changeMicros;
}
BENCHMARK(StoreChanges)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    if (writeMicros <= 0) return 0;
    std::printf("\nmedian: a change holds the server queue %.1f us; one atomic write of the store takes %.1f us\n",
                changeMicros, writeMicros);
    bench::printRatio("store/change_on_server_queue", changeMicros / writeMicros, bench::Better::lower,
                      "time a store change holds the server queue / one atomic write of the store");
    return 0;
}
