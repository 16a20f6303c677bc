#include "CorvaneConsoleMac/link/Conn.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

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
    Link::ReadMore readMore;  // set here once the link reads here
    const std::shared_ptr<UploadBacklog> uploads;

    Decoder(Clock& clock, FrameReader r, CipherState c, std::shared_ptr<UploadBacklog> u)
        : queue("corvaneconsole.frames", clock), reader(std::move(r)), receive(std::move(c)), uploads(std::move(u)) {}
};

// The sending end of a session moving files: the send cipher, which no other queue touches once
// it is here, and the frames it has sealed that the server queue has not yet written.
struct Conn::Sealer {
    DispatchQueue queue;
    CipherState send;
    std::atomic<bool> stopped{false};
    std::weak_ptr<Server> server;

    std::mutex mutex;
    std::vector<Bytes> sealed;  // in order; the server queue takes them all at once
    bool writePending = false;

    Sealer(Clock& clock, CipherState c, std::weak_ptr<Server> s)
        : queue("corvaneconsole.seal", clock), send(std::move(c)), server(std::move(s)) {}
};

Conn::~Conn() {
    if (decoder_) decoder_->stopped = true;
    if (sealer_) sealer_->stopped = true;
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

void Conn::judgeArrived() {
    if (state == State::handshake && !decoder_) link->deliverArrived();
}

void Conn::received(Bytes chunk) {
    if (state == State::closed) return;
    if (decoder_) return decodeElsewhere(std::move(chunk));
    auto keep = shared_from_this();  // a frame may close us and drop the server's reference
    reader.append(chunk);
    for (;;) {
        // Small chunks too can outrun the disk: the reading moves where it can be held.
        if (state == State::active && uploads->bytes() > UploadBacklog::bound) {
            startDecoder();
            return;
        }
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
    decoder_ = std::make_shared<Decoder>(queue_.clock(), std::move(reader), transport->handOverReceive(), uploads);
    reader = FrameReader();
    decodeElsewhere({});  // what is buffered goes first
    // The link reads on the decoder's queue, if it can, so not even the bytes pass through here.
    auto readMore = link->readOn(decoder_->queue, [d = decoder_, weak = weak_from_this(), weakServer = server](Bytes chunk) {
        return decode(d, weak, weakServer, chunk);
    });
    // Until this is there (a read or two), reading is not held.
    decoder_->queue.async([d = decoder_, readMore = std::move(readMore)]() mutable { d->readMore = std::move(readMore); });
}

void Conn::decodeElsewhere(Bytes chunk) {
    // A link that cannot read elsewhere delivers on the server queue and cannot be held.
    decoder_->queue.async([d = decoder_, weak = weak_from_this(), weakServer = server, chunk = std::move(chunk)] {
        decode(d, weak, weakServer, chunk);
    });
}

void Conn::readMore() {
    if (!decoder_ || state == State::closed) return;
    decoder_->queue.async([d = decoder_] {
        if (!d->stopped && d->readMore) d->readMore();
    });
}

bool Conn::decode(const std::shared_ptr<Decoder>& dp, const std::weak_ptr<Conn>& weak,
                  const std::weak_ptr<Server>& weakServer, const Bytes& chunk) {
    Decoder& d = *dp;
    if (d.stopped) return false;
    if (!chunk.empty()) d.reader.append(chunk);
    // The messages of one arrival go back together, in order: one wake of the server queue
    // rather than one per message. Nothing in them is looked at once the connection closes.
    struct Decoded {
        std::optional<Message> msg;
        std::size_t weight = 0;  // what it adds to the uploads waiting for the disk
    };
    std::vector<Decoded> messages;
    std::optional<std::string> failure;
    const auto& backlog = d.uploads;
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
        auto& decoded = messages.emplace_back();
        try {
            decoded.msg = Messages::decode(plain);
            decoded.weight = UploadBacklog::weight(*decoded.msg);
            backlog->add(decoded.weight);
        } catch (const std::exception&) {
            // dropped, as on the server queue
        }
    }
    if (failure) d.stopped = true;
    if (messages.empty() && !failure) return !failure;
    auto s = weakServer.lock();  // holds the server queue until the block is queued
    if (!s) return false;
    s->queue().async([weak, backlog, messages = std::move(messages), failure = std::move(failure)] {
        auto self = weak.lock();
        for (const auto& decoded : messages) {
            if (self && self->state != State::closed) {
                self->lastReceived = self->now();
                if (decoded.msg) self->route(*decoded.msg);
            }
            // Routed (the file queue has counted it again by now) or dropped.
            backlog->release(decoded.weight);
        }
        if (self && failure && self->state != State::closed) self->close(*failure);
    });
    if (failure) return false;
    // The disk is behind: read no more until it has caught up, and let TCP slow the phone.
    return !(d.readMore && backlog->holdIfOver([weak, weakServer] {
        if (auto server = weakServer.lock())
            server->queue().async([weak] {
                if (auto self = weak.lock()) self->readMore();
            });
    }));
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
        return;
    }
    // A key that is no paired phone's can only pair, and only while a window is open: anyone else
    // who has the Mac's public key is turned away now, with the answer its hello would have got,
    // rather than holding a place for the time-out.
    if (auto s = server.lock(); s && !s->mayHandshake(transport->remoteStatic())) {
        s->markStranger(*this);
        s->turnAway(*this, "not_paired");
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
    if (sealer_) {
        // The counter is on the sealer's queue now: the message goes there, behind what waits.
        if (link->queued() + heldBytes_ + plain.size() > maxQueuedBytes) return stopsReading();
        sealer_->queue.async([s = sealer_, weak = weak_from_this(), plain = std::move(plain)]() mutable {
            seal(s, weak, std::move(plain));
        });
        return true;
    }
    Bytes sealed;
    try {
        sealed = transport->encrypt(plain);  // the send counter moves only on success
    } catch (const std::exception&) {
        return false;  // dropped: nothing written, the connection stays open
    }
    return write(Framing::frame(sealed));
}

Conn::Sealer& Conn::sealer() {
    if (!sealer_) {
        sealer_ = std::make_shared<Sealer>(queue_.clock(), transport->handOverSend(), server);
    }
    return *sealer_;
}

Conn::AnyQueueSend Conn::sendFromAnyQueue() {
    if (state != State::active || !transport) {
        // Not a session (yet): through the server queue, as before.
        auto viaServer = [weak = weak_from_this(), weakServer = server](std::function<void(Conn&)> send) {
            if (auto s = weakServer.lock())
                s->queue().async([weak, send = std::move(send)] {
                    if (auto self = weak.lock()) send(*self);
                });
        };
        return {[viaServer](Message msg) { viaServer([msg = std::move(msg)](Conn& c) { c.send(msg); }); },
                [viaServer](Bytes plain) {
                    viaServer([plain = std::move(plain)](Conn& c) {
                        if (c.state == State::closed || !c.transport || c.notReading_) return;
                        try {
                            c.write(Framing::frame(c.transport->encrypt(plain)));
                        } catch (const std::exception&) {
                        }
                    });
                }};
    }
    sealer();
    auto message = [s = sealer_, weak = weak_from_this()](Message msg) {
        if (s->stopped) return;
        s->queue.async([s, weak, msg = std::move(msg)] {
            if (s->stopped) return;
            Bytes plain;
            try {
                plain = Messages::encode(msg);
            } catch (const std::exception& error) {
                // Told and answered from the server queue, as a message sent there would be.
                const auto* wire = dynamic_cast<const Messages::Error*>(&error);
                const bool tooLarge = wire && wire->kind == Messages::MessageError::tooLarge;
                if (auto server = s->server.lock())
                    server->queue().async([weak, msg, tooLarge] {
                        if (auto self = weak.lock())
                            self->unsendable(msg, Messages::Error(tooLarge ? Messages::MessageError::tooLarge
                                                                           : Messages::MessageError::notAMessage));
                    });
                return;
            }
            seal(s, weak, std::move(plain));
        });
    };
    auto encoded = [s = sealer_, weak = weak_from_this()](Bytes plain) {
        if (s->stopped) return;
        s->queue.async([s, weak, plain = std::move(plain)]() mutable { seal(s, weak, std::move(plain)); });
    };
    return {std::move(message), std::move(encoded)};
}

void Conn::seal(const std::shared_ptr<Sealer>& s, const std::weak_ptr<Conn>& weak, Bytes plain) {
    if (s->stopped) return;
    // The frame is built around the ciphertext in one buffer: length, ciphertext, tag.
    const std::size_t sealedSize = plain.size() + 16;
    Bytes frame(2 + sealedSize);
    try {
        std::copy(plain.begin(), plain.end(), frame.begin() + 2);
        s->send.encryptInto({}, std::span<const std::uint8_t>(frame.data() + 2, plain.size()), frame.data() + 2);
    } catch (const std::exception&) {
        return;  // dropped: nothing written, the connection stays open
    }
    frame[0] = static_cast<std::uint8_t>(sealedSize >> 8);
    frame[1] = static_cast<std::uint8_t>(sealedSize & 0xFF);
    bool post = false;
    {
        std::lock_guard lock(s->mutex);
        s->sealed.push_back(std::move(frame));
        post = !std::exchange(s->writePending, true);
    }
    if (!post) return;
    auto server = s->server.lock();
    if (!server) return;
    server->queue().async([weak] {
        if (auto self = weak.lock()) self->writeSealed();
    });
}

void Conn::writeSealed() {
    if (!sealer_) return;
    std::vector<Bytes> frames;
    {
        std::lock_guard lock(sealer_->mutex);
        frames.swap(sealer_->sealed);
        sealer_->writePending = false;
    }
    for (auto& frame : frames)
        if (!write(std::move(frame))) return;
}

void Conn::unsendable(const Message& msg, const std::exception& error) {
    const auto* wire = dynamic_cast<const Messages::Error*>(&error);
    const bool tooLarge = wire && wire->kind == Messages::MessageError::tooLarge;
    const std::string t = Fields::type(msg);
    if (auto s = server.lock())
        s->log("couldn't send \"" + Characters::shown(t) + "\" to a phone: " +
               (tooLarge ? "it was over " + std::to_string(Spec::maxMessageBytes) + " bytes" : "it wasn't valid text"));
    if (t == "err") {
        // An error may name what the phone sent (an app's name, an action's id), and a phone can
        // send enough of it to fill a message: it still hears the error, with those texts cut. The
        // cut texts leave room for the rest, so this can't come back here.
        constexpr std::size_t keptBytes = 1024;
        if (!tooLarge) return;
        Message cut = msg;
        bool changed = false;
        for (const char* key : {"detail", "msg"}) {
            auto it = cut.find(key);
            if (it == cut.end() || !it->is_string() || it->get_ref<const std::string&>().size() <= keptBytes) continue;
            *it = std::string(Characters::prefixWithinBytes(it->get_ref<const std::string&>(), keptBytes)) + "…";
            changed = true;
        }
        if (changed) send(cut);
        return;
    }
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
    return stopsReading();
}

bool Conn::stopsReading() {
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
    uploads->forget();
    if (decoder_) {
        // Its queue goes from its own last block; the frames still buffered are dropped.
        auto d = std::move(decoder_);
        d->stopped = true;
        DispatchQueue& frames = d->queue;
        frames.async([d = std::move(d)]() mutable { d.reset(); });
    }
    auto s = server.lock();
    if (sealer_ && s) {
        // Its last words (a "bye") may still be on the sealer's queue: they are sealed and
        // written first, and nothing sent after this moment is.
        s->lingering[this] = keep;
        sealer_->queue.async([sealing = sealer_, weak = weak_from_this()] {
            sealing->stopped = true;
            if (auto server = sealing->server.lock())
                server->queue().async([weak] {
                    if (auto self = weak.lock()) self->finishClosing();
                });
        });
    } else {
        finishClosing();
    }
    if (s) s->removed(*this);
}

void Conn::finishClosing() {
    if (sealer_) {
        writeSealed();
        // Its queue goes from its own last block.
        auto sealing = std::move(sealer_);
        DispatchQueue& queue = sealing->queue;
        queue.async([sealing = std::move(sealing)]() mutable { sealing.reset(); });
    }
    // Its last words still go, after the change they may tell of.
    auto s = server.lock();
    if (held_.empty() || !s) {
        link->close();
        if (s) s->lingering.erase(this);  // the caller's block keeps us
    } else {
        closeWhenReleased_ = true;
        s->lingering[this] = shared_from_this();
    }
}

}  // namespace corvane
