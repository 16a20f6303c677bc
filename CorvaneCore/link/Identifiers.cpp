/*
 * Derives device names, pairing values and time-dependent discovery names from keys and nonces,
 * using libsodium's SHA-256 and HMAC-SHA256. Each derivation hands its inputs as an ordered list
 * of views to sha256() or hmacSha256(), then shortens the result and turns it into text where a
 * person or a record needs it. The time-based functions first reduce a clock time to a period
 * number, so all times within one period give the same name.
 */
#include "CorvaneCore/link/Identifiers.h"

#include <sodium.h>

#include <cstdio>
#include <initializer_list>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Spec.h"

namespace corvane {

namespace {

void ensureSodium() {
    // Idempotent and thread-safe; hashing itself needs no set-up, but the library asks for it.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

// The parts are hashed back to back with no separator or length, so {"ab", "c"} and {"abc"} give
// the same digest. The order and fixed contents of the lists therefore matter.
Bytes sha256(std::initializer_list<std::string_view> parts) {
    ensureSodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (std::string_view part : parts) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

Bytes hmacSha256(const Bytes& key, std::initializer_list<std::string_view> parts) {
    ensureSodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (std::string_view part : parts) {
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    Bytes mac(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_final(&state, mac.data());
    return mac;
}

// Borrows the bytes without copying, so the vector must outlive the view.
std::string_view view(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string deviceID(const Bytes& publicKey) {
    Bytes digest = sha256({view(publicKey)});
    // Ten bytes are 80 bits, exactly 16 Base32 characters with no partial group.
    digest.resize(10);
    return Base32::encode(digest);
}

Bytes pairCommit(const Bytes& phoneNonce) { return sha256({kPairCommitLabel, view(phoneNonce)}); }

std::string pairingCheckCode(const Bytes& handshakeHash, const Bytes& phoneNonce, const Bytes& computerNonce) {
    Bytes mac = hmacSha256(handshakeHash, {kPairCodeLabel, view(phoneNonce), view(computerNonce)});
    // Reads the first four bytes as a big-endian number: 00 12 D6 87 is 1234567, whose remainder
    // 234567 is shown as "234 567".
    std::uint32_t v = (std::uint32_t(mac[0]) << 24) | (std::uint32_t(mac[1]) << 16) |
                      (std::uint32_t(mac[2]) << 8) | std::uint32_t(mac[3]);
    unsigned c = v % 1000000u;
    char text[8];
    // Zero padding keeps both halves three digits wide: 7042 becomes "007 042".
    std::snprintf(text, sizeof text, "%03u %03u", c / 1000, c % 1000);
    return text;
}

std::uint64_t rotatingPeriod(std::chrono::system_clock::time_point at) {
    auto since1970 = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // A clock set before 1970 falls in the first period rather than wrapping around.
    if (since1970 < 0) return 0;
    return std::uint64_t(since1970) / std::uint64_t(Spec::ridPeriod);
}

std::string rotatingID(const Bytes& discoveryKey, std::uint64_t period) {
    char bigEndian[8];
    // Shifting out the highest byte first makes the input the same on hosts of either byte order.
    for (int i = 0; i < 8; ++i) bigEndian[i] = char((period >> (56 - 8 * i)) & 0xFF);
    Bytes mac = hmacSha256(discoveryKey, {std::string_view(bigEndian, 8)});
    mac.resize(8);
    return hexEncode(mac);
}

std::string rotatingID(const Bytes& discoveryKey, std::chrono::system_clock::time_point at) {
    return rotatingID(discoveryKey, rotatingPeriod(at));
}

std::set<std::string> acceptableRotatingIDs(const Bytes& discoveryKey, std::chrono::system_clock::time_point at) {
    std::uint64_t period = rotatingPeriod(at);
    std::set<std::string> ids{rotatingID(discoveryKey, period)};
    // Period 0 has no predecessor; subtracting from it would wrap to the largest 64-bit value.
    if (period > 0) ids.insert(rotatingID(discoveryKey, period - 1));
    return ids;
}

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    // Two empty values are equal, and returning here avoids passing on the possibly null data() of
    // an empty vector.
    if (a.empty()) return true;
    ensureSodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
