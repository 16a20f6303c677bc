#pragma once
// A WebSocket client to a streaming app on this computer, the opening both streaming links share:
// it connects to 127.0.0.1 only, never anywhere else, gives the app `openingTimeout` to connect,
// shake hands and sign in, takes messages of up to 4 MiB (text or binary alike), and sends text
// messages one at a time in order. Everything runs on the queue it is given; its handlers are
// called there, and never after `close()`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class AppSocket : public std::enable_shared_from_this<AppSocket> {
public:
    struct Handlers {
        std::function<void(std::string_view message)> message;
        // The connection could not be made, failed or was closed by the app, once; `closeCode`
        // is the app's close code when it sent a close frame.
        std::function<void(std::optional<std::int64_t> closeCode, const std::string& description)> failed;
    };

    // Bytes waiting to be sent at most; a send beyond them fails the connection.
    static constexpr std::size_t maxOutboxBytes = 8 * 1024 * 1024;
    // From `start()` to `opened()` at most, on the queue's clock: a port that takes the connection
    // and says nothing is not a working app. Past it the connection fails with "<app> didn't answer".
    static constexpr Duration openingTimeout = std::chrono::seconds(10);

    // `app` names the app in the failures this socket describes itself.
    AppSocket(DispatchQueue& queue, std::string app, std::uint16_t port, std::string path, Handlers handlers);
    ~AppSocket();

    // All four on the queue.
    void start();
    // The app's side of the opening is done (it identified or signed in this client).
    void opened();
    void send(std::string text);
    // Closes with the normal close code; no handler is called afterwards.
    void close();

private:
    struct Impl;
    void read();
    void write();
    void fail(std::optional<std::int64_t> closeCode, const std::string& description);

    DispatchQueue& queue_;
    const std::string app_;
    const std::uint16_t port_;
    const std::string path_;
    Handlers handlers_;
    TimerHandle opening_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
