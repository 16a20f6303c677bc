#pragma once
// The transport to one TV: a WebSocket over TLS, accepted only when the SHA-256 of the TV's leaf
// certificate equals the digest this Mac saved for it. The check runs inside the TLS handshake
// and alone decides: no trust store, no host name, since a TV's certificate is its own. Text
// messages only, at most 1 MiB each. Everything of a link runs on the queue handed to `open`,
// and its callers call `send` and `close` there too.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneConsoleMac/tv/TVTask.h"

namespace corvane {

struct TVLinkError {
    std::string message;
    std::string code;
};

class TVLink : public std::enable_shared_from_this<TVLink> {
public:
    static constexpr std::size_t maxMessageBytes = 1024 * 1024;

    using Done = std::function<void(std::shared_ptr<TVLink>, std::optional<TVLinkError>)>;
    // `done` is called once, on `queue`, with the ready link or the error; the link receives
    // only after `done` returned, so the callbacks set there miss nothing.
    static void open(const std::string& url, const std::string& pin, DispatchQueue& queue, double timeout, Done done);
    // The same, for a task: `then` runs on the queue with the ready link before its first
    // message; failures are thrown as TVError.
    static Task<std::shared_ptr<TVLink>> open(const std::string& url, const std::string& pin, DispatchQueue& queue,
                                              double timeout, std::function<void(TVLink&)> then);

    ~TVLink();

    std::function<void(const std::string&)> onMessage;
    std::function<void()> onClose;  // once, when the link ends

    const std::string& certificate() const { return certificate_; }
    bool ended() const { return ended_; }
    DispatchQueue& queue() const { return *queue_; }

    // One text message; nothing once the link ended. A failed write shows as the link ending.
    void send(const std::string& text);
    // A normal close, after what was sent before; the link ends when the close went out, or
    // 1 s after this call. A link whose owner lets go still writes what it was handed, within
    // that second (or a second of its own when it was not closing).
    void close();

    struct Impl;
    struct Opening;

private:
    static void finish(const std::shared_ptr<Opening>& opening, const std::shared_ptr<TVLink>& link,
                       std::optional<TVLinkError> error);
    TVLink(DispatchQueue& queue, std::string certificate);
    void receive();
    void end();

    DispatchQueue* queue_;
    std::string certificate_;
    bool ended_ = false;
    bool closing_ = false;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
