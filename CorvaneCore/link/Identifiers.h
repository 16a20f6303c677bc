#pragma once
// Identifiers derived from keys, and the primitives both ends compute while pairing.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "CorvaneCore/link/Types.h"

namespace corvane {

// Mixed into the commitment and the check code. The phone uses the same texts, so they
// are part of the protocol: never change them.
inline constexpr std::string_view kPairCommitLabel = "CorvaneConsole/pair-commit";  // 26 bytes
inline constexpr std::string_view kPairCodeLabel = "CorvaneConsole/pair-code";      // 24 bytes

// 16 Base32 characters: the first 10 bytes of SHA-256 of the raw public key.
std::string deviceID(const Bytes& publicKey);

// SHA-256 of the commit label followed by the phone's nonce (32 bytes).
Bytes pairCommit(const Bytes& phoneNonce);

// The six-digit number the user compares on both screens, written "ddd ddd".
// The phone nonce always comes before the computer nonce.
std::string pairingCheckCode(const Bytes& handshakeHash, const Bytes& phoneNonce, const Bytes& computerNonce);

// Number of the rotating-ID period that holds `at` (900 s periods counted from 1970, UTC).
std::uint64_t rotatingPeriod(std::chrono::system_clock::time_point at);

// 16 lowercase hex characters: the first 8 bytes of HMAC-SHA256(discoveryKey, period as 8 bytes big-endian).
std::string rotatingID(const Bytes& discoveryKey, std::uint64_t period);
std::string rotatingID(const Bytes& discoveryKey, std::chrono::system_clock::time_point at);

// The IDs of the period holding `at` and of the one before, so an ID seen up to one
// period late is still recognised.
std::set<std::string> acceptableRotatingIDs(const Bytes& discoveryKey, std::chrono::system_clock::time_point at);

// False when the lengths differ; otherwise compares every byte, whatever differs first.
bool constantTimeEqual(const Bytes& a, const Bytes& b);

}  // namespace corvane
