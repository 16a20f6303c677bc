/*
 * Runs the two-message Noise IK handshake between a phone as initiator and a Mac as responder,
 * then the encrypted transport that comes out of it. A Pair holds the static keys and prologue and
 * makes fresh handshake states; handshake() takes them through both messages and returns the two
 * transports as a Session. Failures are compared by error kind, since a wrong length, a wrong
 * state and a failed decryption must stay distinguishable. Many tests read or set the counter n
 * directly, because both ends must agree on it for a message to open. The last tests exercise
 * CipherState and SymmetricState on their own.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/Spec.h"

using namespace corvane;

namespace {

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// X25519PrivateKey::fromRaw is given Bytes in these tests, while raw() yields a fixed-size key.
Bytes bytesOfKey(const Key32& k) { return Bytes(k.begin(), k.end()); }

// The return type is that of Error::kind, so Error must be constructible from its kind. An
// exception of another type escapes and fails the test through GoogleTest. If nothing is thrown,
// the failure is recorded here and a value-initialized kind is returned so that the caller can
// finish.
template <class Error, class F>
auto kindOf(F&& f) -> decltype(Error(std::declval<decltype(Error::kind)>()).kind) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind;
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

template <class F>
NoiseError noiseErrorOf(F&& f) {
    return kindOf<NoiseFailure>(std::forward<F>(f));
}

// One phone and one Mac with fresh keys.
struct Pair {
    X25519PrivateKey phone = X25519PrivateKey::generate();
    X25519PrivateKey mac = X25519PrivateKey::generate();
    Bytes prologue = Spec::prologue("tcp");

    // Each call generates a new ephemeral key, so two initiators of one Pair write different first
    // messages under the same static keys.
    NoiseIKInitiator initiator() const {
        return NoiseIKInitiator(phone, mac.publicKey(), prologue, X25519PrivateKey::generate());
    }
    NoiseIKResponder responder() const { return NoiseIKResponder(mac, prologue, X25519PrivateKey::generate()); }
};

struct Session {
    NoiseTransport phone;
    NoiseTransport mac;
};

// The order is fixed: the responder must read message 1 before it can write message 2, because
// each step mixes into the state left by the one before.
Session handshake(const Pair& pair) {
    auto initiator = pair.initiator();
    auto responder = pair.responder();
    Bytes m1 = initiator.writeMessage1();
    responder.readMessage1(m1);
    auto [m2, macTransport] = responder.writeMessage2();
    auto reply = initiator.readMessage2(m2);
    return {reply.transport, macTransport};
}

}  // namespace

TEST(NoiseVector, PublishedVectorHoldsForBothRoles) {
    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/noise-ik-25519-chachapoly-sha256.json");
    ASSERT_TRUE(in) << "missing test vector";
    auto v = nlohmann::json::parse(in)["vectors"][0];
    ASSERT_EQ(v["protocol_name"], noiseProtocolName);
    // The vector supplies the ephemeral keys too. With random ones the ciphertexts could not be
    // compared byte for byte.
    auto key = [&](const char* name) { return X25519PrivateKey::fromRaw(hex(v[name].get<std::string>())); };
    auto field = [&](const nlohmann::json& j, const char* name) { return hex(j[name].get<std::string>()); };

    NoiseIKInitiator initiator(key("init_static"), field(v, "init_remote_static"), field(v, "init_prologue"),
                               key("init_ephemeral"));
    NoiseIKResponder responder(key("resp_static"), field(v, "resp_prologue"), key("resp_ephemeral"));
    const auto& messages = v["messages"];
    // Stops the test here if an entry is absent, since nlohmann's const operator[] does not check
    // array bounds.
    ASSERT_GE(messages.size(), 2u);

    Bytes m1 = initiator.writeMessage1(field(messages[0], "payload"));
    EXPECT_EQ(m1, field(messages[0], "ciphertext"));
    auto read1 = responder.readMessage1(m1);
    EXPECT_EQ(read1.payload, field(messages[0], "payload"));
    // In IK the initiator's static key travels encrypted in message 1, so the responder learns it
    // from this read.
    EXPECT_EQ(read1.remoteStatic, key("init_static").publicKey());

    auto [m2, macTransport] = responder.writeMessage2(field(messages[1], "payload"));
    EXPECT_EQ(m2, field(messages[1], "ciphertext"));
    auto read2 = initiator.readMessage2(m2);
    EXPECT_EQ(read2.payload, field(messages[1], "payload"));
    NoiseTransport phoneTransport = read2.transport;

    EXPECT_EQ(phoneTransport.handshakeHash(), field(v, "handshake_hash"));
    EXPECT_EQ(macTransport.handshakeHash(), field(v, "handshake_hash"));

    // After the handshake the initiator and responder take turns, starting with the initiator.
    for (std::size_t i = 2; i < messages.size(); ++i) {
        // Messages 0 and 1 were the handshake, so 2 and 4 go from phone to Mac, and 3 and 5 the
        // other way. None may be skipped, as the counters on both sides would then differ.
        bool fromInitiator = i % 2 == 0;
        NoiseTransport& sender = fromInitiator ? phoneTransport : macTransport;
        NoiseTransport& receiver = fromInitiator ? macTransport : phoneTransport;
        Bytes sealed = sender.encrypt(field(messages[i], "payload"));
        EXPECT_EQ(sealed, field(messages[i], "ciphertext")) << "message " << i;
        EXPECT_EQ(receiver.decrypt(sealed), field(messages[i], "payload")) << "message " << i;
    }
}

TEST(NoiseHandshake, InitiatorAndResponderAgree) {
    Pair pair;
    auto initiator = pair.initiator();
    auto responder = pair.responder();
    Bytes m1 = initiator.writeMessage1();
    // 32 bytes of ephemeral key, 32 + 16 of encrypted static key with its tag, and 16 for the tag
    // of the empty payload.
    EXPECT_EQ(m1.size(), 96u);
    auto read1 = responder.readMessage1(m1);
    EXPECT_TRUE(read1.payload.empty());
    auto [m2, mac] = responder.writeMessage2();
    // 32 bytes of ephemeral key and the 16-byte tag of the empty payload.
    EXPECT_EQ(m2.size(), 48u);
    auto [payload, phone] = initiator.readMessage2(m2);
    EXPECT_TRUE(payload.empty());
    EXPECT_TRUE(initiator.done());

    EXPECT_EQ(phone.handshakeHash(), mac.handshakeHash());
    EXPECT_EQ(phone.handshakeHash().size(), 32u);
    EXPECT_EQ(mac.remoteStatic(), pair.phone.publicKey());
    EXPECT_EQ(phone.remoteStatic(), pair.mac.publicKey());
    EXPECT_EQ(mac.decrypt(phone.encrypt(bytesOf("to the Mac"))), bytesOf("to the Mac"));
    EXPECT_EQ(phone.decrypt(mac.encrypt(bytesOf("to the phone"))), bytesOf("to the phone"));
}

TEST(NoiseHandshake, MessageLengthLimits) {
    Pair pair;
    auto initiator = pair.initiator();
    Bytes m1 = initiator.writeMessage1();
    auto responder = pair.responder();
    EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(std::span(m1).first(95)); }), NoiseError::badMessageLength);

    // A new responder reads the full message, so this part does not rely on what the failed read
    // left behind.
    auto fresh = pair.responder();
    fresh.readMessage1(m1);
    Bytes m2 = fresh.writeMessage2().message;
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(std::span(m2).first(47)); }), NoiseError::badMessageLength);
    // The same initiator still accepts the whole message after refusing 47 bytes of it, so a bad
    // length does not use up the state. Once it is done, a further read is a state error, not a
    // decryption error.
    initiator.readMessage2(m2);
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(m2); }), NoiseError::wrongState);
}

TEST(NoiseHandshake, WrongPrologueOrWrongMacKeyFailsOnTheStaticKey) {
    Pair pair;
    Bytes m1 = pair.initiator().writeMessage1();
    // The prologue is not sent. Each side mixes its own into the handshake hash, which
    // authenticates the encrypted static key, so a difference first shows when that key is
    // decrypted.
    NoiseIKResponder ble(pair.mac, Spec::prologue("ble"), X25519PrivateKey::generate());
    EXPECT_EQ(noiseErrorOf([&] { ble.readMessage1(m1); }), NoiseError::decryptFailed);

    X25519PrivateKey otherMac = X25519PrivateKey::generate();
    // This initiator agrees on a secret with another Mac's key, so the real Mac derives a
    // different cipher key.
    NoiseIKInitiator misled(pair.phone, otherMac.publicKey(), pair.prologue, X25519PrivateKey::generate());
    auto responder = pair.responder();
    EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(misled.writeMessage1()); }), NoiseError::decryptFailed);
}

TEST(NoiseHandshake, AnyFlippedBitOfMessage1IsRefused) {
    Pair pair;
    Bytes m1 = pair.initiator().writeMessage1(bytesOf("hi"));
    ASSERT_EQ(m1.size(), 98u);
    for (std::size_t i = 0; i < m1.size(); ++i) {
        // The lowest and highest bit of each byte. Bit 7 of byte 31 matters most: X25519 ignores
        // that bit of a public key, so the shared secret stays the same, and the flip is caught
        // because the raw ephemeral bytes go into the handshake hash.
        for (int bit : {0, 7}) {
            Bytes tampered = m1;
            tampered[i] ^= static_cast<std::uint8_t>(1 << bit);
            auto responder = pair.responder();
            EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(tampered); }), NoiseError::decryptFailed)
                << "byte " << i << " bit " << bit;
        }
    }
}

TEST(NoiseHandshake, FlippedBitOfMessage2IsRefused) {
    Pair pair;
    auto initiator = pair.initiator();
    auto responder = pair.responder();
    responder.readMessage1(initiator.writeMessage1());
    Bytes m2 = responder.writeMessage2().message;
    // Byte 40 lies in the payload's tag, which fills bytes 32 to 47.
    m2[40] ^= 1;
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(m2); }), NoiseError::decryptFailed);
    EXPECT_FALSE(initiator.done());
}

TEST(NoiseHandshake, LowOrderEphemeralIsRefusedByTheKeyAgreement) {
    Pair pair;
    Bytes m1 = pair.initiator().writeMessage1();
    std::fill(m1.begin(), m1.begin() + 32, 0);  // the point 0 has order 4
    auto responder = pair.responder();
    // An all-zero ephemeral leads to an all-zero shared secret. It is refused at the key
    // agreement, before any decryption, hence the other exception type.
    EXPECT_EQ(kindOf<KeyAgreementFailure>([&] { responder.readMessage1(m1); }), KeyAgreementError::rejectedKey);
}

TEST(NoiseKeys, KeySizesAreChecked) {
    EXPECT_EQ(kindOf<KeyAgreementFailure>([] { X25519PrivateKey::fromRaw(Bytes(31, 1)); }),
              KeyAgreementError::incorrectKeySize);
    auto key = X25519PrivateKey::generate();
    EXPECT_EQ(kindOf<KeyAgreementFailure>([&] { x25519(key, Bytes(33, 9)); }), KeyAgreementError::incorrectKeySize);
    auto other = X25519PrivateKey::generate();
    // Both sides must reach the same secret, each from its own private key and the other's public
    // key.
    EXPECT_EQ(x25519(key, other.publicKey()), x25519(other, key.publicKey()));
    EXPECT_EQ(X25519PrivateKey::fromRaw(bytesOfKey(key.raw())).publicKey(), key.publicKey());
}

TEST(NoiseTransportCounters, EachDirectionCountsFromZero) {
    Session s = handshake(Pair{});
    Bytes first = s.phone.encrypt(bytesOf("one"));
    Bytes second = s.phone.encrypt(bytesOf("two"));
    // n is the counter for the next message: "one" used 0 and "two" used 1.
    EXPECT_EQ(s.phone.send().n, 2u);

    // The wire nonce is 4 zero bytes and the counter little-endian: check against the bare cipher.
    auto nonce = CipherState::nonce(1);
    EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    Bytes plain(3);
    unsigned long long length = 0;
    // Opens the second message with the Mac's key but without its transport, so the Mac's counter
    // stays at 0 and the messages can still be read in order below.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, second.data(), second.size(),
                                                        nullptr, 0, nonce.data(), s.mac.receive().key->data()),
              0);
    EXPECT_EQ(plain, bytesOf("two"));

    EXPECT_EQ(s.mac.decrypt(first), bytesOf("one"));
    EXPECT_EQ(s.mac.receive().n, 1u);
    EXPECT_EQ(s.mac.decrypt(second), bytesOf("two"));
    // Receiving does not move the counter for sending.
    EXPECT_EQ(s.mac.send().n, 0u);
}

TEST(NoiseTransportCounters, ReplayedDroppedOrTamperedMessagesFailWithoutAdvancing) {
    Session s = handshake(Pair{});
    Bytes first = s.phone.encrypt(bytesOf("one"));
    Bytes second = s.phone.encrypt(bytesOf("two"));
    Bytes third = s.phone.encrypt(bytesOf("three"));

    // "two" was sealed with counter 1 while the Mac still expects 0. A failure must leave the
    // counter alone, or one bad message would lock out the genuine one that follows.
    EXPECT_EQ(noiseErrorOf([&] { s.mac.decrypt(second); }), NoiseError::decryptFailed);  // first was dropped
    EXPECT_EQ(s.mac.receive().n, 0u);
    Bytes tampered = first;
    tampered.back() ^= 0x80;
    EXPECT_EQ(noiseErrorOf([&] { s.mac.decrypt(tampered); }), NoiseError::decryptFailed);
    EXPECT_EQ(s.mac.receive().n, 0u);

    EXPECT_EQ(s.mac.decrypt(first), bytesOf("one"));
    // The Mac now expects counter 1, so a message sealed with 0 no longer opens.
    EXPECT_EQ(noiseErrorOf([&] { s.mac.decrypt(first); }), NoiseError::decryptFailed);  // replayed
    EXPECT_EQ(s.mac.receive().n, 1u);
    EXPECT_EQ(s.mac.decrypt(second), bytesOf("two"));
    EXPECT_EQ(s.mac.decrypt(third), bytesOf("three"));
}

TEST(NoiseTransportCounters, AHandedOverSideLeavesNoCipherBehind) {
    Session s = handshake(Pair{});
    Bytes first = s.phone.encrypt(bytesOf("one"));
    // The receiving cipher moves out with its key and counter. The emptied side has to raise
    // wrongState, because a CipherState without a key returns its input unchanged.
    CipherState receiving = s.mac.handOverReceive();
    // What stays only sends: it neither decrypts nor passes bytes through.
    EXPECT_EQ(noiseErrorOf([&] { s.mac.decrypt(first); }), NoiseError::wrongState);
    EXPECT_EQ(noiseErrorOf([&] { s.mac.handOverReceive(); }), NoiseError::wrongState);
    EXPECT_EQ(receiving.decrypt({}, first), bytesOf("one"));
    EXPECT_EQ(s.phone.decrypt(s.mac.encrypt(bytesOf("two"))), bytesOf("two"));

    // The counter goes along: "two" used 0, so "three" is sealed with 1, which is what the phone
    // expects next.
    CipherState sending = s.mac.handOverSend();
    EXPECT_EQ(noiseErrorOf([&] { s.mac.encrypt(bytesOf("three")); }), NoiseError::wrongState);
    EXPECT_EQ(s.phone.decrypt(sending.encrypt({}, bytesOf("three"))), bytesOf("three"));
}

TEST(NoiseTransportCounters, EmptyAndShortCiphertexts) {
    Session s = handshake(Pair{});
    Bytes empty = s.mac.encrypt({});
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_TRUE(s.phone.decrypt(empty).empty());
    // One byte less than a tag cannot be a message, and the counter stays at 1 from the empty
    // message before.
    EXPECT_EQ(noiseErrorOf([&] { s.phone.decrypt(Bytes(15, 0)); }), NoiseError::decryptFailed);
    EXPECT_EQ(s.phone.receive().n, 1u);
}

TEST(NoiseTransportCounters, LastCounterIsNeverUsed) {
    Session s = handshake(Pair{});
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Both counters are set by hand to the last usable value, 2^64 - 2. The maximum itself is
    // reserved by Noise.
    s.phone.send().n = last - 1;
    s.mac.receive().n = last - 1;
    EXPECT_EQ(s.mac.decrypt(s.phone.encrypt(bytesOf("x"))), bytesOf("x"));
    EXPECT_EQ(s.phone.send().n, last);
    EXPECT_EQ(noiseErrorOf([&] { s.phone.encrypt(bytesOf("y")); }), NoiseError::nonceExhausted);
    // Twenty zero bytes would otherwise fail to decrypt, so this shows that exhaustion is checked
    // first.
    EXPECT_EQ(noiseErrorOf([&] { s.mac.decrypt(Bytes(20, 0)); }), NoiseError::nonceExhausted);
    // The refused call must not wrap the counter to 0, which would reuse a nonce under the same
    // key.
    EXPECT_EQ(s.phone.send().n, last);
}

TEST(NoiseCipherState, WithoutAKeyPassesBytesThrough) {
    CipherState plain;
    Bytes data = bytesOf("clear");
    EXPECT_EQ(plain.encrypt(bytesOf("ad"), data), data);
    EXPECT_EQ(plain.decrypt(bytesOf("ad"), data), data);
    // Three bytes are shorter than a tag, which is fine here because no tag exists without a key.
    EXPECT_EQ(plain.decrypt({}, Bytes(3, 1)), Bytes(3, 1));
    EXPECT_EQ(plain.n, 0u);
}

TEST(NoiseCipherState, AssociatedDataIsBound) {
    Key32 key{};
    key[0] = 1;
    CipherState sender(key), receiver(key);
    Bytes sealed = sender.encrypt(bytesOf("h1"), bytesOf("secret"));
    // The associated data is authenticated but not part of the sealed bytes, so the receiver must
    // supply the same value. After this failure the counter is still 0 and the correct value
    // succeeds.
    EXPECT_EQ(noiseErrorOf([&] { receiver.decrypt(bytesOf("h2"), sealed); }), NoiseError::decryptFailed);
    EXPECT_EQ(receiver.decrypt(bytesOf("h1"), sealed), bytesOf("secret"));
}

TEST(NoiseSymmetricState, LongProtocolNamesAreHashed) {
    // This name is exactly 32 bytes, the size of h, so it is copied as it is. The chaining key ck
    // starts as a copy of h, and no cipher key is set yet.
    SymmetricState exact(noiseProtocolName);
    EXPECT_EQ(Bytes(exact.h.begin(), exact.h.end()), bytesOf(noiseProtocolName));
    EXPECT_EQ(exact.ck, exact.h);
    EXPECT_FALSE(exact.cipher.key);

    SymmetricState shortName("Noise_X");
    // A shorter name is padded with zeros: seven characters fill h[0] to h[6], and h[7] is the
    // first padding byte.
    EXPECT_EQ(shortName.h[6], 'X');
    EXPECT_EQ(shortName.h[7], 0);

    // At 33 characters this name is one too long to copy, so h becomes its SHA-256 digest, even
    // though the name itself mentions another hash.
    std::string longName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
    SymmetricState hashed(longName);
    Key32 digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(longName.data()), longName.size());
    EXPECT_EQ(hashed.h, digest);
}
