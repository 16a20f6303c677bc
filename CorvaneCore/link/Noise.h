#pragma once
// Noise_IK_25519_ChaChaPoly_SHA256: the handshake that opens every phone link and the transport that
// protects each message after it. The phone is the initiator and knows the Mac's static key in
// advance; the Mac is the responder and learns the phone's static key from message 1.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "CorvaneCore/link/Types.h"
#include "CorvaneCore/link/WireError.h"

namespace corvane {

inline constexpr std::string_view noiseProtocolName = "Noise_IK_25519_ChaChaPoly_SHA256";

enum class NoiseError { decryptFailed, badMessageLength, wrongState, nonceExhausted };
using NoiseFailure = WireError<NoiseError>;

// Failures of the X25519 primitive itself: a key that is not 32 bytes, or a public key whose shared
// secret would be all zeros (a low-order point).
enum class KeyAgreementError { incorrectKeySize, rejectedKey };
using KeyAgreementFailure = WireError<KeyAgreementError>;

using Key32 = std::array<std::uint8_t, 32>;

// An X25519 private key and its public key; the private bytes are wiped when the key goes away.
class X25519PrivateKey {
public:
    static X25519PrivateKey generate();
    // Throws KeyAgreementFailure{incorrectKeySize} unless the bytes are 32 long.
    static X25519PrivateKey fromRaw(std::span<const std::uint8_t> raw);

    X25519PrivateKey(const X25519PrivateKey&) = default;
    X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
    ~X25519PrivateKey();

    const Key32& raw() const { return raw_; }
    // The 32 raw bytes of the public key (RFC 7748 u-coordinate).
    Bytes publicKey() const { return Bytes(public_.begin(), public_.end()); }

private:
    explicit X25519PrivateKey(const Key32& raw);
    Key32 raw_;
    Key32 public_;
};

// The X25519 shared secret. Throws KeyAgreementFailure on a public key that is not 32 bytes or
// that the key agreement refuses.
Key32 x25519(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> publicKey);

// The two-output HKDF of Noise over HMAC-SHA256.
std::pair<Key32, Key32> noiseHKDF(const Key32& chainingKey, std::span<const std::uint8_t> inputKeyMaterial);

// One direction's cipher. Without a key it passes bytes through unchanged (the start of a handshake).
// ChaCha20-Poly1305 runs through OpenSSL, whose code uses the processor's vector units, in a
// context of the calling thread's own, keyed for one message and wiped after it: an idle session
// holds no cipher context, and no key lingers in one.
struct CipherState {
    std::optional<Key32> key;
    std::uint64_t n = 0;

    CipherState() = default;
    explicit CipherState(const Key32& k) : key(k) {}
    CipherState(const CipherState&) = default;
    CipherState& operator=(const CipherState&) = default;
    ~CipherState();

    // 4 zero bytes, then the counter as 8 bytes little-endian.
    static std::array<std::uint8_t, 12> nonce(std::uint64_t counter);

    // Ciphertext followed by the 16-byte tag. Throws NoiseFailure{nonceExhausted} at the last counter.
    Bytes encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
    // Throws NoiseFailure{decryptFailed} (counter unchanged) on a short input or a wrong tag, and
    // NoiseFailure{nonceExhausted} at the last counter.
    Bytes decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);
    // The same, written to `out` (room for ciphertext.size() - 16 bytes, at least 1); the length
    // of the plaintext. On a failure nothing of the forged message is left in `out`.
    std::size_t decryptInto(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                            std::uint8_t* out);

    // The same as encrypt, written to `out` (plaintext.size() + 16 bytes), which may be the
    // plaintext itself: a caller that builds a frame around the ciphertext copies nothing.
    void encryptInto(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, std::uint8_t* out);
};

struct SymmetricState {
    Key32 ck;
    Key32 h;
    CipherState cipher;

    explicit SymmetricState(std::string_view protocolName);
    SymmetricState(const SymmetricState&) = default;
    SymmetricState& operator=(const SymmetricState&) = default;
    ~SymmetricState();

    void mixHash(std::span<const std::uint8_t> data);
    void mixKey(std::span<const std::uint8_t> dhOutput);
    Bytes encryptAndHash(std::span<const std::uint8_t> plaintext);
    Bytes decryptAndHash(std::span<const std::uint8_t> ciphertext);
    std::pair<CipherState, CipherState> split() const;
};

// Both directions of an established session, with what the handshake proved.
class NoiseTransport {
public:
    NoiseTransport(CipherState send, CipherState receive, Bytes handshakeHash, Bytes remoteStatic)
        : send_(std::move(send)), receive_(std::move(receive)), handshakeHash_(std::move(handshakeHash)),
          remoteStatic_(std::move(remoteStatic)) {}

    // Transport messages carry empty associated data. Each fails `wrongState` once its side has
    // been handed over.
    Bytes encrypt(std::span<const std::uint8_t> plaintext) {
        if (!send_) throw NoiseFailure(NoiseError::wrongState);
        return send_->encrypt({}, plaintext);
    }
    Bytes decrypt(std::span<const std::uint8_t> ciphertext) {
        if (!receive_) throw NoiseFailure(NoiseError::wrongState);
        return receive_->decrypt({}, ciphertext);
    }
    // A side goes to whoever encrypts or decrypts from now on: none is left behind here.
    CipherState handOverSend() { return handOver(send_); }
    CipherState handOverReceive() { return handOver(receive_); }

    // Each until it is handed over.
    CipherState& send() { return send_.value(); }
    const CipherState& send() const { return send_.value(); }
    CipherState& receive() { return receive_.value(); }
    const CipherState& receive() const { return receive_.value(); }
    const Bytes& handshakeHash() const { return handshakeHash_; }
    const Bytes& remoteStatic() const { return remoteStatic_; }

private:
    static CipherState handOver(std::optional<CipherState>& side) {
        if (!side) throw NoiseFailure(NoiseError::wrongState);
        CipherState out = std::move(*side);
        side.reset();
        return out;
    }

    std::optional<CipherState> send_;
    std::optional<CipherState> receive_;
    Bytes handshakeHash_;
    Bytes remoteStatic_;
};

// The Mac's side. It keeps no state of its own: readMessage1 once, then writeMessage2 once.
class NoiseIKResponder {
public:
    struct ReadMessage1Result {
        Bytes payload;
        Bytes remoteStatic;
    };
    struct WriteMessage2Result {
        Bytes message;
        NoiseTransport transport;
    };

    NoiseIKResponder(const X25519PrivateKey& staticKey, std::span<const std::uint8_t> prologue,
                     const X25519PrivateKey& ephemeral);

    // Throws NoiseFailure{badMessageLength} under 96 bytes, NoiseFailure{decryptFailed} and
    // KeyAgreementFailure as they come; the responder is unusable afterwards.
    ReadMessage1Result readMessage1(std::span<const std::uint8_t> message);
    WriteMessage2Result writeMessage2(std::span<const std::uint8_t> payload = {});

private:
    SymmetricState ss_;
    X25519PrivateKey s_;
    X25519PrivateKey e_;
    Bytes re_;
    Bytes rs_;
};

// The phone's side of the same handshake: writeMessage1 once, then readMessage2 once.
class NoiseIKInitiator {
public:
    struct ReadMessage2Result {
        Bytes payload;
        NoiseTransport transport;
    };

    NoiseIKInitiator(const X25519PrivateKey& staticKey, std::span<const std::uint8_t> remoteStatic,
                     std::span<const std::uint8_t> prologue, const X25519PrivateKey& ephemeral);

    Bytes writeMessage1(std::span<const std::uint8_t> payload = {});
    // Throws NoiseFailure{wrongState} after a successful call, NoiseFailure{badMessageLength} under
    // 48 bytes, NoiseFailure{decryptFailed} and KeyAgreementFailure as they come.
    ReadMessage2Result readMessage2(std::span<const std::uint8_t> message);

    bool done() const { return done_; }

private:
    SymmetricState ss_;
    X25519PrivateKey s_;
    X25519PrivateKey e_;
    Bytes rs_;
    bool done_ = false;
};

}  // namespace corvane
