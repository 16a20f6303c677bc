#pragma once
// One connection to Streamlabs Desktop's remote control on this computer: JSON-RPC 2.0 over a
// WebSocket at 127.0.0.1:59650/api/websocket. It signs in with the Remote Control token,
// subscribes to ten event streams, sends requests and matches their answers by number, waits for
// the promises Streamlabs settles later, hands events to its owner and tells exactly once how it
// ended. It knows nothing of scenes or sources. Its queue is "app.corvaneconsole.streamlabs".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/streaming/SLProtocol.h"
#include "CorvaneConsoleMac/streaming/AppLink.h"

namespace corvane {

class SLLink : public AppLink<SLLink, SLProtocol, SLEnding, SLReply> {
public:
    using Reply = SLReply;
    using Ending = SLEnding;

    // `port` is Streamlabs' own unless a test gives another.
    static std::shared_ptr<SLLink> make(std::string token, Clock& clock = Clock::system(),
                                        std::uint16_t port = streamlabsPort);

    // Set before `start()`; called on the link's queue.
    std::function<void(const std::string& resource, const std::optional<Message>& data)> onEvent;

    void start();
    void request(const std::string& resource, const std::string& method, Message args, std::function<void(Reply)> done);
    Reply requestSync(const std::string& resource, const std::string& method, Message args, double timeout);
    // From the main queue: `answered` gets the answer, or the time-out's reply after `timeout`,
    // back on the main queue, which is not held meanwhile.
    void requestThenMain(const std::string& resource, const std::string& method, Message args, double timeout,
                         std::function<void(Reply)> answered);

private:
    SLLink(std::string token, Clock& clock, std::uint16_t port);

    std::string token_;  // until the start hands it to the protocol
};

}  // namespace corvane
