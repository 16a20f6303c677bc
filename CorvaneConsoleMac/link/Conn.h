#pragma once
// One phone connection, over TCP or Bluetooth LE, from its acceptance to its close. It owns its
// link, cuts the byte stream into frames, runs the responder side of the Noise handshake and
// lets through only what its state allows. Everything here runs on the server queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "CorvaneConsoleMac/link/Link.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Noise.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Server;
class FileReceiver;
class FileSender;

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

    // Starts the link. Its handlers hold this connection weakly.
    void start();
    // Encode, encrypt, frame, write. Does nothing when closed or before the handshake; a message
    // that cannot be encoded or encrypted is dropped.
    void send(const Message& msg);
    // Once: keeps the reason, ends the file work, closes the link and tells the server.
    void close(const std::string& reason);

    // The connection's own serial queue for file work, made on first use.
    DispatchQueue& fileQueue();

    // ---- file transfers (ServerFiles.cpp) ----
    using FileReply = std::function<void(const Message&)>;
    // The connection's receiver and sender, each made once, on first use, from either queue.
    std::shared_ptr<FileReceiver> files();
    std::shared_ptr<FileSender> sender();
    // Runs `work` on the file queue with a reply function that sends from the server queue, in
    // the order the file queue replies. A failure it throws is answered when the request had an "id".
    void fileWork(const Message& msg, std::function<void(const FileReply&)> work);

    const std::shared_ptr<Link> link;
    const std::weak_ptr<Server> server;

    State state = State::handshake;
    TimePoint opened;
    TimePoint lastReceived;
    TimePoint lastHeld{};  // the distant past
    std::optional<PairedPhone> phone;
    std::optional<RateStamp> rateStamp;
    std::optional<std::string> pendingName;
    bool pairingSuperseded = false;
    std::optional<Bytes> pairCommit;
    std::optional<Bytes> computerNonce;
    std::set<std::string> topics;
    bool findingTVs = false;
    std::string protoVersion = "1.0.0";
    std::set<std::int64_t> textPushes;
    std::int64_t nextTextPush = 1;
    std::string closeReason;
    FrameReader reader;
    std::optional<NoiseIKResponder> responder;  // dropped once the handshake is done
    std::optional<NoiseTransport> transport;

private:
    Conn(std::shared_ptr<Link> link, const std::shared_ptr<Server>& server);
    void received(Bytes chunk);
    // The state gate for one frame's payload.
    void frame(const Bytes& payload);
    void handshakeFrame(const Bytes& payload);
    TimePoint now() const;

    DispatchQueue& queue_;
    std::unique_ptr<DispatchQueue> fileQueue_;
    // File transfers: the uploads are dropped and the downloads end without a message.
    void endFileWork();
    std::mutex fileMutex_;
    std::shared_ptr<FileReceiver> files_;
    std::shared_ptr<FileSender> sender_;
};

// "Bluetooth" for a link over Bluetooth LE, else "Wi-Fi": how log lines name a transport.
std::string transportName(const Link& link);

}  // namespace corvane
