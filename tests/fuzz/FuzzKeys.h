#pragma once
// Fixed keys for the Noise targets, so that a seed made from a real handshake stays one that the
// target can read in every run.
#include <array>

#include "CorvaneCore/link/Noise.h"

namespace corvane::fuzz {

inline X25519PrivateKey fixedKey(std::uint8_t fill) {
    std::array<std::uint8_t, 32> raw;
    raw.fill(fill);
    return X25519PrivateKey::fromRaw(raw);
}

inline const X25519PrivateKey& macStatic() {
    static const X25519PrivateKey key = fixedKey(0x11);
    return key;
}
inline const X25519PrivateKey& macEphemeral() {
    static const X25519PrivateKey key = fixedKey(0x22);
    return key;
}
inline const X25519PrivateKey& phoneStatic() {
    static const X25519PrivateKey key = fixedKey(0x33);
    return key;
}
inline const X25519PrivateKey& phoneEphemeral() {
    static const X25519PrivateKey key = fixedKey(0x44);
    return key;
}

}  // namespace corvane::fuzz
