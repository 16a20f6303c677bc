#pragma once
// The client side of obs-websocket 5 without its socket: the opening (Hello, Identify with the
// password's answer to OBS's challenge, Identified), Reidentify, requests matched to their
// responses by id, events, and how a connection ends. The OBS link feeds it the messages its
// WebSocket receives and sends what it hands back; the fuzz target feeds it anything.
//
// Not thread-safe: the link keeps one on its own queue.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

// Bits of obs-websocket 5's EventSubscription: General, Config, Scenes, Inputs and Outputs; the
// second adds InputVolumeMeters, the high-volume event with the inputs' audio levels.
inline constexpr std::int64_t obsEventsWithoutMeters = 79;
inline constexpr std::int64_t obsEventsWithMeters = 65615;

// One WebSocket message may be this large, either way.
inline constexpr std::size_t obsMaxMessageBytes = 4 * 1024 * 1024;

// The answer to one request. `code` -1 means it did not come from OBS.
struct OBSReply {
    bool ok = false;
    std::int64_t code = -1;
    std::string comment;
    Message data = Message::object();
};

enum class OBSEnding {
    closed,         // after Identified, or closed by this side; with a reason for the log
    refused,        // before Identified
    wrongPassword,  // close code 4009, or OBS asks for a password this side doesn't have
};

// obs-websocket 5's authentication string: Base64(SHA-256(Base64(SHA-256(password + salt)) +
// challenge)), salt and challenge taken as the texts OBS sent.
namespace OBSAuth {
std::string response(const std::string& password, const std::string& salt, const std::string& challenge);
}

// Where OBS's WebSocket server listens and whether it wants a password, from OBS's settings.
struct OBSServerSettings {
    bool enabled = false;
    std::int64_t port = 4455;
    bool authRequired = true;
    std::optional<std::string> password;
    bool operator==(const OBSServerSettings&) const = default;

    // "plugin_config/obs-websocket/config.json" under `folder`, else the [OBSWebSocket] section
    // of its "global.ini"; nothing when neither gives settings.
    static std::optional<OBSServerSettings> read(const std::string& folder);
    // The two readers on their own, for the fuzz target and tests.
    static std::optional<OBSServerSettings> fromConfigJSON(std::string_view text);
    static std::optional<OBSServerSettings> fromGlobalINI(std::string_view text);
};

// Parses one incoming WebSocket message: nothing unless it is a JSON object within the size and
// nesting limits.
std::optional<Message> parseObject(std::string_view bytes, std::size_t maxBytes);

class OBSProtocol {
public:
    static constexpr std::int64_t wrongPasswordCloseCode = 4009;
    // Requests waiting for OBS at most; more are answered at once as not sent.
    static constexpr std::size_t maxWaiting = 1024;

    struct Hooks {
        std::function<void(std::string)> send;  // one outgoing text message
        std::function<void()> ready;            // each Identified
        std::function<void(const std::string& type, const Message& data)> event;
        std::function<void(OBSEnding, const std::string& reason)> end;  // at most once
        std::function<std::string()> newRequestID;
    };

    OBSProtocol(std::optional<std::string> password, std::int64_t subscriptions, Hooks hooks);

    // One message as it arrived (text or binary alike).
    void receive(std::string_view bytes);
    // The socket failed or closed; `closeCode` is OBS's close code when it sent one.
    void failed(std::optional<std::int64_t> closeCode, const std::string& description);
    void request(const std::string& type, const std::optional<Message>& data, std::function<void(OBSReply)> done);
    void subscribe(std::int64_t mask);
    // Ends the link (idempotent): every waiting request is answered, then `end` is told.
    void end(OBSEnding ending, const std::string& reason);

    bool identified() const { return identified_; }
    bool ended() const { return ended_; }
    std::int64_t subscriptions() const { return subscriptions_; }
    std::size_t waiting() const { return waiting_.size(); }

    static OBSReply notConnected();
    static OBSReply connectionEnded();
    static OBSReply noAnswerInTime();

private:
    void handle(const Message& message);
    void send(const Message& message);

    std::optional<std::string> password_;
    std::int64_t subscriptions_;
    Hooks hooks_;
    std::map<std::string, std::function<void(OBSReply)>> waiting_;
    bool identified_ = false;
    bool ended_ = false;
};

}  // namespace corvane
