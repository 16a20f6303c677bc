// Files between a phone and the Mac over loopback TCP with the phone client: 128 MiB up and
// 128 MiB down, each checked by its SHA-256, as rates against the goal of 150 MB/s. Then how a
// second phone fares while the first uploads at full speed: the 99th percentile of its ping round
// trips against the same pings with nothing else going on.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "CorvaneConsoleMac/requests/ContentDigest.h"
#include "CorvaneCore/link/Encoding.h"
#include "bench/BenchServer.h"
#include "bench/Ratio.h"
#include "bench/Run.h"
#include "tests/support/PhoneClient.h"

using namespace corvane;
using bench::ServerRig;
using test::PhoneClient;
using test::PhoneIdentity;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = std::size_t{128} << 20;
constexpr std::size_t kChunk = 9216;
constexpr double kGoalMBps = 150;
constexpr int kPings = 3000;
// A phone acknowledges every this many chunks, so the window of 64 never runs dry.
constexpr std::int64_t kAckEvery = 16;

std::string sha256Hex(std::string_view bytes) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexEncode(digest);
}

// Bytes that do not repeat from chunk to chunk, made quickly.
std::string content(std::size_t size) {
    std::string out(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    return out;
}

struct Rig {
    test::TempFolder home;
    std::string downloads = home / "Downloads";
    std::vector<PhoneIdentity> phones{PhoneIdentity::generate(), PhoneIdentity::generate()};
    std::unique_ptr<ServerRig> server;
    std::string file = content(kFileBytes);
    std::string fileSHA = sha256Hex(file);

    Rig() {
        // Received files land in the Downloads folder of this home, their partial copies beside it.
        fs::create_directories(downloads);
        fs::create_directories(home / "tmp");
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
        server = std::make_unique<ServerRig>(phones);
    }

    std::unique_ptr<PhoneClient> session(std::size_t which) {
        auto phone = std::make_unique<PhoneClient>("127.0.0.1", server->port(), phones.at(which));
        phone->connectSession(server->store->identityPublicKey());
        return phone;
    }

    void clearDownloads() {
        for (const auto& entry : fs::directory_iterator(downloads)) fs::remove(entry.path());
    }
};

std::unique_ptr<Rig> theRig;

Rig& rig() {
    if (!theRig) theRig = std::make_unique<Rig>();
    return *theRig;
}

// The next message that is not a live-state push.
Message next(PhoneClient& phone) {
    for (;;) {
        auto m = phone.receive(std::chrono::seconds(30));
        if (!m) throw std::runtime_error("nothing arrived");
        if ((*m)["t"] != "state") return *m;
    }
}

void expectOK(PhoneClient& phone, std::int64_t id) {
    auto m = next(phone);
    if (m != Message{{"t", "ok"}, {"id", id}}) throw std::runtime_error("not ok: " + m.dump());
}

// One whole upload; the Mac's "ok" to "file.end" says the SHA-256 matched.
void upload(PhoneClient& phone, std::int64_t id, const std::string& bytes, const std::string& sha) {
    phone.send({{"t", "file.begin"}, {"id", id}, {"name", "upload.bin"}, {"size", bytes.size()}});
    expectOK(phone, id);
    std::int64_t seq = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const auto n = std::min(kChunk, bytes.size() - at);
        const Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        phone.send({{"t", "file.chunk"}, {"id", id}, {"seq", seq++}, {"data", ContentBase64::encode(piece)}});
    }
    phone.send({{"t", "file.end"}, {"id", id}, {"sha256", sha}});
    expectOK(phone, id);
}

// One whole download; the bytes received must hash to the SHA-256 of "dl.end" and of the file.
void download(PhoneClient& phone, std::int64_t id, const std::string& name, std::size_t size, const std::string& sha) {
    phone.send({{"t", "file.get"}, {"id", id}, {"name", name}});
    auto begin = next(phone);
    if (begin["t"] != "dl.begin") throw std::runtime_error("no dl.begin: " + begin.dump());
    ContentDigest hash;
    std::size_t received = 0;
    for (;;) {
        auto m = next(phone);
        if (m["t"] == "dl.chunk") {
            auto bytes = ContentBase64::decode(m["data"].get_ref<const std::string&>());
            if (!bytes) throw std::runtime_error("a chunk that is not Base64");
            hash.update(bytes->data(), bytes->size());
            received += bytes->size();
            const std::int64_t seq = m["seq"];
            if ((seq + 1) % kAckEvery == 0) phone.send({{"t", "dl.ack"}, {"id", id}, {"seq", seq}});
            continue;
        }
        if (m["t"] != "dl.end") throw std::runtime_error("not a download message: " + m.dump());
        const Bytes digest = hash.finish();
        if (received != size || hexEncode(digest) != sha || m["sha256"] != sha)
            throw std::runtime_error("the download arrived damaged");
        return;
    }
}

std::map<std::string, double> results;

double megabytesPerSecond(std::size_t bytes, std::chrono::steady_clock::duration took) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

void Upload(benchmark::State& state) {
    auto& r = rig();
    auto phone = r.session(0);
    std::int64_t id = 1;
    for (auto _ : state) {
        r.clearDownloads();
        const auto t0 = std::chrono::steady_clock::now();
        upload(*phone, id++, r.file, r.fileSHA);
        results["upload"] = megabytesPerSecond(kFileBytes, std::chrono::steady_clock::now() - t0);
    }
    r.clearDownloads();
    state.counters["MB/s"] = results["upload"];
}
BENCHMARK(Upload)->Iterations(1)->Unit(benchmark::kMillisecond);

void Download(benchmark::State& state) {
    auto& r = rig();
    r.clearDownloads();
    {
        std::ofstream out(r.downloads + "/download.bin", std::ios::binary);
        out.write(r.file.data(), static_cast<std::streamsize>(r.file.size()));
    }
    auto phone = r.session(0);
    std::int64_t id = 1;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        download(*phone, id++, "download.bin", kFileBytes, r.fileSHA);
        results["download"] = megabytesPerSecond(kFileBytes, std::chrono::steady_clock::now() - t0);
    }
    r.clearDownloads();
    state.counters["MB/s"] = results["download"];
}
BENCHMARK(Download)->Iterations(1)->Unit(benchmark::kMillisecond);

double p99OfPings(PhoneClient& phone, int count) {
    std::vector<double> rtts;
    for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        phone.ping(i + 1);
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(rtts.begin(), rtts.end());
    return rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
}

void PingsAlone(benchmark::State& state) {
    auto& r = rig();
    auto phone = r.session(1);
    p99OfPings(*phone, 200);  // warm
    for (auto _ : state) results["ping alone"] = p99OfPings(*phone, kPings);
    state.counters["p99_us"] = results["ping alone"];
}
BENCHMARK(PingsAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

void PingsDuringUpload(benchmark::State& state) {
    auto& r = rig();
    auto uploader = r.session(0);
    auto pinger = r.session(1);
    const std::string part = r.file.substr(0, kFileBytes / 4);
    const std::string partSHA = sha256Hex(part);
    std::atomic<bool> stop{false};
    std::atomic<int> uploads{0};
    std::thread background([&] {
        for (std::int64_t id = 1; !stop; ++id) {
            upload(*uploader, id, part, partSHA);
            ++uploads;
            r.clearDownloads();
        }
    });
    // The upload is under way before the pings start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto _ : state) results["ping during upload"] = p99OfPings(*pinger, kPings);
    stop = true;
    background.join();
    state.counters["p99_us"] = results["ping during upload"];
    state.counters["uploads"] = uploads.load();
}
BENCHMARK(PingsDuringUpload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    theRig.reset();

    std::printf("\nupload %.1f MB/s, download %.1f MB/s (goal %.0f MB/s); ping p99 %.0f us alone, %.0f us during an "
                "upload\n",
                results["upload"], results["download"], kGoalMBps, results["ping alone"],
                results["ping during upload"]);
    if (results.contains("upload"))
        bench::printRatio("transfer/upload_128MiB", results["upload"] / kGoalMBps, bench::Better::higher,
                          "MB/s up, SHA-256 checked / the goal of 150 MB/s");
    if (results.contains("download"))
        bench::printRatio("transfer/download_128MiB", results["download"] / kGoalMBps, bench::Better::higher,
                          "MB/s down, SHA-256 checked / the goal of 150 MB/s");
    if (results.contains("ping alone") && results.contains("ping during upload"))
        bench::printRatio("transfer/ping_p99_during_upload", results["ping during upload"] / results["ping alone"],
                          bench::Better::lower, "a second phone's ping p99 during an upload / without it; goal 2");
    return 0;
}
