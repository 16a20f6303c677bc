// Cost of the Mac's side of the link crypto next to the bare primitives it is made of: a responder
// handshake against its four X25519 operations, and a transport round trip (encrypt on one side,
// decrypt on the other) against bare ChaCha20-Poly1305 on the same sizes, the fastest this machine
// has (OpenSSL's and libsodium's are both measured; the faster is the baseline).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/Spec.h"
#include "bench/Ratio.h"
#include "bench/Run.h"

using namespace corvane;

namespace {

// Members initialise in declaration order and message1 is built from the four above it that it
// uses, so it has to stay below them.
struct Keys {
    X25519PrivateKey phone = X25519PrivateKey::generate();
    X25519PrivateKey mac = X25519PrivateKey::generate();
    X25519PrivateKey phoneEphemeral = X25519PrivateKey::generate();
    // Reused for every responder run: only the cost matters here, not freshness.
    X25519PrivateKey macEphemeral = X25519PrivateKey::generate();
    Bytes prologue = Spec::prologue("tcp");
    Bytes message1 = NoiseIKInitiator(phone, mac.publicKey(), prologue, phoneEphemeral).writeMessage1();
};

// The keys are generated on the first call, not during static initialisation. Each benchmark that
// uses them calls this before its timed loop, so generation is not measured, and the handshake and
// its X25519 baseline work on the same key pairs.
const Keys& keys() {
    static const Keys k;
    return k;
}

// Reading message 1 and writing message 2 advance a responder's handshake state, so each iteration
// builds a new one and its construction is part of the cost. The phone's work is not: message1 was
// prepared in Keys.
void ResponderHandshake(benchmark::State& state) {
    const Keys& k = keys();
    for (auto _ : state) {
        NoiseIKResponder responder(k.mac, k.prologue, k.macEphemeral);
        responder.readMessage1(k.message1);
        auto result = responder.writeMessage2();
        benchmark::DoNotOptimize(result.message.data());
    }
    // kIsRate divides the iteration count by elapsed time. The console rate uses CPU time by
    // default, while the line main prints comes from real time, so the two can differ a little.
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ResponderHandshake);

// Does the agreements from the responder's side, with the Mac's private keys against the phone's
// public ones. The public keys are derived before the loop to keep that work out of the baseline.
void BareX25519Times4(benchmark::State& state) {
    const Keys& k = keys();
    Bytes phonePublic = k.phone.publicKey(), phoneEphemeral = k.phoneEphemeral.publicKey();
    Key32 out;
    for (auto _ : state) {
        // es, ss, ee, se
        int failed = crypto_scalarmult(out.data(), k.mac.raw().data(), phoneEphemeral.data());
        failed |= crypto_scalarmult(out.data(), k.mac.raw().data(), phonePublic.data());
        // In the IK pattern the two agreements above belong to message 1 and these two to message
        // 2. The results are ORed so that one check per iteration covers all four.
        failed |= crypto_scalarmult(out.data(), k.macEphemeral.raw().data(), phoneEphemeral.data());
        failed |= crypto_scalarmult(out.data(), k.macEphemeral.raw().data(), phonePublic.data());
        if (failed != 0) state.SkipWithError("key agreement failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BareX25519Times4);

// One complete handshake before the loop gives both ends matching transport keys. Each message
// advances the nonce counter on both sides, so every ciphertext must be decrypted exactly once and
// in order, as the nested call does.
void TransportRoundTrip(benchmark::State& state) {
    const Keys& k = keys();
    NoiseIKInitiator initiator(k.phone, k.mac.publicKey(), k.prologue, k.phoneEphemeral);
    NoiseIKResponder responder(k.mac, k.prologue, k.macEphemeral);
    responder.readMessage1(initiator.writeMessage1());
    auto [m2, mac] = responder.writeMessage2();
    NoiseTransport phone = initiator.readMessage2(m2).transport;
    Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        Bytes opened = mac.decrypt(phone.encrypt(plaintext));
        benchmark::DoNotOptimize(opened.data());
    }
    // Counts the payload once per round trip, although it is both encrypted and decrypted: 1000
    // iterations of 64 B report 64,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The argument becomes part of the run's name, such as "TransportRoundTrip/64", which main looks
// up. Changing a size here without changing main drops that row from the table.
BENCHMARK(TransportRoundTrip)->Arg(64)->Arg(16384);

void BareChaChaPolyRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Key32 key{};
    randombytes_buf(key.data(), key.size());
    // The buffers are allocated once, outside the timing. sealed has 16 extra bytes for the tag,
    // so a 64 B message takes 80.
    Bytes plaintext(size, 0x5a), sealed(size + 16), opened(size);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // The same nonce serves both directions of one iteration, and the counter gives the next
        // message a new one under the same key.
        auto nonce = CipherState::nonce(counter++);
        unsigned long long length = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, plaintext.data(), size, nullptr, 0, nullptr,
                                                  nonce.data(), key.data());
        if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr, sealed.data(), sealed.size(),
                                                      nullptr, 0, nonce.data(), key.data()) != 0)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BareChaChaPolyRoundTrip)->Arg(64)->Arg(16384);

// The same through OpenSSL, one context per direction keyed once, only the nonce set per message.
void BareEVPChaChaPolyRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Key32 key{};
    randombytes_buf(key.data(), key.size());
    Bytes plaintext(size, 0x5a), sealed(size + 16), opened(size + 1);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    // This nonce only completes the initial keying; the loop replaces it before any data is
    // processed.
    auto first = CipherState::nonce(0);
    EVP_EncryptInit_ex2(seal, cipher, key.data(), first.data(), nullptr);
    EVP_DecryptInit_ex2(open, cipher, key.data(), first.data(), nullptr);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto nonce = CipherState::nonce(counter++);
        int n = 0;
        // Null for cipher and key keeps those already in the context, so only the nonce changes.
        EVP_EncryptInit_ex2(seal, nullptr, nullptr, nonce.data(), nullptr);
        EVP_EncryptUpdate(seal, sealed.data(), &n, plaintext.data(), static_cast<int>(size));
        // The final call overwrites n with the bytes it wrote itself, 0 for this cipher, so the
        // tag's position below is taken from size.
        EVP_EncryptFinal_ex(seal, sealed.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size);
        EVP_DecryptInit_ex2(open, nullptr, nullptr, nonce.data(), nullptr);
        EVP_DecryptUpdate(open, opened.data(), &n, sealed.data(), static_cast<int>(size));
        // The tag has to be set before the final call, which compares it. DecryptUpdate has
        // already written plaintext by then, but it counts as authentic only once that call
        // returns 1.
        EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size);
        if (EVP_DecryptFinal_ex(open, opened.data() + n, &n) != 1) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BareEVPChaChaPolyRoundTrip)->Arg(64)->Arg(16384);

// Keeps the time per iteration of every run so the ratios can be printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanos;
    // Aggregates, such as the mean over repetitions, are skipped; with repetitions the last run of
    // a name wins. Times arrive in the run's own unit and are scaled to nanoseconds: 2.5 us is
    // stored as 2500.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nanos[run.benchmark_name()] = run.GetAdjustedRealTime() * timeScale(run.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }

private:
    static double timeScale(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }
};

// Prints the row of the table and keeps the ratio's line for after it.
// With two baselines, the faster one counts.
void printRatio(const RecordingReporter& r, const char* what, const std::string& ours, const std::string& bare,
                const std::string& name, std::vector<std::function<void()>>& lines, const std::string& otherBare = {}) {
    auto a = r.nanos.find(ours), b = r.nanos.find(bare);
    // A benchmark left out by a command-line filter has no entry, so its row and ratio line are
    // omitted.
    if (a == r.nanos.end() || b == r.nanos.end()) return;
    double baseline = b->second;
    // With ours at 300 ns and baselines of 200 and 150 ns, the baseline becomes 150 and the ratio
    // 2.00x.
    if (auto c = r.nanos.find(otherBare); !otherBare.empty() && c != r.nanos.end()) baseline = std::min(baseline, c->second);
    const double ratio = a->second / baseline;
    std::printf("%-34s %12.0f ns %12.0f ns %8.2fx\n", what, a->second, baseline, ratio);
    // The lambda runs after this function has returned, so it captures by value. For what that
    // copies only the pointer, so callers must pass text that lives on, such as a literal.
    lines.push_back([=] { bench::printRatio(name, ratio, bench::Better::lower, what); });
}

}  // namespace

int main(int argc, char** argv) {
    RecordingReporter reporter;
    if (!bench::runBenchmarks(argc, argv, &reporter)) return 1;

    // The 15-character columns match the rows' 12 digits plus " ns", and the 9 matches 8 plus "x".
    std::printf("\n%-34s %15s %15s %9s\n", "", "ours", "bare", "ratio");
    std::vector<std::function<void()>> ratioLines;
    printRatio(reporter, "responder handshake / 4 x X25519", "ResponderHandshake", "BareX25519Times4",
               "noise/handshake", ratioLines);
    printRatio(reporter, "transport round trip, 64 B", "TransportRoundTrip/64", "BareChaChaPolyRoundTrip/64",
               "noise/transport_64B", ratioLines, "BareEVPChaChaPolyRoundTrip/64");
    printRatio(reporter, "transport round trip, 16 KiB", "TransportRoundTrip/16384", "BareChaChaPolyRoundTrip/16384",
               "noise/transport_16KiB", ratioLines, "BareEVPChaChaPolyRoundTrip/16384");
    if (auto it = reporter.nanos.find("ResponderHandshake"); it != reporter.nanos.end())
        std::printf("responder handshakes per second: %.0f\n", 1e9 / it->second);
    for (const auto& line : ratioLines) line();
    return 0;
}
