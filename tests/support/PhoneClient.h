#pragma once
// A phone for end-to-end tests and for pairing by hand: TCP to the Mac, frames, the plain key
// request, the Noise IK initiator, encrypted JSON messages, every way of pairing, sessions and
// keep-alive. The calls are synchronous; every wait has a time-out in real time, which only
// bounds how long a broken test hangs.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/PairLink.h"
#include "CorvaneCore/link/Types.h"

namespace corvane::test {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultWait{5000};

// A phone's static X25519 key pair: what the Mac knows the phone by.
struct PhoneIdentity {
    Bytes privateKey;  // 32 bytes
    Bytes publicKey;   // 32 bytes

    static PhoneIdentity generate();
    // The private key's 32 bytes in a file that only the user can read; nothing when the file is
    // missing or does not hold a key.
    static std::optional<PhoneIdentity> load(const std::filesystem::path& file);
    void save(const std::filesystem::path& file) const;
    // The phone's device ID, as the Mac reports it in "pair.ok".
    std::string pid() const;
};

// What the Mac answers to the plain key request.
struct KeyReply {
    Bytes computerKey;
    std::string name;
};

// How a pairing hello asks to be let in.
struct PairAdmission {
    std::optional<std::string> code;
    std::optional<Bytes> token;
    bool nearby = false;

    static PairAdmission byCode(std::string code) { return {std::move(code), std::nullopt, false}; }
    static PairAdmission byToken(Bytes token) { return {std::nullopt, std::move(token), false}; }
    static PairAdmission byNearbyClaim() { return {std::nullopt, std::nullopt, true}; }
};

// Something arrived that the test did not expect, or nothing arrived in time.
struct PhoneError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The byte stream under a phone when it is not TCP (Bluetooth LE in the tests).
class PhoneTransport {
public:
    virtual ~PhoneTransport() = default;
    // The link's transport name, as the Noise prologue carries it: "tcp" or "ble".
    virtual std::string name() const = 0;
    // Throws PhoneError when the Mac cannot be reached.
    virtual void open() = 0;
    virtual bool isOpen() const = 0;
    virtual void send(const Bytes& bytes) = 0;
    // Bytes that arrived: empty when nothing came within `wait`; nothing once the Mac ended the stream.
    virtual std::optional<Bytes> receive(Millis wait) = 0;
    virtual void close() = 0;
};

class PhoneClient {
public:
    PhoneClient(std::string host, std::uint16_t port, PhoneIdentity identity = PhoneIdentity::generate());
    // A phone over another transport.
    explicit PhoneClient(std::shared_ptr<PhoneTransport> transport, PhoneIdentity identity = PhoneIdentity::generate());
    ~PhoneClient();
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    const PhoneIdentity& identity() const { return identity_; }

    // ---- the plain level --------------------------------------------------------------
    // Opens the TCP connection (done by the calls below when needed). Throws when refused.
    void open();
    void sendFrame(const Bytes& payload);
    void sendBytes(const Bytes& bytes);
    // The next frame's payload; nothing on time-out or when the Mac has closed.
    std::optional<Bytes> receiveFrame(Millis wait = kDefaultWait);
    // Waits until the Mac closes the connection; frames that arrive first are kept for later reads.
    bool waitClosed(Millis wait = kDefaultWait);
    bool closed() const { return peerClosed_; }
    void close();

    // The plain key request on this (fresh) connection: sends the marker and reads the reply in
    // the clear. Nothing when the Mac closes without one.
    std::optional<KeyReply> requestKey(Millis wait = kDefaultWait);

    // ---- the secure channel -----------------------------------------------------------
    // Noise IK towards the Mac's static key. Throws when the Mac does not answer message 2.
    void handshake(const Bytes& computerKey);
    bool secured() const;
    const Bytes& handshakeHash() const;

    void send(const Message& message);
    // The next message, decrypted; nothing on time-out or close. A frame that does not decrypt throws.
    std::optional<Message> receive(Millis wait = kDefaultWait);
    // The next message, which must be of this type; throws PhoneError naming what came instead.
    Message expect(std::string_view type, Millis wait = kDefaultWait);
    // Reads until a message of this type arrives, dropping the others; throws on time-out or close.
    Message waitFor(std::string_view type, Millis wait = kDefaultWait);
    // Sends a request and gives the next message that is not a "state" push; throws on time-out or close.
    Message ask(const Message& request, Millis wait = kDefaultWait);
    // Expects {"t":"bye"} and then the close; returns the reason.
    std::string expectBye(Millis wait = kDefaultWait);

    // ---- sessions ----------------------------------------------------------------------
    // Hello of a paired phone; returns the welcome (the "state" that follows is kept in lastState()).
    // Throws with the bye reason when the Mac turns the phone away.
    Message connectSession(const Bytes& computerKey, Millis wait = kDefaultWait);
    Message hello(std::string_view mode, Message extra = Message::object());
    const std::optional<Message>& lastState() const { return lastState_; }

    // Keep-alive: "ping" answered by "pong" with the same id and ts.
    Message ping(std::int64_t id = 1, Millis wait = kDefaultWait);
    void held();

    // ---- pairing -----------------------------------------------------------------------
    // Sends the pairing hello (with a commitment to a fresh nonce) and returns the answer:
    // "pair.pending" or a "bye".
    Message pairHello(const PairAdmission& admission, std::string name = "Test phone");
    // Reveals the nonce after "pair.pending" and returns the check code the phone shows.
    std::string reveal();
    // The check code from this handshake and the two nonces (after pairHello's "pair.pending").
    std::string checkCode() const;
    // Sends a chosen nonce in "pair.reveal" (to test a bad reveal).
    void revealNonce(const Bytes& nonce);

    // Key request (when no key is given), handshake, hello, pending and reveal in one go; returns
    // the check code. The Mac then asks its user; "pair.ok" follows on Allow.
    std::string startPairing(const PairAdmission& admission, std::optional<Bytes> computerKey = std::nullopt,
                             std::string name = "Test phone");
    // The whole pairing from a pairing link: handshake with the link's key, its token.
    std::string startPairing(const PairLink& link, std::string name = "Test phone");
    // After Allow: "pair.ok", "welcome" and "state" in this order; returns "pair.ok".
    Message finishPairing(Millis wait = kDefaultWait);

    const std::optional<Bytes>& computerKey() const { return computerKey_; }
    const std::optional<Message>& lastWelcome() const { return lastWelcome_; }

    struct Impl;

private:
    std::string host_;
    std::uint16_t port_;
    PhoneIdentity identity_;
    std::unique_ptr<Impl> impl_;
    bool peerClosed_ = false;
    std::optional<Bytes> computerKey_;
    Bytes phoneNonce_;
    Bytes computerNonce_;
    std::optional<Message> lastState_;
    std::optional<Message> lastWelcome_;
};

}  // namespace corvane::test
