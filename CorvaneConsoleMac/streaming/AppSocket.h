#pragma once
// A WebSocket client to a streaming app on this computer: it connects to 127.0.0.1 only, never
// anywhere else, takes messages of up to 4 MiB (text or binary alike), and sends text messages
// one at a time in order. Everything runs on the queue it is given; its handlers are called
// there, and never after `close()`.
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

    AppSocket(DispatchQueue& queue, std::uint16_t port, std::string path, Handlers handlers);
    ~AppSocket();

    // All three on the queue.
    void start();
    void send(std::string text);
    // Closes with the normal close code; no handler is called afterwards.
    void close();

private:
    struct Impl;
    void read();
    void write();
    void fail(std::optional<std::int64_t> closeCode, const std::string& description);

    DispatchQueue& queue_;
    const std::uint16_t port_;
    const std::string path_;
    Handlers handlers_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
