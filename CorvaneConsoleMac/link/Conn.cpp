#include "CorvaneConsoleMac/link/Conn.h"

#include <atomic>
#include <cmath>

#include "CorvaneConsoleMac/link/Pairing.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/TransferLimits.h"

namespace corvane {

namespace {

bool isKeyRequest(const Bytes& payload) {
    const auto& marker = PairingWindow::keyRequestMarker;
    return payload.size() == marker.size() && std::equal(payload.begin(), payload.end(), marker.begin());
}

// A "dl.chunk" message of a full chunk as it goes out: Base64 text, the rest of the message, the
// tag and the frame's length.
constexpr std::size_t chunkFrameBytes = DownloadsRules::chunkBytes * 4 / 3 + 256;

// A frame this large is a file's chunk: its session is moving a file, and decrypting and decoding
// its frames would hold the queue that every phone shares.
constexpr std::size_t bulkFrameBytes = 4096;

constexpr const char* notReadingReason = "it stopped reading what this Mac sends";

}  // namespace

const std::size_t Conn::maxQueuedBytes =
    DownloadsRules::maxDownloads * DownloadsRules::window * chunkFrameBytes + (std::size_t{1} << 20);

std::string transportName(const Link& link) { return link.transport() == "ble" ? "Bluetooth" : "Wi-Fi"; }

std::shared_ptr<Conn> Conn::make(std::shared_ptr<Link> link, const std::shared_ptr<Server>& server) {
    return std::shared_ptr<Conn>(new Conn(std::move(link), server));
}

Conn::Conn(std::shared_ptr<Link> l, const std::shared_ptr<Server>& s)
    : link(std::move(l)), server(s), queue_(s->queue()), store_(s->store()) {
    opened = lastReceived = now();
    responder.emplace(s->identityKey, Spec::prologue(link->transport()), X25519PrivateKey::generate());
}

// The receiving end of a busy session: the frame reader and the receive cipher, which no other
// queue touches once they are here.
struct Conn::Decoder {
    DispatchQueue queue;
    FrameReader reader;
    CipherState receive;
    std::atomic<bool> stopped{false};

    Decoder(Clock& clock, FrameReader r, CipherState c)
        : queue("corvaneconsole.frames", clock), reader(std::move(r)), receive(std::move(c)) {}
};

Conn::~Conn() {
    if (decoder_) decoder_->stopped = true;
}

TimePoint Conn::now() const { return queue_.clock().now(); }

void Conn::start() {
    std::weak_ptr<Conn> weak = weak_from_this();
    link->start(
        [weak](Bytes chunk) {
            if (auto self = weak.lock()) self->received(std::move(chunk));
        },
        [weak] {
            if (auto self = weak.lock()) self->close("the link ended");
        });
}

void Conn::received(Bytes chunk) {
    if (state == State::closed) return;
    if (decoder_) return decodeElsewhere(std::move(chunk));
    auto keep = shared_from_this();  // a frame may close us and drop the server's reference
    reader.append(chunk);
    for (;;) {
        if (state == State::active && bulkFrameNext()) {
            startDecoder();
            return;
        }
        std::optional<Bytes> payload;
        try {
            payload = reader.next();
        } catch (const FrameReader::Error&) {
            close("bad frame");
            return;
        }
        if (!payload) return;
        frame(*payload);
        if (state == State::closed) return;  // the frames still buffered are dropped
    }
}

bool Conn::bulkFrameNext() const {
    const auto pending = reader.buffer();
    return pending.size() >= 2 && ((std::size_t{pending[0]} << 8) | pending[1]) >= bulkFrameBytes;
}

void Conn::startDecoder() {
    decoder_ = std::make_shared<Decoder>(queue_.clock(), std::move(reader), transport->handOverReceive());
    reader = FrameReader();
    decodeElsewhere({});  // what is buffered goes first
    // The link reads on the decoder's queue, if it can, so not even the bytes pass through here.
    link->readOn(decoder_->queue, [d = decoder_, weak = weak_from_this(), weakServer = server](Bytes chunk) {
        decode(*d, weak, weakServer, chunk);
    });
}

void Conn::decodeElsewhere(Bytes chunk) {
    decoder_->queue.async([d = decoder_, weak = weak_from_this(), weakServer = server, chunk = std::move(chunk)] {
        decode(*d, weak, weakServer, chunk);
    });
}

void Conn::decode(Decoder& d, const std::weak_ptr<Conn>& weak, const std::weak_ptr<Server>& weakServer,
                  const Bytes& chunk) {
    if (d.stopped) return;
    if (!chunk.empty()) d.reader.append(chunk);
    // The messages of one arrival go back together, in order: one wake of the server queue
    // rather than one per message. Nothing in them is looked at once the connection closes.
    std::vector<std::optional<Message>> messages;
    std::optional<std::string> failure;
    for (;;) {
        std::optional<Bytes> payload;
        try {
            payload = d.reader.next();
        } catch (const FrameReader::Error&) {
            failure = "bad frame";
            break;
        }
        if (!payload) break;
        Bytes plain;
        try {
            plain = d.receive.decrypt({}, *payload);
        } catch (const std::exception&) {
            failure = "couldn't decrypt";
            messages.emplace_back();  // it was received all the same
            break;
        }
        auto& msg = messages.emplace_back();
        try {
            msg = Messages::decode(plain);
        } catch (const std::exception&) {
            // dropped, as on the server queue
        }
    }
    if (failure) d.stopped = true;
    if (messages.empty() && !failure) return;
    auto s = weakServer.lock();  // holds the server queue until the block is queued
    if (!s) return;
    s->queue().async([weak, messages = std::move(messages), failure = std::move(failure)] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& msg : messages) {
            if (self->state == State::closed) return;
            self->lastReceived = self->now();
            if (msg) self->route(*msg);
        }
        if (failure && self->state != State::closed) self->close(*failure);
    });
}

void Conn::handshakeFrame(const Bytes& payload) {
    // The key request is answered in the clear; it must never reach the Noise responder.
    if (isKeyRequest(payload)) {
        if (auto s = server.lock()) s->pairing().keyRequest(shared_from_this());
        return;
    }
    try {
        responder->readMessage1(payload);
        auto result = responder->writeMessage2({});
        transport.emplace(std::move(result.transport));
        responder.reset();
        state = State::awaitHello;
        write(Framing::frame(result.message));
    } catch (const std::exception&) {
        close("closed by this Mac");
    }
}

void Conn::frame(const Bytes& payload) {
    lastReceived = now();
    if (state == State::handshake) {
        handshakeFrame(payload);
        return;
    }
    if (state == State::closed) return;
    if (!transport) {
        close("couldn't decrypt");
        return;
    }
    Bytes plain;
    try {
        plain = transport->decrypt(payload);
    } catch (const std::exception&) {
        close("couldn't decrypt");
        return;
    }
    Message msg;
    try {
        msg = Messages::decode(plain);
    } catch (const std::exception&) {
        return;  // dropped; the receive counter has moved on, so the next message still decrypts
    }
    route(msg);
}

void Conn::route(const Message& msg) {
    const std::string t = Fields::type(msg);
    if (t == "held") lastHeld = now();
    auto self = shared_from_this();
    auto s = server.lock();
    if (!s) return;
    switch (state) {
    case State::active:
        s->handle(self, msg);
        break;
    case State::pending:
        if (t == "ping") {
            send({{"t", "pong"}, {"id", Fields::id(msg).value_or(0)}, {"ts", msg.contains("ts") ? msg["ts"] : Message(0)}});
        } else if (t == "held") {
        } else if (t == "pair.reveal" && s->pairing().awaitsReveal(*this)) {
            s->pairing().reveal(self, msg);
        } else {
            close("closed by this Mac");
        }
        break;
    case State::awaitHello:
        if (t == "hello")
            s->hello(self, msg);
        else
            close("closed by this Mac");
        break;
    case State::handshake:
    case State::closed:
        break;
    }
}

bool Conn::trySend(const Message& msg) {
    if (state == State::closed || !transport || notReading_) return false;
    Bytes plain;
    try {
        plain = Messages::encode(msg);
    } catch (const std::exception& error) {
        unsendable(msg, error);
        return false;
    }
    Bytes sealed;
    try {
        sealed = transport->encrypt(plain);  // the send counter moves only on success
    } catch (const std::exception&) {
        return false;  // dropped: nothing written, the connection stays open
    }
    return write(Framing::frame(sealed));
}

void Conn::unsendable(const Message& msg, const std::exception& error) {
    const auto* wire = dynamic_cast<const Messages::Error*>(&error);
    const bool tooLarge = wire && wire->kind == Messages::MessageError::tooLarge;
    const std::string t = Fields::type(msg);
    if (auto s = server.lock())
        s->log("couldn't send \"" + Characters::shown(t) + "\" to a phone: " +
               (tooLarge ? "it was over " + std::to_string(Spec::maxMessageBytes) + " bytes" : "it wasn't valid text"));
    if (t == "err") return;
    if (auto id = Fields::id(msg)) send(Replies::error(tooLarge ? "too_large" : "failed", *id));
}

bool Conn::write(Bytes frame) {
    if (notReading_) return false;
    if (link->queued() + heldBytes_ + frame.size() <= maxQueuedBytes) {
        const std::uint64_t changes = store_.changesMade();
        if (held_.empty() && store_.changesWritten() >= changes) {
            link->write(std::move(frame));
            return true;
        }
        heldBytes_ += frame.size();
        held_.push_back({changes, std::move(frame)});
        awaitWrite();
        return true;
    }
    // Closed from its own block: the caller may be walking the server's connections.
    notReading_ = true;
    if (!phone) {
        if (auto s = server.lock()) s->log("closed a connection that stopped reading what this Mac sends");
    }
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close(notReadingReason);
    });
    return false;
}

void Conn::awaitWrite() {
    if (awaitingWrite_) return;
    awaitingWrite_ = true;
    // The store's queue only hands the news on. A closed connection waiting here is kept by the
    // server until its frames are out.
    store_.whenWritten([weak = weak_from_this(), weakServer = server] {
        if (auto s = weakServer.lock())
            s->queue().async([weak] {
                if (auto self = weak.lock()) self->releaseHeld();
            });
    });
}

void Conn::releaseHeld() {
    awaitingWrite_ = false;
    const std::uint64_t written = store_.changesWritten();
    std::size_t out = 0;
    for (; out < held_.size() && held_[out].changes <= written; ++out) {
        heldBytes_ -= held_[out].frame.size();
        link->write(std::move(held_[out].frame));
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out));
    if (!held_.empty()) return awaitWrite();
    if (closeWhenReleased_) {
        closeWhenReleased_ = false;
        link->close();
        if (auto s = server.lock()) s->lingering.erase(this);  // the caller's block keeps us
    }
}

void Conn::close(const std::string& reason) {
    if (state == State::closed) return;
    auto keep = shared_from_this();
    closeReason = reason;
    state = State::closed;
    if (decoder_) {
        // Its queue goes from its own last block; the frames still buffered are dropped.
        auto d = std::move(decoder_);
        d->stopped = true;
        DispatchQueue& frames = d->queue;
        frames.async([d = std::move(d)]() mutable { d.reset(); });
    }
    // Its last words still go, after the change they may tell of.
    auto s = server.lock();
    if (held_.empty() || !s) {
        link->close();
    } else {
        closeWhenReleased_ = true;
        s->lingering[this] = keep;
    }
    if (s) s->removed(*this);
}

}  // namespace corvane
