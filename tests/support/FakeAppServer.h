#pragma once
// A WebSocket server on 127.0.0.1 standing in for a streaming app (OBS's obs-websocket server,
// Streamlabs' remote control): Boost.Beast on a thread of its own. The app's protocol is the
// subclass's; this part accepts, reads, sends, closes with a code, stops listening and comes back
// on the same port, or takes connections and says nothing.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class FakeAppServer {
public:
    struct Session;

    // `path`: the only request path the server takes (others are refused at the handshake).
    explicit FakeAppServer(std::string path);
    virtual ~FakeAppServer();
    FakeAppServer(const FakeAppServer&) = delete;
    FakeAppServer& operator=(const FakeAppServer&) = delete;

    std::uint16_t port() const { return port_; }

    // The app quits: every connection ends without a close frame and nothing listens on the port.
    void quit();
    // The app starts again on the same port.
    void listenAgain();
    // Connections are taken but never answered (no WebSocket handshake).
    void setSilent(bool silent);
    // Every open connection gets a close frame with this code.
    void closeAll(std::uint16_t code);
    // WebSocket sessions opened so far.
    std::size_t sessionsOpened() const;
    // Sends these bytes to every open session as they are (text or binary frames).
    void sendRawToAll(const std::string& bytes, bool binary);

protected:
    // Called on the server's thread.
    virtual void opened(Session& session) = 0;
    virtual void received(Session& session, const std::string& message) = 0;
    void send(Session& session, std::string text);
    void close(Session& session, std::uint16_t code);
    // Runs `work` on the server's thread and waits for it.
    void onServer(std::function<void()> work) const;
    // Every open session, on the server's thread.
    std::vector<Session*> openSessions();
    // Stops the thread; subclasses call it first in their destructor.
    void stop();

private:
    struct Impl;
    void accept();
    void listen();
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    const std::string path_;
};

}  // namespace corvane::test
