#pragma once
// The link of a phone that reached this Mac over the local network: one accepted TCP socket.
// It adds no framing or buffering of its own.
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "CorvaneConsoleMac/link/Link.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class TCPLink final : public Link, public std::enable_shared_from_this<TCPLink> {
public:
    // The socket must belong to `queue`'s I/O context, so that its handlers run on the queue.
    static std::shared_ptr<TCPLink> make(boost::asio::ip::tcp::socket socket, DispatchQueue& queue);
    ~TCPLink() override;

    const std::string& transport() const override { return transport_; }
    void start(std::function<void(Bytes)> onData, std::function<void()> onClose) override;
    ReadMore readOn(DispatchQueue& queue, OnArrival onData) override;
    void deliverArrived() override;
    void write(Bytes bytes) override;
    std::size_t queued() const override;
    void close() override;

    // The most bytes one receive asks for.
    static constexpr std::size_t receiveChunk = 65536;
    // How long close() lets the final bytes drain before it cuts the socket.
    static constexpr double closeGraceSeconds = 1.0;
    // Bursts at least this large (a download's window) are written by one of the writing queues
    // the links share rather than on the link's own queue, so the kernel's copy of every phone's
    // downloads does not all fall on that one queue. Smaller ones (replies, pongs) go at once.
    static constexpr std::size_t handOffBytes = 65536;

    struct Socket;
    struct Reader;
    struct Writer;

private:
    TCPLink(boost::asio::ip::tcp::socket socket, DispatchQueue& queue);
    void receive();
    void reportEnd();

    std::string transport_ = "tcp";
    // Shared with the write and close completions: a cancel still happens after the link is gone.
    std::shared_ptr<Socket> nw_;
    DispatchQueue& queue_;
    std::function<void(Bytes)> onData_;
    std::function<void()> onClose_;
    bool ended_ = false;
};

}  // namespace corvane
