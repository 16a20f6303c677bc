#pragma once
// One connection to Streamlabs Desktop's remote control on this computer: JSON-RPC 2.0 over a
// WebSocket at 127.0.0.1:59650/api/websocket. It signs in with the Remote Control token,
// subscribes to ten event streams, sends requests and matches their answers by number, waits for
// the promises Streamlabs settles later, hands events to its owner and tells exactly once how it
// ended. It knows nothing of scenes or sources.
//
// All of its state lives on its own queue, "app.corvaneconsole.streamlabs", where its callbacks
// are called. Never reused after it ended.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/streaming/SLProtocol.h"
#include "CorvaneConsoleMac/streaming/AppSocket.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class SLLink : public std::enable_shared_from_this<SLLink> {
public:
    using Reply = SLReply;
    using Ending = SLEnding;

    // Streamlabs must answer the sign-in within this time of the start, or the link counts as refused.
    static constexpr Duration openingTimeout = AppSocket::openingTimeout;

    // `port` is Streamlabs' own unless a test gives another.
    static std::shared_ptr<SLLink> make(std::string token, Clock& clock = Clock::system(),
                                        std::uint16_t port = streamlabsPort);
    ~SLLink();

    std::function<void()> onReady;
    std::function<void(const std::string& resource, const std::optional<Message>& data)> onEvent;
    std::function<void(Ending ending, const std::string& reason)> onEnd;

    void start();
    void close();
    void request(const std::string& resource, const std::string& method, Message args, std::function<void(Reply)> done);
    Reply requestSync(const std::string& resource, const std::string& method, Message args, double timeout);

    DispatchQueue& queue() { return *queue_; }

private:
    SLLink(std::string token, Clock& clock, std::uint16_t port);

    std::unique_ptr<DispatchQueue> queue_;
    const std::uint16_t port_;
    std::string token_;
    std::shared_ptr<AppSocket> socket_;
    std::unique_ptr<SLProtocol> protocol_;
};

}  // namespace corvane
