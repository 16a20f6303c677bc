#pragma once
// One connection to OBS Studio's WebSocket server on this computer (obs-websocket 5): it opens
// with Hello, Identify (answering OBS's challenge with the password) and Identified, changes its
// event subscriptions with Reidentify, sends requests and matches their responses, hands events
// to its owner and tells exactly once how it ended. It knows nothing of scenes or sources.
//
// All of its state lives on its own queue, "app.corvaneconsole.obs", where its callbacks are
// called. Never reused after it ended: the controller makes a new one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/streaming/OBSProtocol.h"
#include "CorvaneConsoleMac/streaming/AppSocket.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class OBSLink : public std::enable_shared_from_this<OBSLink> {
public:
    using Reply = OBSReply;
    using Ending = OBSEnding;

    // OBS must say Identified within this time of the start, or the link counts as refused.
    static constexpr Duration openingTimeout = AppSocket::openingTimeout;

    // Nothing is connected until `start()`. `clock` times the time-outs.
    static std::shared_ptr<OBSLink> make(std::uint16_t port, std::optional<std::string> password,
                                         std::int64_t subscriptions, Clock& clock = Clock::system());
    ~OBSLink();

    // Set before `start()`; called on the link's queue.
    std::function<void()> onReady;
    std::function<void(const std::string& type, const Message& data)> onEvent;
    std::function<void(Ending ending, const std::string& reason)> onEnd;

    void start();
    // Ends the link with `closed` and "closed by Corvane Remote".
    void close();
    void subscribe(std::int64_t mask);
    // `done` is called once, on the link's queue.
    void request(const std::string& type, std::optional<Message> data, std::function<void(Reply)> done);
    // Blocks the caller until the answer or `timeout`; never on the link's own queue.
    Reply requestSync(const std::string& type, std::optional<Message> data, double timeout);

    DispatchQueue& queue() { return *queue_; }

private:
    OBSLink(std::uint16_t port, std::optional<std::string> password, std::int64_t subscriptions, Clock& clock);

    std::unique_ptr<DispatchQueue> queue_;
    const std::uint16_t port_;
    std::optional<std::string> password_;  // until the start hands it to the protocol
    std::int64_t subscriptions_;
    std::shared_ptr<AppSocket> socket_;
    std::unique_ptr<OBSProtocol> protocol_;
};

}  // namespace corvane
