// Files between phones and the Mac over loopback TCP, with the phone client, each file checked by
// its SHA-256. What the program spends is its own CPU time per GiB of file, from its threads only
// (the process's CPU time less that of the harness's threads: the test phones and the memory
// sampler), against the primitives the path cannot do without, measured in the same run on the
// same bytes: the fastest ChaCha20-Poly1305 on this machine over the wire bytes, SHA-256, Base64,
// and writing or reading the file on the same file system. With one phone and with three at once,
// both ways; how three downloads at once scale against one; how much of an upload waits in memory
// per connection against its bound; and a second phone's ping p99 over 10 s of sustained upload
// and of sustained download against the same pings alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/UploadBacklog.h"
#include "CorvaneConsoleMac/requests/ContentDigest.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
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

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = 9216;
constexpr double kGiB = 1024.0 * 1024 * 1024;
// A phone acknowledges every this many chunks, so the window of 64 never runs dry.
constexpr std::int64_t kAckEvery = 16;
constexpr int kTransferRuns = 3;
constexpr int kPings = 1000;
constexpr auto kPingEvery = std::chrono::milliseconds(10);  // 1000 pings: 10 s

double threadCPU() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double processCPU() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

std::string sha256Hex(std::string_view bytes) {
    ContentDigest digest;
    digest.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return hexEncode(digest.finish());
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
    std::vector<PhoneIdentity> phones{PhoneIdentity::generate(), PhoneIdentity::generate(), PhoneIdentity::generate(),
                                      PhoneIdentity::generate()};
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
        std::ofstream out(downloads + "/download.bin", std::ios::binary);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }

    std::unique_ptr<PhoneClient> session(std::size_t which) {
        auto phone = std::make_unique<PhoneClient>("127.0.0.1", server->port(), phones.at(which));
        phone->connectSession(server->store->identityPublicKey());
        return phone;
    }

    void clearUploads() {
        for (const auto& entry : fs::directory_iterator(downloads))
            if (entry.path().filename() != "download.bin") fs::remove(entry.path());
    }

    // The upload backlogs of the phones' sessions now open, fetched once: the watcher then reads
    // them without putting work of its own on the server queue, whose time counts as the program's.
    std::vector<std::shared_ptr<UploadBacklog>> backlogs() {
        return server->server->queue().sync([&] {
            std::vector<std::shared_ptr<UploadBacklog>> all;
            for (const auto& phone : phones)
                for (const auto& conn : server->server->sessions(phone.pid())) all.push_back(conn->uploads);
            return all;
        });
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
        auto m = phone.receive(std::chrono::seconds(60));
        if (!m) throw std::runtime_error("nothing arrived");
        if ((*m)["t"] != "state") return *m;
    }
}

void expectOK(PhoneClient& phone, std::int64_t id) {
    auto m = next(phone);
    if (m != Message{{"t", "ok"}, {"id", id}}) throw std::runtime_error("not ok: " + m.dump());
}

// One whole upload; the Mac's "ok" to "file.end" says the SHA-256 matched.
void upload(PhoneClient& phone, std::int64_t id, std::string_view bytes, const std::string& sha) {
    phone.send({{"t", "file.begin"}, {"id", id}, {"name", "upload.bin"}, {"size", bytes.size()}});
    expectOK(phone, id);
    std::int64_t seq = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const auto n = std::min(kChunk, bytes.size() - at);
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        phone.send({{"t", "file.chunk"}, {"id", id}, {"seq", seq++}, {"data", ContentBase64::encode({p, n})}});
    }
    phone.send({{"t", "file.end"}, {"id", id}, {"sha256", sha}});
    expectOK(phone, id);
}

// One whole download; the bytes received must hash to the SHA-256 of "dl.end" and of the file.
void download(PhoneClient& phone, std::int64_t id, std::size_t size, const std::string& sha) {
    phone.send({{"t", "file.get"}, {"id", id}, {"name", "download.bin"}});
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
        if (received != size || hexEncode(hash.finish()) != sha || m["sha256"] != sha)
            throw std::runtime_error("the download arrived damaged");
        return;
    }
}

// ---- the primitives, measured here -------------------------------------------------------------

struct Primitives {
    double cipher = 0;  // CPU seconds per GiB of file, each
    double sha = 0;
    double base64 = 0;
    double disk = 0;
};

// ChaCha20-Poly1305 as OpenSSL does it, the fastest this machine has (libsodium's portable code is
// slower), over each chunk's message as it travels.
double cipherPerGiB(const std::string& file, bool seal) {
    const std::size_t wire = Messages::encodeDownloadChunk(1, 1, Bytes(kChunk)).size();
    std::vector<std::uint8_t> in(wire + 16), out(wire + 16), tag(16);
    std::memcpy(in.data(), file.data(), std::min(file.size(), in.size()));
    std::uint8_t key[32] = {1}, iv[12] = {0};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key, iv, seal ? 1 : 0, nullptr);
    if (!seal) {
        // Tags that verify: seal first with the same key, then open what was sealed.
        EVP_CIPHER_CTX* s = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex2(s, cipher, key, iv, nullptr);
        EVP_EncryptUpdate(s, out.data(), &n, in.data(), static_cast<int>(wire));
        EVP_EncryptFinal_ex(s, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(s, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        EVP_CIPHER_CTX_free(s);
        in.swap(out);
    }
    const std::size_t chunks = file.size() / kChunk;
    const double t0 = threadCPU();
    for (std::size_t i = 0; i < chunks; ++i) {
        int n = 0;
        EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, seal ? 1 : 0, nullptr);
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(wire));
        if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
        if (EVP_CipherFinal_ex(ctx, out.data() + n, &n) != 1) throw std::runtime_error("cipher baseline failed");
        if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double took = threadCPU() - t0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return took * kGiB / static_cast<double>(chunks * kChunk);
}

double shaPerGiB(const std::string& file) {
    const double t0 = threadCPU();
    ContentDigest digest;
    for (std::size_t at = 0; at + kChunk <= file.size(); at += kChunk)
        digest.update(reinterpret_cast<const std::uint8_t*>(file.data() + at), kChunk);
    benchmark::DoNotOptimize(digest.finish());
    return (threadCPU() - t0) * kGiB / static_cast<double>(file.size());
}

double base64PerGiB(const std::string& file, bool decode) {
    std::vector<std::string> texts;
    for (std::size_t at = 0; at + kChunk <= file.size() && texts.size() < 64; at += kChunk)
        texts.push_back(ContentBase64::encode({reinterpret_cast<const std::uint8_t*>(file.data() + at), kChunk}));
    const std::size_t chunks = file.size() / kChunk;
    const double t0 = threadCPU();
    for (std::size_t i = 0; i < chunks; ++i) {
        if (decode) {
            benchmark::DoNotOptimize(ContentBase64::decode(texts[i % texts.size()]));
        } else {
            const auto* p = reinterpret_cast<const std::uint8_t*>(file.data() + i * kChunk);
            benchmark::DoNotOptimize(ContentBase64::encode({p, kChunk}));
        }
    }
    return (threadCPU() - t0) * kGiB / static_cast<double>(chunks * kChunk);
}

// Writing the file into the folder uploads wait in, or reading it back, in large pieces: the
// least the disk path can cost.
double diskPerGiB(Rig& r, const std::string& file, bool write) {
    const std::string path = r.home / "tmp/baseline.bin";
    constexpr std::size_t piece = std::size_t{1} << 20;
    if (!write) {
        std::ofstream out(path, std::ios::binary);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    std::vector<char> buffer(piece);
    const double t0 = threadCPU();
    FILE* f = std::fopen(path.c_str(), write ? "wb" : "rb");
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (std::size_t at = 0; at < file.size(); at += piece) {
        const std::size_t n = std::min(piece, file.size() - at);
        if (write)
            std::fwrite(file.data() + at, 1, n, f);
        else if (std::fread(buffer.data(), 1, n, f) != n)
            throw std::runtime_error("baseline read short");
    }
    std::fclose(f);
    const double took = threadCPU() - t0;
    fs::remove(path);
    return took * kGiB / static_cast<double>(file.size());
}

Primitives primitives(Rig& r, bool up) {
    Primitives p;
    p.cipher = cipherPerGiB(r.file, !up);
    p.sha = shaPerGiB(r.file);
    p.base64 = base64PerGiB(r.file, up);
    p.disk = diskPerGiB(r, r.file, up);
    return p;
}

double total(const Primitives& p) { return p.cipher + p.sha + p.base64 + p.disk; }

// ---- transfers ---------------------------------------------------------------------------------

struct Run {
    double serverCPUPerGiB = 0;
    double megabytesPerSecond = 0;
    std::size_t largestBacklog = 0;
};

void addTo(std::atomic<double>& total, double seconds) {
    for (double seen = total.load(); !total.compare_exchange_weak(seen, seen + seconds);) {
    }
}

// `phones` phones move the file at once, each on a thread of its own; the program's CPU is the
// process's less the harness's threads'.
Run transfer(Rig& r, std::size_t phones, bool up) {
    std::vector<std::unique_ptr<PhoneClient>> sessions;
    for (std::size_t i = 0; i < phones; ++i) sessions.push_back(r.session(i));
    std::atomic<double> harnessCPU{0};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> largest{0};
    // The most decoded chunks waiting for the disk on any one connection, sampled; the sampling
    // thread's time is the harness's, not the program's.
    const auto backlogs = r.backlogs();
    std::thread watcher([&] {
        const double own = threadCPU();
        while (!done) {
            for (const auto& b : backlogs) largest = std::max(largest.load(), b->bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        addTo(harnessCPU, threadCPU() - own);
    });
    const double cpu0 = processCPU();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < phones; ++i)
        threads.emplace_back([&, i] {
            const double own = threadCPU();
            if (up)
                upload(*sessions[i], 1, r.file, r.fileSHA);
            else
                download(*sessions[i], 1, r.file.size(), r.fileSHA);
            addTo(harnessCPU, threadCPU() - own);
        });
    for (auto& t : threads) t.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    watcher.join();
    const double cpu = processCPU() - cpu0 - harnessCPU;
    r.clearUploads();
    const double bytes = static_cast<double>(r.file.size() * phones);
    return {cpu * kGiB / bytes, bytes / 1e6 / std::chrono::duration<double>(took).count(), largest.load()};
}

std::map<std::string, double> results;

void Primitive(benchmark::State& state, bool up) {
    auto& r = rig();
    for (auto _ : state) {
        // The least of as many runs as the transfers get, each primitive on its own.
        Primitives p = primitives(r, up);
        for (int again = 1; again < kTransferRuns; ++again) {
            const Primitives next = primitives(r, up);
            p.cipher = std::min(p.cipher, next.cipher);
            p.sha = std::min(p.sha, next.sha);
            p.base64 = std::min(p.base64, next.base64);
            p.disk = std::min(p.disk, next.disk);
        }
        results[up ? "primitives up" : "primitives down"] = total(p);
        state.counters["cipher_s_per_GiB"] = p.cipher;
        state.counters["sha_s_per_GiB"] = p.sha;
        state.counters["base64_s_per_GiB"] = p.base64;
        state.counters["disk_s_per_GiB"] = p.disk;
    }
}
BENCHMARK_CAPTURE(Primitive, upload, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Primitive, download, false)->Iterations(1)->Unit(benchmark::kMillisecond);

void Transfer(benchmark::State& state, bool up) {
    auto& r = rig();
    const auto phones = static_cast<std::size_t>(state.range(0));
    const std::string key = std::string(up ? "upload " : "download ") + std::to_string(phones);
    for (auto _ : state) {
        // The least of a few runs: what the path costs when nothing else on the machine gets in
        // its way (the primitives are measured the same way, in tight loops of their own).
        Run run = transfer(r, phones, up);
        for (int again = 1; again < kTransferRuns; ++again) {
            const Run next = transfer(r, phones, up);
            run.serverCPUPerGiB = std::min(run.serverCPUPerGiB, next.serverCPUPerGiB);
            run.megabytesPerSecond = std::max(run.megabytesPerSecond, next.megabytesPerSecond);
            run.largestBacklog = std::max(run.largestBacklog, next.largestBacklog);
        }
        results[key + " cpu"] = run.serverCPUPerGiB;
        results[key + " rate"] = run.megabytesPerSecond;
        if (up) results[key + " backlog"] = static_cast<double>(run.largestBacklog);
        state.counters["server_cpu_s_per_GiB"] = run.serverCPUPerGiB;
        state.counters["MB/s"] = run.megabytesPerSecond;
        if (up) state.counters["largest_backlog_KiB"] = static_cast<double>(run.largestBacklog) / 1024;
    }
}
BENCHMARK_CAPTURE(Transfer, upload, true)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Transfer, download, false)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pings every 10 ms from a phone of its own; the 99th percentile of their round trips.
double p99OfPings(PhoneClient& phone) {
    std::vector<double> rtts;
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kPings; ++i) {
        std::this_thread::sleep_until(due);
        due += kPingEvery;
        const auto t0 = std::chrono::steady_clock::now();
        phone.ping(i + 1, std::chrono::seconds(30));
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(rtts.begin(), rtts.end());
    return rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
}

void Pings(benchmark::State& state, int during) {  // 0 alone, 1 uploads, 2 downloads
    auto& r = rig();
    auto pinger = r.session(3);
    std::unique_ptr<PhoneClient> mover = during ? r.session(0) : nullptr;
    std::atomic<bool> stop{false};
    std::atomic<int> files{0};
    std::thread background([&] {
        for (std::int64_t id = 1; mover && !stop; ++id) {
            if (during == 1)
                upload(*mover, id, std::string_view(r.file).substr(0, kFileBytes / 4), sha256Hex(r.file.substr(0, kFileBytes / 4)));
            else
                download(*mover, id, r.file.size(), r.fileSHA);
            ++files;
            if (during == 1) r.clearUploads();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the transfer is under way first
    const char* names[] = {"ping alone", "ping during upload", "ping during download"};
    // The pinging phone runs on a queue of the same kind as the server's, so it is woken as promptly
    // as the replies it times and its own wait for a processor does not count as theirs.
    DispatchQueue pings("bench.pings");
    for (auto _ : state) results[names[during]] = pings.sync([&] { return p99OfPings(*pinger); });
    stop = true;
    background.join();
    state.counters["p99_us"] = results[names[during]];
    state.counters["files"] = files.load();
}
BENCHMARK_CAPTURE(Pings, alone, 0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pings, during_upload, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pings, during_download, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::runBenchmarks(argc, argv)) return 1;
    theRig.reset();

    auto has = [](std::initializer_list<const char*> keys) {
        return std::all_of(keys.begin(), keys.end(), [](const char* k) { return results.contains(k); });
    };
    for (const char* way : {"upload", "download"}) {
        const std::string base = std::string("primitives ") + (std::string(way) == "upload" ? "up" : "down");
        for (int phones : {1, 3}) {
            const std::string key = std::string(way) + " " + std::to_string(phones);
            if (!results.contains(base) || !results.contains(key + " cpu")) continue;
            std::printf("%s with %d phone(s): %.2f CPU-s/GiB of the program's threads, primitives %.2f, %.0f MB/s\n", way,
                        phones, results[key + " cpu"], results[base], results[key + " rate"]);
            bench::printRatio("transfer/" + std::string(way) + "_cpu_" + std::to_string(phones) + "phone",
                              results[key + " cpu"] / results[base], bench::Better::lower,
                              "the program's CPU per GiB / its primitives' (cipher, SHA-256, Base64, disk) in this run; "
                              "goal 2");
        }
    }
    if (has({"download 1 rate", "download 3 rate"}))
        bench::printRatio("transfer/download_3phones_scaling", results["download 3 rate"] / results["download 1 rate"],
                          bench::Better::higher, "three phones downloading at once, MB/s in all / one phone's; goal 2.5");
    if (has({"upload 3 backlog"}))
        bench::printRatio("transfer/upload_memory_per_connection",
                          results["upload 3 backlog"] / static_cast<double>(UploadBacklog::bound), bench::Better::lower,
                          "most decoded chunks waiting for the disk on one connection, three phones uploading / the "
                          "bound of 4 MiB");
    if (has({"ping alone", "ping during upload"}))
        bench::printRatio("transfer/ping_p99_during_upload", results["ping during upload"] / results["ping alone"],
                          bench::Better::lower, "a second phone's ping p99 over 10 s of uploads / alone; goal 2");
    if (has({"ping alone", "ping during download"}))
        bench::printRatio("transfer/ping_p99_during_download", results["ping during download"] / results["ping alone"],
                          bench::Better::lower, "a second phone's ping p99 over 10 s of downloads / alone; goal 2");
    std::printf("(measured on a shared machine: other programs' load moves the rates, less the ratios)\n");
    return 0;
}
