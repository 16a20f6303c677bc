#pragma once
// One phone connection, over TCP or Bluetooth LE, from its acceptance to its close. It owns its
// link, cuts the byte stream into frames, runs the responder side of the Noise handshake and
// lets through only what its state allows. Everything here runs on the server queue, except the
// reading, decrypting and decoding of a session busy moving a file, which go to a queue of its own.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/Link.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/link/UploadBacklog.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Noise.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Server;

class Conn : public std::enable_shared_from_this<Conn> {
public:
    enum class State { handshake, awaitHello, pending, active, closed };

    // The accept stamp of a TCP connection: its rate key and when it was accepted.
    struct RateStamp {
        std::string key;
        TimePoint at;
    };

    // In state `handshake`, with a fresh responder for the Mac's identity key.
    static std::shared_ptr<Conn> make(std::shared_ptr<Link> link, const std::shared_ptr<Server>& server);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The most bytes that may wait in the link unsent. The windows of the downloads a connection
    // may have under way count against it, so downloads paced by acknowledgements never reach it;
    // the rest leaves room for every other message. A phone that lets more pile up is not reading,
    // and its connection is closed.
    static const std::size_t maxQueuedBytes;

    // Starts the link. Its handlers hold this connection weakly.
    void start();
    // Encode, encrypt, frame, write. Does nothing when closed or before the handshake. A message
    // that cannot be encoded is logged, and a reply (a message with an "id" other than "err") is
    // answered in its place by an "err" of that id, so the phone never waits for it in vain; an
    // "err" too large for a message goes with its "detail" and "msg" cut. One that cannot be
    // encrypted is dropped.
    void send(const Message& msg) { trySend(msg); }
    // The same; whether the message went to the link.
    bool trySend(const Message& msg);
    // In the handshake: takes in what the link has already received, so that a Noise message 1
    // that has arrived is judged before the connection could be made to give way.
    void judgeArrived();
    // Once: keeps the reason, closes the link and tells the server, which tells the areas.
    void close(const std::string& reason);
    // Whether nothing has been heard from the phone for longer than `limit`, not counting the time
    // this Mac itself has stopped reading it (while the disk catches up with an upload). Called
    // often enough (the housekeeping tick), that time is counted to within one call.
    bool silentFor(Duration limit);

    // Sends on this session from any queue, for work that runs off the server queue (files): the
    // message is encoded and encrypted on the calling queue, under the session's sending lock, in
    // order with everything else the session sends from then on, and only the finished frame
    // passes the server queue. A
    // message with an "id" that cannot be encoded is answered as `send` answers it. Does nothing
    // once the connection is gone. Made on the server queue, once the session is active; from
    // then on all of its sending is done this way.
    struct AnyQueueSend {
        std::function<void(Message)> message;
        // A message encoded directly (a file's chunk): `write` writes its `size` bytes into the
        // frame that carries it, where they are encrypted in place. It waits for `flush` (or the
        // next `message`), so a burst of chunks wakes the server queue once.
        std::function<void(std::size_t size, const std::function<void(std::uint8_t*)>& write)> encoded;
        std::function<void()> flush;
    };
    AnyQueueSend sendFromAnyQueue();

    const std::shared_ptr<Link> link;
    const std::weak_ptr<Server> server;

    State state = State::handshake;
    TimePoint opened;
    // When the server queue last handled a message of the phone (see `silentFor`).
    TimePoint lastReceived;
    TimePoint lastHeld{};  // the distant past
    std::optional<PairedPhone> phone;
    std::optional<RateStamp> rateStamp;
    std::uint64_t admitted = 0;  // the order in which the server took it in
    std::string protoVersion = "1.0.0";
    std::string closeReason;
    FrameReader reader;
    // Dropped once the handshake is done; held apart, so that an idle session keeps no room for it.
    std::unique_ptr<NoiseIKResponder> responder;
    std::optional<NoiseTransport> transport;
    // The file chunks decoded and not yet written; the file queue takes them off as it writes.
    const std::shared_ptr<UploadBacklog> uploads = std::make_shared<UploadBacklog>();

private:
    struct Decoder;
    struct Sealer;

    Conn(std::shared_ptr<Link> link, const std::shared_ptr<Server>& server);
    void received(Bytes chunk);
    // The state gate for one frame's payload.
    void frame(const Bytes& payload);
    // The state gate for one decoded message.
    void route(const Message& msg);
    // Whether the next frame waiting is as large as a file's chunk.
    bool bulkFrameNext() const;
    // From now on the bytes are read (where the link can), cut, decrypted and decoded on the
    // decoder's queue, and only the messages come back here, in order.
    void startDecoder();
    void decodeElsewhere(Bytes chunk);
    // On the decoder's queue: cuts, decrypts and decodes what has arrived (read where it lies,
    // and kept only in part, as a frame's start or what waits for the disk), and hands the messages
    // to the server queue in one block. Whether to read on: not once the next frame could take
    // the chunks waiting for the disk over their bound (it waits, undecoded, until they are down).
    static bool decode(const std::shared_ptr<Decoder>& d, const std::weak_ptr<Conn>& weak,
                       const std::weak_ptr<Server>& weakServer, std::span<const std::uint8_t> arrival);
    // Reading was held for the disk, which has caught up.
    void readMore();
    void handshakeFrame(const Bytes& payload);
    // Hands a frame to the link, unless too much already waits there. While a change of the store
    // is not yet on disk, the frame waits for it: what a phone hears never tells of a change that a
    // crash could still lose (a pairing, an approved command, anything before a "pong").
    bool write(Bytes frame);
    // Has the frames whose changes are now written go out, then waits for the next write if any
    // are left; ends the link once they are all out if it was closed meanwhile.
    void releaseHeld();
    // Too much waits unsent: the phone is not reading, and its connection closes. False.
    bool stopsReading();
    void awaitWrite();
    void unsendable(const Message& msg, const std::exception& error);
    // Moves the sending cipher to the sealer, which any queue seals with.
    Sealer& sealer();
    // On the sending thread: encrypts and frames, and has the server queue write the frames (the
    // server queue, which gives no `weak`, writes them itself). `write` puts the `size` bytes of
    // the message into the frame, where they are encrypted in place.
    static void seal(const std::shared_ptr<Sealer>& sealer, const std::weak_ptr<Conn>& weak, std::size_t size,
                     const std::function<void(std::uint8_t*)>& write, bool post = true);
    static void seal(const std::shared_ptr<Sealer>& sealer, const std::weak_ptr<Conn>& weak, const Bytes& plain) {
        seal(sealer, weak, plain.size(), [&](std::uint8_t* out) { std::copy(plain.begin(), plain.end(), out); });
    }
    // Has the server queue write what is sealed, unless it is already asked to.
    static void postSealed(const std::shared_ptr<Sealer>& sealer, const std::weak_ptr<Conn>& weak);
    void writeSealed();
    // Closes the link once the last frames have gone to it.
    void finishClosing();
    TimePoint now() const;

    std::shared_ptr<Decoder> decoder_;
    std::shared_ptr<Sealer> sealer_;
    DispatchQueue& queue_;
    Store& store_;
    bool notReading_ = false;  // its close is on its way; nothing more is written

    // Frames waiting for the store, each with the count of changes that must be written first.
    struct Held {
        std::uint64_t changes;
        Bytes frame;
    };
    std::vector<Held> held_;
    std::size_t heldBytes_ = 0;
    bool awaitingWrite_ = false;
    bool closeWhenReleased_ = false;
};

// "Bluetooth" for a link over Bluetooth LE, else "Wi-Fi": how log lines name a transport.
std::string transportName(const Link& link);

}  // namespace corvane
