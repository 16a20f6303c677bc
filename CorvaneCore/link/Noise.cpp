/*
 * Runs both sides of the Noise IK handshake, with X25519 for key agreement, SHA-256 for hashing
 * and key derivation, and ChaCha20-Poly1305 for sealing. Each side feeds the same inputs in the
 * same order into a SymmetricState, whose hash h and chaining key ck then agree on both ends; any
 * difference makes the next decryption fail. The initiator writes message 1, the responder reads
 * it and writes message 2, and the initiator reads that. Both then split ck into two CipherStates,
 * one per direction, and hand them to a NoiseTransport. Temporary keys are wiped after use, and
 * failures are reported as exceptions.
 */
#include "CorvaneCore/link/Noise.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <limits>
#include <stdexcept>

namespace corvane {

namespace {

constexpr std::size_t tagBytes = 16;
// The highest counter value is never used for a message: both directions refuse once n reaches it,
// so n cannot wrap to 0 and repeat a nonce under the same key.
constexpr std::uint64_t lastCounter = std::numeric_limits<std::uint64_t>::max();

// The static runs sodium_init once, even with several threads arriving together. It returns 1 when
// the library was already initialised, so only a negative result is a failure.
void ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Uses sodium_memzero because a plain fill of memory that is about to die may be optimised away.
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

// HMAC-SHA256 over a followed by b, fed in two updates so that callers need not join them in a
// buffer. With b left out, the result is the HMAC of a alone.
Key32 hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, a.data(), a.size());
    crypto_auth_hmacsha256_update(&state, b.data(), b.size());
    Key32 out;
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace

// ---- X25519 ----

X25519PrivateKey::X25519PrivateKey(const Key32& raw) : raw_(raw) {
    ensureSodium();
    // The public key is derived here once, so it always matches raw_.
    crypto_scalarmult_base(public_.data(), raw_.data());
}

X25519PrivateKey::~X25519PrivateKey() { wipe(raw_); }

X25519PrivateKey X25519PrivateKey::generate() {
    ensureSodium();
    Key32 raw;
    randombytes_buf(raw.data(), raw.size());
    X25519PrivateKey key(raw);
    wipe(raw);
    return key;
}

// The length is checked before the copy, since Key32 has room for exactly 32 bytes. The local copy
// is wiped once the key object holds its own.
X25519PrivateKey X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != 32) throw KeyAgreementFailure(KeyAgreementError::incorrectKeySize);
    Key32 bytes;
    std::copy(raw.begin(), raw.end(), bytes.begin());
    X25519PrivateKey key(bytes);
    wipe(bytes);
    return key;
}

Key32 x25519(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> publicKey) {
    // crypto_scalarmult takes a bare pointer and reads 32 bytes whatever the span holds, so a
    // shorter key must be stopped here.
    if (publicKey.size() != crypto_scalarmult_BYTES) throw KeyAgreementFailure(KeyAgreementError::incorrectKeySize);
    ensureSodium();
    Key32 shared;
    // libsodium refuses a result of all zeros, which only a low-order public key produces.
    if (crypto_scalarmult(shared.data(), privateKey.raw().data(), publicKey.data()) != 0) {
        wipe(shared);
        throw KeyAgreementFailure(KeyAgreementError::rejectedKey);
    }
    return shared;
}

// Two-output HKDF as Noise defines it: the input is condensed under the chaining key into temp,
// then out1 = HMAC(temp, 0x01) and out2 = HMAC(temp, out1 followed by 0x02). An empty input is
// valid, and split relies on that.
std::pair<Key32, Key32> noiseHKDF(const Key32& chainingKey, std::span<const std::uint8_t> inputKeyMaterial) {
    static constexpr std::uint8_t one[] = {0x01};
    static constexpr std::uint8_t two[] = {0x02};
    Key32 temp = hmac(chainingKey, inputKeyMaterial);
    Key32 out1 = hmac(temp, one);
    Key32 out2 = hmac(temp, out1, two);
    wipe(temp);
    return {out1, out2};
}

// ---- CipherState ----

namespace {

// Fetched once: looking the algorithm up by name on every message would cost more than a chunk's
// worth of the cipher itself.
const EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!cipher) throw std::runtime_error("OpenSSL has no ChaCha20-Poly1305");
    return cipher;
}

int cipherLength(std::size_t size) {
    // Messages are at most a frame; anything larger would not fit OpenSSL's int lengths.
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2))
        throw std::length_error("a message too large for the cipher");
    return static_cast<int>(size);
}

}  // namespace

namespace {

// The calling thread's cipher context, keyed for one message at a time. Between messages it holds
// a zero key, so no session's key stays in it.
class MessageCipher {
public:
    MessageCipher() : ctx_(EVP_CIPHER_CTX_new()) {
        if (!ctx_) throw std::bad_alloc();
    }
    ~MessageCipher() { EVP_CIPHER_CTX_free(ctx_); }
    MessageCipher(const MessageCipher&) = delete;
    MessageCipher& operator=(const MessageCipher&) = delete;

    // One context per thread avoids both locking and an allocation for each message. Since it is
    // shared by every CipherState on the thread, a message must be finished before the next begin.
    static MessageCipher& ofThisThread() {
        thread_local MessageCipher cipher;
        return cipher;
    }

    EVP_CIPHER_CTX* begin(bool sealing, const Key32& key, const std::array<std::uint8_t, 12>& iv) {
        const int ok = sealing ? EVP_EncryptInit_ex2(ctx_, chachaPoly(), key.data(), iv.data(), nullptr)
                               : EVP_DecryptInit_ex2(ctx_, chachaPoly(), key.data(), iv.data(), nullptr);
        if (ok != 1) throw std::runtime_error("ChaCha20-Poly1305 could not start");
        return ctx_;
    }

    // Overwrites the key the context holds.
    void wipe() {
        // Passing a null IV replaces the key alone; begin sets both again for the next message.
        static const Key32 zero{};
        EVP_EncryptInit_ex2(ctx_, chachaPoly(), zero.data(), nullptr, nullptr);
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

// Wipes the thread's context however the message ends.
struct WipeAfter {
    MessageCipher& cipher;
    ~WipeAfter() { cipher.wipe(); }
};

}  // namespace

CipherState::~CipherState() {
    if (key) wipe(*key);
}

// Four zero bytes followed by the counter in little-endian order. Counter 258 (0x0102) gives
// out[4] = 2, out[5] = 1 and zeros elsewhere.
std::array<std::uint8_t, 12> CipherState::nonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return out;
}

// Without a key the text is passed through with no tag, and n stays as it is. With a key, out
// needs room for the plaintext plus 16 bytes: 5 bytes of text fill 21.
void CipherState::encryptInto(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                              std::uint8_t* out) {
    if (!key) {
        if (!plaintext.empty() && out != plaintext.data()) std::memmove(out, plaintext.data(), plaintext.size());
        return;
    }
    if (n == lastCounter) throw NoiseFailure(NoiseError::nonceExhausted);
    const auto iv = nonce(n);
    MessageCipher& cipher = MessageCipher::ofThisThread();
    WipeAfter wiped{cipher};
    EVP_CIPHER_CTX* ctx = cipher.begin(true, *key, iv);
    int adLength = 0, length = 0, finalLength = 0;
    // The order matters to OpenSSL: associated data first, marked by a null output, then the text,
    // then the final call, and only after that can the tag be read. The tag goes directly behind
    // the ciphertext, which is as long as the plaintext.
    const bool sealed =
        (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &adLength, ad.data(), cipherLength(ad.size())) == 1) &&
        // An update without input would read as the end of the message to OpenSSL: none is made.
        (plaintext.empty() || EVP_EncryptUpdate(ctx, out, &length, plaintext.data(), cipherLength(plaintext.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx, out + length, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagBytes), out + plaintext.size()) == 1;
    if (!sealed) throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
    ++n;
}

Bytes CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
    if (!key) return Bytes(plaintext.begin(), plaintext.end());
    Bytes out(plaintext.size() + tagBytes);
    encryptInto(ad, plaintext, out.data());
    return out;
}

Bytes CipherState::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
    if (!key) return Bytes(ciphertext.begin(), ciphertext.end());
    if (ciphertext.size() < tagBytes) throw NoiseFailure(NoiseError::decryptFailed);
    // One spare byte keeps the output pointer valid when the plaintext is empty.
    Bytes out(ciphertext.size() - tagBytes + 1);
    // decryptInto returns the true plaintext length, which trims the spare byte: 16 bytes of
    // input, a tag alone, give a buffer of 1 that ends up empty.
    out.resize(decryptInto(ad, ciphertext, out.data()));
    return out;
}

std::size_t CipherState::decryptInto(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                     std::uint8_t* out) {
    if (!key) {
        if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
        return ciphertext.size();
    }
    if (n == lastCounter) throw NoiseFailure(NoiseError::nonceExhausted);
    if (ciphertext.size() < tagBytes) throw NoiseFailure(NoiseError::decryptFailed);
    const auto iv = nonce(n);
    const std::size_t size = ciphertext.size() - tagBytes;
    // The tag is copied out because the ctrl call takes a non-const pointer.
    std::uint8_t tag[tagBytes];
    std::memcpy(tag, ciphertext.data() + size, tagBytes);
    MessageCipher& cipher = MessageCipher::ofThisThread();
    WipeAfter wiped{cipher};
    EVP_CIPHER_CTX* ctx = cipher.begin(false, *key, iv);
    int adLength = 0, length = 0, finalLength = 0;
    // Plaintext reaches out before the final call has checked the tag, so the contents of out
    // count only if this function returns normally.
    const bool opened =
        (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &adLength, ad.data(), cipherLength(ad.size())) == 1) &&
        (size == 0 || EVP_DecryptUpdate(ctx, out, &length, ciphertext.data(), cipherLength(size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagBytes), tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, out + length, &finalLength) == 1;
    if (!opened) {
        // Nothing of a forged message is returned; the buffer goes wiped.
        sodium_memzero(out, size);
        throw NoiseFailure(NoiseError::decryptFailed);
    }
    // The counter advances only for a message that opened. A rejected one leaves n unchanged, so
    // the genuine message with that counter can still be read.
    ++n;
    return size;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocolName) {
    ensureSodium();
    h.fill(0);
    // A name of up to 32 bytes is used as it is, padded with zeros; a longer one is replaced by
    // its SHA-256. Either way ck starts out equal to h.
    if (protocolName.size() <= h.size())
        std::copy(protocolName.begin(), protocolName.end(), h.begin());
    else
        crypto_hash_sha256(h.data(), reinterpret_cast<const std::uint8_t*>(protocolName.data()), protocolName.size());
    ck = h;
}

SymmetricState::~SymmetricState() { wipe(ck); }

void SymmetricState::mixHash(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, h.data(), h.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, h.data());
}

// Moves the chaining key forward and rekeys the cipher, so what is sealed next depends on every
// secret mixed in so far. The bindings name the members of the returned pair itself, so wiping
// them leaves no other copy in it.
void SymmetricState::mixKey(std::span<const std::uint8_t> dhOutput) {
    auto [nextCk, k] = noiseHKDF(ck, dhOutput);
    ck = nextCk;
    cipher = CipherState(k);
    wipe(nextCk);
    wipe(k);
}

// The hash before this message serves as associated data, binding the ciphertext to everything
// that came earlier. The ciphertext, not the plaintext, is then mixed in, as that is what both
// sides have.
Bytes SymmetricState::encryptAndHash(std::span<const std::uint8_t> plaintext) {
    Bytes c = cipher.encrypt(h, plaintext);
    mixHash(c);
    return c;
}

Bytes SymmetricState::decryptAndHash(std::span<const std::uint8_t> ciphertext) {
    // Decryption must come before mixHash, because the sender sealed with the hash as it stood
    // before this ciphertext. If it throws, h is left unchanged.
    Bytes p = cipher.decrypt(h, ciphertext);
    mixHash(ciphertext);
    return p;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    auto [k1, k2] = noiseHKDF(ck, {});
    std::pair<CipherState, CipherState> states{CipherState(k1), CipherState(k2)};
    wipe(k1);
    wipe(k2);
    return states;
}

namespace {

void mixKeyWith(SymmetricState& ss, const X25519PrivateKey& own, std::span<const std::uint8_t> remote) {
    Key32 shared = x25519(own, remote);
    ss.mixKey(shared);
    wipe(shared);
}

}  // namespace

// ---- Responder ----

NoiseIKResponder::NoiseIKResponder(const X25519PrivateKey& staticKey, std::span<const std::uint8_t> prologue,
                                   const X25519PrivateKey& ephemeral)
    : ss_(noiseProtocolName), s_(staticKey), e_(ephemeral) {
    // The prologue and then the responder's static key, in the same order as the initiator's
    // constructor, or the first decryption fails.
    ss_.mixHash(prologue);
    ss_.mixHash(s_.publicKey());  // IK pre-message: the phone already knows this key
}

NoiseIKResponder::ReadMessage1Result NoiseIKResponder::readMessage1(std::span<const std::uint8_t> message) {
    // At least 96 bytes: a 32-byte ephemeral key, the static key sealed to 32 + 16 = 48, and the
    // tag of a payload that may be empty. A message of 100 bytes carries 4 bytes of payload.
    if (message.size() < 32 + 48 + tagBytes) throw NoiseFailure(NoiseError::badMessageLength);
    // e
    re_.assign(message.begin(), message.begin() + 32);
    ss_.mixHash(re_);
    // es
    mixKeyWith(ss_, s_, re_);
    // s
    rs_ = ss_.decryptAndHash(message.subspan(32, 48));
    // ss
    mixKeyWith(ss_, s_, rs_);
    // Opens only if the sender holds the private half of rs_, since the key now includes the
    // static-static secret.
    Bytes payload = ss_.decryptAndHash(message.subspan(80));
    return {std::move(payload), rs_};
}

// Needs readMessage1 to have succeeded first: it uses the re_ and rs_ stored there and continues
// from the same ss_.
NoiseIKResponder::WriteMessage2Result NoiseIKResponder::writeMessage2(std::span<const std::uint8_t> payload) {
    // e
    Bytes message = e_.publicKey();
    ss_.mixHash(message);
    // ee, se
    mixKeyWith(ss_, e_, re_);
    // The initiator reaches the same secret from the other end, with its static key and this
    // side's ephemeral.
    mixKeyWith(ss_, e_, rs_);
    Bytes sealed = ss_.encryptAndHash(payload);
    message.insert(message.end(), sealed.begin(), sealed.end());
    auto [c1, c2] = ss_.split();
    // The two states are passed in the opposite order to readMessage2, so that what one side seals
    // with, the other opens with. The final h is the same on both ends.
    return {std::move(message), NoiseTransport(c2, c1, Bytes(ss_.h.begin(), ss_.h.end()), rs_)};
}

// ---- Initiator ----

NoiseIKInitiator::NoiseIKInitiator(const X25519PrivateKey& staticKey, std::span<const std::uint8_t> remoteStatic,
                                   std::span<const std::uint8_t> prologue, const X25519PrivateKey& ephemeral)
    : ss_(noiseProtocolName), s_(staticKey), e_(ephemeral), rs_(remoteStatic.begin(), remoteStatic.end()) {
    ss_.mixHash(prologue);
    ss_.mixHash(rs_);
}

// The result is the 32-byte ephemeral key, 48 bytes of sealed static key and the sealed payload,
// so a 10-byte payload gives 32 + 48 + 26 = 106 bytes.
Bytes NoiseIKInitiator::writeMessage1(std::span<const std::uint8_t> payload) {
    // e
    Bytes message = e_.publicKey();
    ss_.mixHash(message);
    // es
    mixKeyWith(ss_, e_, rs_);
    // s
    Bytes sealedStatic = ss_.encryptAndHash(s_.publicKey());
    message.insert(message.end(), sealedStatic.begin(), sealedStatic.end());
    // ss
    mixKeyWith(ss_, s_, rs_);
    Bytes sealed = ss_.encryptAndHash(payload);
    message.insert(message.end(), sealed.begin(), sealed.end());
    return message;
}

NoiseIKInitiator::ReadMessage2Result NoiseIKInitiator::readMessage2(std::span<const std::uint8_t> message) {
    // Once a message 2 has been accepted, a second is refused: the handshake state has already
    // been split into transport keys.
    if (done_) throw NoiseFailure(NoiseError::wrongState);
    if (message.size() < 32 + tagBytes) throw NoiseFailure(NoiseError::badMessageLength);
    // e
    auto re = message.first(32);
    ss_.mixHash(re);
    // ee, se
    mixKeyWith(ss_, e_, re);
    mixKeyWith(ss_, s_, re);
    Bytes payload = ss_.decryptAndHash(message.subspan(32));
    auto [c1, c2] = ss_.split();
    done_ = true;
    return {std::move(payload), NoiseTransport(c1, c2, Bytes(ss_.h.begin(), ss_.h.end()), rs_)};
}

}  // namespace corvane
