#include "CorvaneConsoleMac/link/Conn.h"

#include <algorithm>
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
    responder = std::make_unique<NoiseIKResponder>(s->identityKey, Spec::prologue(link->transport()),
                                                   X25519PrivateKey::generate());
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
    // Takes file chunks from here to the file queue; none when nothing does.
    const LinkEvents::ChunkShortcut shortcut;
    // Blocks of messages handed to the server queue and not yet handled there: while there are
    // any, a chunk goes behind them, never past them.
    std::atomic<std::size_t> onServerQueue{0};
    // When a message last arrived here, on the server queue's clock: chunks taken by the shortcut
    // never pass the server queue, and the phone is not silent meanwhile.
    std::atomic<TimePoint::rep> heard;
    // Where frames are opened: kept between frames, given back when all that arrived is decoded
    // if larger than this. Never cleared: every byte read from it was written first.
    std::unique_ptr<std::uint8_t[]> plain;
    std::size_t plainRoom = 0;
    static constexpr std::size_t keptPlain = 4096;
    // The chunks the shortcut has taken and not yet sent, by weight. A busy phone's bytes come a
    // frame or two per read, so they go on together: once they make a write's worth, when anything
    // the phone sent after them goes to the server queue, when reading stops, or shortly after the
    // first of them was taken. The file queue then wakes once per write rather than once per read.
    std::size_t gathered = 0;
    bool sendDue = false;  // a send is due shortly for what is gathered
    static constexpr std::size_t gatherBytes = 128 * 1024;
    static constexpr Duration gatherFor = std::chrono::milliseconds(2);

    void sendGathered() {
        if (gathered == 0) return;
        gathered = 0;
        shortcut.send();
    }

    std::uint8_t* roomToOpen(std::size_t size) {
        if (plainRoom < size) {
            plain = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            plainRoom = size;
        }
        return plain.get();
    }

    Decoder(Clock& clock, FrameReader r, CipherState c, std::shared_ptr<UploadBacklog> u,
            LinkEvents::ChunkShortcut s, TimePoint lastReceived)
        : queue("corvaneconsole.frames", clock, QualityOfService::utility), reader(std::move(r)), receive(std::move(c)),
          uploads(std::move(u)), shortcut(std::move(s)), heard(lastReceived.time_since_epoch().count()) {}
};

// The sending end of a session moving files: the send cipher and the frames sealed that the server
// queue has not yet written. Whoever sends seals on its own thread, under the lock, so the frames
// are in the order of their counters and a file's chunks need no further queue to cross.
struct Conn::Sealer {
    std::weak_ptr<Server> server;

    std::mutex mutex;
    CipherState send;
    bool stopped = false;
    std::vector<Bytes> sealed;  // in order; the server queue takes them all at once
    bool writePending = false;

    Sealer(CipherState c, std::weak_ptr<Server> s) : server(std::move(s)), send(std::move(c)) {}

    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
    }
};

Conn::~Conn() {
    if (decoder_) decoder_->stopped = true;
    if (sealer_) sealer_->stop();
}

TimePoint Conn::now() const { return queue_.clock().now(); }

bool Conn::silentFor(Duration limit) {
    const TimePoint at = now();
    // While this Mac has stopped reading to let the disk catch up, the phone cannot be heard:
    // that time is not silence, which counts again from when reading resumes.
    if (uploads->held()) lastReceived = at;
    TimePoint heard = lastReceived;
    if (decoder_) heard = std::max(heard, TimePoint(Duration(decoder_->heard.load(std::memory_order_relaxed))));
    return at - heard > limit;
}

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
    reader.append(std::move(chunk));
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
    LinkEvents::ChunkShortcut shortcut;
    if (auto s = server.lock()) shortcut = s->chunkShortcut(*this);
    decoder_ = std::make_shared<Decoder>(queue_.clock(), std::move(reader), transport->handOverReceive(), uploads,
                                         std::move(shortcut), lastReceived);
    reader = FrameReader();
    decodeElsewhere({});  // what is buffered goes first
    // The link reads on the decoder's queue, if it can, so not even the bytes pass through here.
    auto readMore = link->readOn(decoder_->queue, [d = decoder_, weak = weak_from_this(), weakServer = server](
                                                      std::span<const std::uint8_t> arrival) {
        return decode(d, weak, weakServer, arrival);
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
    // The frames left waiting go first; reading resumes only if they leave room.
    decoder_->queue.async([d = decoder_, weak = weak_from_this(), weakServer = server] {
        if (!d->stopped && decode(d, weak, weakServer, {}) && d->readMore) d->readMore();
    });
}

bool Conn::decode(const std::shared_ptr<Decoder>& dp, const std::weak_ptr<Conn>& weak,
                  const std::weak_ptr<Server>& weakServer, std::span<const std::uint8_t> arrival) {
    Decoder& d = *dp;
    if (d.stopped) return false;
    d.reader.lend(arrival);
    // The messages of one arrival go back together, in order: one wake of the server queue
    // rather than one per message. Nothing in them is looked at once the connection closes.
    struct Decoded {
        std::optional<Message> msg;
        std::size_t weight = 0;  // what it adds to the uploads waiting for the disk
    };
    std::vector<Decoded> messages;
    std::optional<std::string> failure;
    const auto& backlog = d.uploads;
    bool held = false;
    for (;;) {
        // A whole frame waits: where the link can be held, it is decoded only if what it may add
        // leaves the chunks waiting for the disk within their bound, with room for the one message
        // that counts twice for a moment while the server queue hands it to the file queue;
        // otherwise it waits, undecoded, and reading stops until the disk has caught up.
        if (const auto pending = d.reader.buffer(); d.readMore && pending.size() >= 2) {
            const std::size_t length = (std::size_t{pending[0]} << 8) | pending[1];
            const std::size_t most =
                UploadBacklog::mostWeightOf(length) + UploadBacklog::mostWeightOf(Framing::maxPayloadBytes);
            if (pending.size() >= length + 2 && backlog->bytes() + most > UploadBacklog::bound &&
                backlog->holdUnlessRoomFor(most, [weak, weakServer] {
                    if (auto server = weakServer.lock())
                        server->queue().async([weak] {
                            if (auto self = weak.lock()) self->readMore();
                        });
                })) {
                held = true;
                break;
            }
        }
        std::optional<std::span<const std::uint8_t>> payload;
        try {
            payload = d.reader.nextInPlace();
        } catch (const FrameReader::Error&) {
            failure = "bad frame";
            break;
        }
        if (!payload) break;
        // Opened into the decoder's own buffer, with room after it for the message parser.
        std::uint8_t* const plain = d.roomToOpen(payload->size() + Messages::decodePadding);
        std::size_t plainSize = 0;
        try {
            plainSize = d.receive.decryptInto({}, *payload, plain);
        } catch (const std::exception&) {
            failure = "couldn't decrypt";
            messages.emplace_back();  // it was received all the same
            break;
        }
        d.heard.store(d.queue.clock().now().time_since_epoch().count(), std::memory_order_relaxed);
        Decoded decoded;
        try {
            decoded.msg = Messages::decodePadded(std::span<const std::uint8_t>(plain, plainSize), d.shortcut.decodeUpTo);
            decoded.weight = UploadBacklog::weight(*decoded.msg);
            backlog->add(decoded.weight);
        } catch (const std::exception&) {
            // dropped, as on the server queue
        }
        // A chunk with nothing before it still on its way through the server queue goes to the
        // file queue from here, unless a gate stops it there; it is the shortcut's from now on.
        if (decoded.weight && d.shortcut && messages.empty() &&
            d.onServerQueue.load(std::memory_order_acquire) == 0 && d.shortcut.take(*decoded.msg, decoded.weight)) {
            d.gathered += decoded.weight;
            continue;
        }
        messages.push_back(std::move(decoded));
    }
    // What is left of the arrival is kept: the start of a frame, or frames waiting for the disk.
    d.reader.settle();
    // The chunks taken leave before anything that came after them, and before reading waits for
    // the disk to take them.
    if (!messages.empty() || failure || held || d.gathered >= Decoder::gatherBytes) {
        d.sendGathered();
    } else if (d.gathered && !d.sendDue) {
        d.sendDue = true;
        d.queue.asyncAfter(Decoder::gatherFor, [weakDecoder = std::weak_ptr<Decoder>(dp)] {
            if (auto decoder = weakDecoder.lock()) {
                decoder->sendDue = false;
                decoder->sendGathered();
            }
        });
    }
    // A session gone quiet keeps no room for a large message.
    if (d.reader.buffer().empty() && d.plainRoom > Decoder::keptPlain) {
        d.plain.reset();
        d.plainRoom = 0;
    }
    if (failure) d.stopped = true;
    if (messages.empty() && !failure) return !held;
    auto s = weakServer.lock();  // holds the server queue until the block is queued
    if (!s) return false;
    d.onServerQueue.fetch_add(1, std::memory_order_relaxed);
    s->queue().async([dp, weak, backlog, messages = std::move(messages), failure = std::move(failure)] {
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
        // Whatever these messages queued elsewhere is queued: a chunk may pass them now.
        dp->onServerQueue.fetch_sub(1, std::memory_order_release);
    });
    // The disk is behind: read no more until it has caught up, and let TCP slow the phone.
    return !failure && !held;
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
    auto s = server.lock();
    if (!s) return;
    if (!s->mayHandshake(transport->remoteStatic())) {
        s->markStranger(*this);
        s->turnAway(*this, "not_paired");
        return;
    }
    s->handshakeSlotFreed();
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
        // The counter is the sealer's now: the message is sealed behind what the file work sealed,
        // and everything sealed goes out at once.
        if (link->queued() + heldBytes_ + plain.size() > maxQueuedBytes) return stopsReading();
        seal(sealer_, {}, plain);
        writeSealed();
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
    if (!sealer_) sealer_ = std::make_shared<Sealer>(transport->handOverSend(), server);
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
                [viaServer](std::size_t size, const std::function<void(std::uint8_t*)>& write) {
                    Bytes plain(size);
                    write(plain.data());
                    viaServer([plain = std::move(plain)](Conn& c) {
                        if (c.state == State::closed || !c.transport || c.notReading_) return;
                        try {
                            c.write(Framing::frame(c.transport->encrypt(plain)));
                        } catch (const std::exception&) {
                        }
                    });
                },
                [] {}};
    }
    sealer();
    auto message = [s = sealer_, weak = weak_from_this()](Message msg) {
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
        seal(s, weak, plain);
    };
    auto encoded = [s = sealer_, weak = weak_from_this()](std::size_t size,
                                                         const std::function<void(std::uint8_t*)>& write) {
        seal(s, weak, size, write, false);
    };
    auto flush = [s = sealer_, weak = weak_from_this()] { postSealed(s, weak); };
    return {std::move(message), std::move(encoded), std::move(flush)};
}

void Conn::seal(const std::shared_ptr<Sealer>& s, const std::weak_ptr<Conn>& weak, std::size_t size,
                const std::function<void(std::uint8_t*)>& write, bool post) {
    // The frame is built around the message in one buffer: length, message (encrypted where it
    // was written), tag.
    const std::size_t sealedSize = size + 16;
    Bytes frame(2 + sealedSize);
    frame[0] = static_cast<std::uint8_t>(sealedSize >> 8);
    frame[1] = static_cast<std::uint8_t>(sealedSize & 0xFF);
    write(frame.data() + 2);
    {
        std::lock_guard lock(s->mutex);
        if (s->stopped) return;
        try {
            s->send.encryptInto({}, std::span<const std::uint8_t>(frame.data() + 2, size), frame.data() + 2);
        } catch (const std::exception&) {
            return;  // dropped: nothing written, the connection stays open
        }
        s->sealed.push_back(std::move(frame));
    }
    // The server queue itself writes at once what it seals (no `weak` given).
    if (post && !weak.expired()) postSealed(s, weak);
}

void Conn::postSealed(const std::shared_ptr<Sealer>& s, const std::weak_ptr<Conn>& weak) {
    {
        std::lock_guard lock(s->mutex);
        if (s->sealed.empty() || std::exchange(s->writePending, true)) return;
    }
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
        sealer_->writePending = false;
        if (sealer_->sealed.empty()) return;
        frames.swap(sealer_->sealed);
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
    std::vector<Held>().swap(held_);  // a session gone quiet keeps no room for frames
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
    // Its last words (a "bye") sealed by now are written first; nothing sent after this moment is.
    if (sealer_) sealer_->stop();
    finishClosing();
    if (s) s->removed(*this);
}

void Conn::finishClosing() {
    if (sealer_) {
        writeSealed();
        sealer_.reset();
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
