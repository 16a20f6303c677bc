#pragma once
// One connection to OBS Studio's WebSocket server on this computer (obs-websocket 5): it opens
// with Hello, Identify (answering OBS's challenge with the password) and Identified, changes its
// event subscriptions with Reidentify, sends requests and matches their responses, hands events
// to its owner and tells exactly once how it ended. It knows nothing of scenes or sources. Its
// queue is "app.corvaneconsole.obs".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/streaming/OBSProtocol.h"
#include "CorvaneConsoleMac/streaming/AppLink.h"

namespace corvane {

class OBSLink : public AppLink<OBSLink, OBSProtocol, OBSEnding, OBSReply> {
public:
    using Reply = OBSReply;
    using Ending = OBSEnding;

    // Nothing is connected until `start()`. `clock` times the time-outs.
    static std::shared_ptr<OBSLink> make(std::uint16_t port, std::optional<std::string> password,
                                         std::int64_t subscriptions, Clock& clock = Clock::system());

    // Set before `start()`; called on the link's queue.
    std::function<void(const std::string& type, const Message& data)> onEvent;

    void start();
    void subscribe(std::int64_t mask);
    // `done` is called once, on the link's queue.
    void request(const std::string& type, std::optional<Message> data, std::function<void(Reply)> done);
    // Blocks the caller until the answer or `timeout`; never on the link's own queue.
    Reply requestSync(const std::string& type, std::optional<Message> data, double timeout);
    // From the main queue: `answered` gets the answer, or the time-out's reply after `timeout`,
    // back on the main queue, which is not held meanwhile.
    void requestThenMain(const std::string& type, std::optional<Message> data, double timeout,
                         std::function<void(Reply)> answered);

private:
    OBSLink(std::uint16_t port, std::optional<std::string> password, std::int64_t subscriptions, Clock& clock);

    std::optional<std::string> password_;  // until the start hands it to the protocol
    std::int64_t subscriptions_;
};

}  // namespace corvane
