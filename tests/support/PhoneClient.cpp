/*
 * Plays the phone's end of the link: bytes from a TCP socket or a PhoneTransport go through one
 * FrameReader, and frames become JSON messages once the Noise handshake has produced a transport
 * to decrypt them. Sending takes the same path backwards and opens the connection when needed. The
 * session and pairing calls are scripts over send and receive that keep the protocol's order:
 * handshake, hello, then the answers. peerClosed_ is set only while reading, so a close by the Mac
 * is noticed by a read, not by a write.
 */
#include "tests/support/PhoneClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Noise.h"
#include "CorvaneCore/link/Spec.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace corvane::test {

namespace {

const std::string_view kKeyRequestMarker = "CorvaneConsole/key?1";

Bytes randomBytes(std::size_t n) {
    // sodium_init gives 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    Bytes out(n);
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string describe(const Message& message) { return message.dump(); }

}  // namespace

// ---- PhoneIdentity ------------------------------------------------------------------

PhoneIdentity PhoneIdentity::generate() {
    auto key = X25519PrivateKey::generate();
    return {Bytes(key.raw().begin(), key.raw().end()), key.publicKey()};
}

std::optional<PhoneIdentity> PhoneIdentity::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than a key, so that a file which is too long shows: a 40-byte file reads 33
    // bytes and a 31-byte file 31, and both are refused.
    Bytes raw(33);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    if (in.gcount() != 32) return std::nullopt;
    raw.resize(32);
    auto key = X25519PrivateKey::fromRaw(raw);
    return PhoneIdentity{raw, key.publicKey()};
}

void PhoneIdentity::save(const std::filesystem::path& file) const {
    // Written under a temporary name with owner-only permissions, then moved into place.
    auto temp = file;
    // In the same folder, so the rename stays within one file system and replaces an old key in
    // one step; a failure before it leaves the old file as it was.
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("can't write " + temp.string());
    bool ok = ::write(fd, privateKey.data(), privateKey.size()) == static_cast<ssize_t>(privateKey.size());
    // fsync stands first in the condition so that it runs even after a short write.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) throw std::runtime_error("can't write " + temp.string());
    std::filesystem::rename(temp, file);
}

std::string PhoneIdentity::pid() const { return deviceID(publicKey); }

// ---- the connection ---------------------------------------------------------------------

struct PhoneClient::Impl {
    // Declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context io;
    tcp::socket socket{io};
    FrameReader reader;
    std::deque<Bytes> frames;
    std::optional<NoiseTransport> transport;
    std::array<std::uint8_t, 65536> chunk{};
    std::shared_ptr<PhoneTransport> link;  // instead of the socket, when set
};

PhoneClient::PhoneClient(std::string host, std::uint16_t port, PhoneIdentity identity)
    : host_(std::move(host)), port_(port), identity_(std::move(identity)), impl_(std::make_unique<Impl>()) {}

PhoneClient::PhoneClient(std::shared_ptr<PhoneTransport> transport, PhoneIdentity identity)
    : port_(0), identity_(std::move(identity)), impl_(std::make_unique<Impl>()) {
    impl_->link = std::move(transport);
}

PhoneClient::~PhoneClient() { close(); }

// Does nothing when already open, so sendBytes can call it before every write.
void PhoneClient::open() {
    if (impl_->link) {
        if (!impl_->link->isOpen()) impl_->link->open();
        return;
    }
    if (impl_->socket.is_open()) return;
    tcp::resolver resolver(impl_->io);
    asio::connect(impl_->socket, resolver.resolve(host_, std::to_string(port_)));
    impl_->socket.set_option(tcp::no_delay(true));
}

void PhoneClient::close() {
    if (impl_->link) {
        impl_->link->close();
        return;
    }
    // Shutting down a connection that the Mac has reset fails; the error is dropped because the
    // destructor comes through here and must not throw.
    boost::system::error_code ignored;
    if (impl_->socket.is_open()) {
        impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
        impl_->socket.close(ignored);
    }
}

void PhoneClient::sendBytes(const Bytes& bytes) {
    open();
    if (impl_->link) {
        impl_->link->send(bytes);
        return;
    }
    boost::system::error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes), ec);
    // A Mac that already closed shows up on the next read; a failed write tells nothing more.
}

void PhoneClient::sendFrame(const Bytes& payload) { sendBytes(Framing::frame(payload)); }

// Looks at frames put back by waitClosed, then at complete frames in the reader, then for new
// bytes. The first two come before the checks for close and time-out, so frames that arrived ahead
// of a close are still handed out after it. One read may bring half a frame or several, hence the
// loop.
std::optional<Bytes> PhoneClient::receiveFrame(Millis wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!impl_->frames.empty()) {
            auto frame = std::move(impl_->frames.front());
            impl_->frames.pop_front();
            return frame;
        }
        if (auto frame = impl_->reader.next()) return frame;
        if (impl_->link) {
            if (peerClosed_ || !impl_->link->isOpen()) return std::nullopt;
            auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
            if (left <= Millis::zero()) return std::nullopt;
            auto got = impl_->link->receive(left);
            if (!got) peerClosed_ = true;
            else if (got->empty()) return std::nullopt;
            else impl_->reader.append(*got);
            continue;
        }
        if (peerClosed_ || !impl_->socket.is_open()) return std::nullopt;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;

        bool finished = false;
        boost::system::error_code result;
        std::size_t got = 0;
        // Asynchronous because a blocking read has no time-out. The handler writes to locals of
        // this pass by reference, so it must have run before the pass ends.
        impl_->socket.async_read_some(asio::buffer(impl_->chunk), [&](const boost::system::error_code& ec, std::size_t n) {
            finished = true;
            result = ec;
            got = n;
        });
        // A context that ran out of work on an earlier pass stays stopped, and run_for would
        // return at once without reading.
        impl_->io.restart();
        impl_->io.run_for(left);
        if (!finished) {
            boost::system::error_code ignored;
            // After a time-out the read is cancelled and the context run again, so the handler
            // finishes while its locals exist. The next pass then ends at the deadline check.
            impl_->socket.cancel(ignored);
            impl_->io.restart();
            impl_->io.run();
        }
        if (got > 0) impl_->reader.append(std::span(impl_->chunk.data(), got));
        // An aborted read is our own cancel and says nothing about the Mac; other errors, end of
        // stream included, mean the connection is over.
        if (result && result != asio::error::operation_aborted) peerClosed_ = true;
        if (!finished && got == 0) return std::nullopt;
    }
}

bool PhoneClient::waitClosed(Millis wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::deque<Bytes> kept;
    while (!peerClosed_) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left <= Millis::zero()) break;
        auto before = impl_->frames.size();
        if (before > 0) {
            // Frames already read stay for later; only new bytes are looked at here.
            kept.insert(kept.end(), impl_->frames.begin(), impl_->frames.end());
            impl_->frames.clear();
        }
        if (auto frame = receiveFrame(left)) kept.push_back(std::move(*frame));
    }
    // Put back in order of arrival: with A set aside earlier and B read now, the next reads give
    // A, then B. On a secured link the order matters, since Noise numbers its messages and
    // decrypts them in sequence.
    impl_->frames.insert(impl_->frames.begin(), kept.begin(), kept.end());
    return peerClosed_;
}

std::optional<KeyReply> PhoneClient::requestKey(Millis wait) {
    sendFrame(bytesOf(kKeyRequestMarker));
    auto frame = receiveFrame(wait);
    if (!frame) return std::nullopt;
    auto reply = Messages::decode(*frame);
    if (reply.value("t", "") != "key" || reply.value("v", 0) != 1) throw PhoneError("not a key reply: " + describe(reply));
    auto key = bytesFromBase64URL(reply.value("k", ""));
    if (!key || key->size() != 32) throw PhoneError("key reply without a 32-byte key: " + describe(reply));
    computerKey_ = *key;
    return KeyReply{*key, reply.value("n", "")};
}

// ---- the secure channel -----------------------------------------------------------------

void PhoneClient::handshake(const Bytes& computerKey) {
    open();
    // Both sides mix the prologue into the handshake, so a Mac that used another transport name
    // could not verify message 1.
    auto prologue = Spec::prologue(impl_->link ? impl_->link->name() : "tcp");
    NoiseIKInitiator initiator(X25519PrivateKey::fromRaw(identity_.privateKey), computerKey, prologue,
                               X25519PrivateKey::generate());
    sendFrame(initiator.writeMessage1());
    auto reply = receiveFrame();
    if (!reply) throw PhoneError("the Mac sent no handshake reply");
    // The transport and computerKey_ are set only after message 2 has been read; if that throws,
    // both stay as they were.
    impl_->transport = initiator.readMessage2(*reply).transport;
    computerKey_ = computerKey;
}

bool PhoneClient::secured() const { return impl_->transport.has_value(); }

const Bytes& PhoneClient::handshakeHash() const {
    if (!impl_->transport) throw PhoneError("no handshake yet");
    return impl_->transport->handshakeHash();
}

void PhoneClient::send(const Message& message) {
    if (!impl_->transport) throw PhoneError("send before the handshake");
    sendFrame(impl_->transport->encrypt(Messages::encode(message)));
}

std::optional<Message> PhoneClient::receive(Millis wait) {
    if (!impl_->transport) throw PhoneError("receive before the handshake");
    auto frame = receiveFrame(wait);
    if (!frame) return std::nullopt;
    return Messages::decode(impl_->transport->decrypt(*frame));
}

// Takes exactly one message, so a push in between makes it throw. lastState_ is filled only here:
// states that waitFor and ask drop do not update it.
Message PhoneClient::expect(std::string_view type, Millis wait) {
    auto message = receive(wait);
    if (!message) throw PhoneError("expected \"" + std::string(type) + "\", got " + (peerClosed_ ? "a close" : "nothing"));
    if (message->value("t", "") != type)
        throw PhoneError("expected \"" + std::string(type) + "\", got " + describe(*message));
    if (type == "state") lastState_ = *message;
    if (type == "welcome") lastWelcome_ = *message;
    return *message;
}

Message PhoneClient::waitFor(std::string_view type, Millis wait) {
    // One deadline for the whole wait: with 5000 ms and a "state" after 2000, the next receive
    // gets about 3000, so steady pushes cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto message = left > Millis::zero() ? receive(left) : std::nullopt;
        if (!message)
            throw PhoneError("no \"" + std::string(type) + "\" arrived" + (peerClosed_ ? " before the close" : ""));
        if (message->value("t", "") == type) return *message;
    }
}

Message PhoneClient::ask(const Message& request, Millis wait) {
    send(request);
    for (;;) {
        // Unlike in waitFor, the full wait starts again after each dropped "state".
        auto reply = receive(wait);
        if (!reply) throw PhoneError("no reply to " + request.dump());
        if (reply->value("t", "") != "state") return *reply;
    }
}

std::string PhoneClient::expectBye(Millis wait) {
    auto bye = expect("bye", wait);
    // A second full wait: by default up to 5 s for the bye and 5 s more for the close.
    if (!waitClosed(wait)) throw PhoneError("the Mac did not close after its bye");
    return bye.value("reason", "");
}

// ---- sessions ----------------------------------------------------------------------------

Message PhoneClient::hello(std::string_view mode, Message extra) {
    Message message = {{"t", "hello"}, {"versions", {1}}, {"proto_version", Spec::protocolVersion}, {"mode", mode}};
    // Extra fields come last and replace defaults of the same name, so a test can send other
    // versions, for example.
    for (auto& [key, value] : extra.items()) message[key] = value;
    send(message);
    return message;
}

Message PhoneClient::connectSession(const Bytes& computerKey, Millis wait) {
    handshake(computerKey);
    hello("connect");
    // Read with receive rather than expect, so that a bye can be reported with its reason.
    auto first = receive(wait);
    if (!first) throw PhoneError("no answer to the hello");
    if (first->value("t", "") == "bye") throw PhoneError("turned away: " + first->value("reason", std::string()));
    if (first->value("t", "") != "welcome") throw PhoneError("expected the welcome, got " + describe(*first));
    lastWelcome_ = *first;
    expect("state", wait);
    return *first;
}

Message PhoneClient::ping(std::int64_t id, Millis wait) {
    send({{"t", "ping"}, {"id", id}, {"ts", id}});
    auto pong = waitFor("pong", wait);
    // A pong without an id counts as -1, so ping(1) rejects it.
    if (pong.value("id", std::int64_t{-1}) != id) throw PhoneError("pong for another ping: " + describe(pong));
    return pong;
}

void PhoneClient::held() { send({{"t", "held"}}); }

// ---- pairing -----------------------------------------------------------------------------

Message PhoneClient::pairHello(const PairAdmission& admission, std::string name) {
    // The hello carries only a commitment to this nonce; the Mac sends its own nonce, and then the
    // phone's is revealed. That order keeps either side from choosing its nonce to fit the
    // other's.
    phoneNonce_ = randomBytes(32);
    // Cleared so that after a refused hello, reveal and checkCode throw instead of using the nonce
    // of an earlier attempt.
    computerNonce_.clear();
    Message extra = {{"commit", base64URL(pairCommit(phoneNonce_))}, {"name", name}};
    if (admission.code) extra["code"] = *admission.code;
    if (admission.token) extra["token"] = base64URL(*admission.token);
    if (admission.nearby) extra["nearby"] = true;
    hello("pair", extra);
    auto answer = receive();
    if (!answer) throw PhoneError("no answer to the pairing hello");
    if (answer->value("t", "") == "pair.pending") {
        auto nonce = bytesFromBase64URL(answer->value("nonce", ""));
        if (!nonce || nonce->size() != 32) throw PhoneError("pair.pending without a 32-byte nonce");
        computerNonce_ = *nonce;
    }
    return *answer;
}

// Leaves phoneNonce_ alone, so checkCode goes on using the committed nonce whatever is sent here.
void PhoneClient::revealNonce(const Bytes& nonce) { send({{"t", "pair.reveal"}, {"nonce", base64URL(nonce)}}); }

std::string PhoneClient::reveal() {
    if (computerNonce_.empty()) throw PhoneError("reveal before pair.pending");
    revealNonce(phoneNonce_);
    return checkCode();
}

std::string PhoneClient::checkCode() const {
    if (computerNonce_.empty()) throw PhoneError("no check code before pair.pending");
    // The handshake hash ties the code to this one handshake, not just to the two nonces.
    return pairingCheckCode(handshakeHash(), phoneNonce_, computerNonce_);
}

std::string PhoneClient::startPairing(const PairAdmission& admission, std::optional<Bytes> computerKey,
                                      std::string name) {
    if (!computerKey) {
        // A phone that only has the typed code asks for the key on a connection of its own.
        PhoneClient asker(host_, port_, identity_);
        // The asker closes at the end of this block; this client's own connection is left for the
        // handshake.
        auto reply = asker.requestKey();
        if (!reply) throw PhoneError("the Mac refused the key request");
        computerKey = reply->computerKey;
    }
    handshake(*computerKey);
    auto answer = pairHello(admission, std::move(name));
    if (answer.value("t", "") != "pair.pending") throw PhoneError("pairing refused: " + describe(answer));
    return reveal();
}

std::string PhoneClient::startPairing(const PairLink& link, std::string name) {
    return startPairing(PairAdmission::byToken(link.token), link.computerKey, std::move(name));
}

// Three strict reads with a full wait each, so up to 15 s by default; expect fills lastWelcome()
// and lastState() on the way.
Message PhoneClient::finishPairing(Millis wait) {
    auto ok = expect("pair.ok", wait);
    expect("welcome", wait);
    expect("state", wait);
    return ok;
}

}  // namespace corvane::test
