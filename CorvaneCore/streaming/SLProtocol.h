#pragma once
// The client side of Streamlabs Desktop's remote control without its socket: JSON-RPC 2.0
// requests numbered from 1, the sign-in with the token, the ten event subscriptions, answers
// matched by number, promises that Streamlabs settles later, events, and how a connection ends.
// The Streamlabs link feeds it what its WebSocket receives; the fuzz target feeds it anything.
//
// Not thread-safe: the link keeps one on its own queue.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

inline constexpr std::uint16_t streamlabsPort = 59650;
inline constexpr const char* streamlabsPath = "/api/websocket";

struct SLReply {
    bool ok = false;
    std::optional<Message> result;
    std::string message;
};

enum class SLEnding {
    closed,      // after signing in, a sign-in refused for another reason, or closed by this side
    refused,     // before signing in
    wrongToken,  // the sign-in was refused with "Invalid token"
};

class SLProtocol {
public:
    static constexpr std::size_t maxWaiting = 1024;
    // The (resource, method) pairs subscribed to after signing in, in this order.
    static const std::pair<const char*, const char*> events[10];

    struct Hooks {
        std::function<void(std::string)> send;
        std::function<void()> ready;  // once, after signing in and subscribing
        std::function<void(const std::string& resource, const std::optional<Message>& data)> event;
        std::function<void(SLEnding, const std::string& reason)> end;  // at most once
    };

    SLProtocol(std::string token, Hooks hooks);

    // Sends the sign-in; once.
    void start();
    void receive(std::string_view bytes);
    // The socket failed or closed.
    void failed(const std::string& description);
    void request(const std::string& resource, const std::string& method, Message args,
                 std::function<void(SLReply)> done);
    void end(SLEnding ending, const std::string& reason);

    bool signedIn() const { return signedIn_; }
    bool ended() const { return ended_; }
    std::size_t waiting() const { return waiting_.size() + promises_.size(); }

    static SLReply notConnected() { return {false, std::nullopt, "not connected"}; }
    static SLReply connectionEnded() { return {false, std::nullopt, "the connection to Streamlabs ended"}; }
    static SLReply noAnswerInTime() { return {false, std::nullopt, "Streamlabs didn't answer in time"}; }

    // The text a rejected promise's data stands for.
    static std::string describe(const std::optional<Message>& data);

private:
    void send(std::int64_t id, const std::string& resource, const std::string& method, Message args,
              std::function<void(SLReply)> done);
    void handle(const Message& message);

    std::string token_;
    Hooks hooks_;
    std::int64_t nextID_ = 0;
    std::map<std::int64_t, std::function<void(SLReply)>> waiting_;
    std::map<std::string, std::function<void(SLReply)>> promises_;
    bool started_ = false;
    bool signedIn_ = false;
    bool ended_ = false;
};

}  // namespace corvane
