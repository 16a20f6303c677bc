#pragma once
// A server built in-process for tests: a manual clock on its queue, a store in a temporary
// folder with its own keychain, a recording log, and links that tests drive by hand.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Link.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/link/Noise.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Security/Keychain.h"
#include "tests/support/TestFiles.h"

namespace corvane::test {

// A link whose bytes the test hands in and whose writes and closes it reads. Server queue only.
class ScriptedLink final : public Link {
public:
    explicit ScriptedLink(std::string transport = "tcp") : transport_(std::move(transport)) {}
    const std::string& transport() const override { return transport_; }
    void start(std::function<void(Bytes)> onData, std::function<void()> onClose) override {
        onData_ = std::move(onData);
        onClose_ = std::move(onClose);
        ++starts;
    }
    void write(Bytes bytes) override { written.push_back(std::move(bytes)); }
    void close() override { ++closes; }

    void deliver(Bytes bytes) { onData_(std::move(bytes)); }
    void end() { onClose_(); }

    std::vector<Bytes> written;
    int closes = 0;
    int starts = 0;

private:
    std::string transport_;
    std::function<void(Bytes)> onData_;
    std::function<void()> onClose_;
};

// The phone's end of a scripted link: Noise initiator and encrypted messages.
class ScriptedPhone {
public:
    ScriptedPhone(const Bytes& computerKey, std::string transport = "tcp");
    const X25519PrivateKey& key() const { return key_; }
    // Message 1 as one frame.
    Bytes hello1();
    // Reads message 2 from one frame; false when it does not verify.
    bool finish(const Bytes& frame);
    Bytes seal(const Message& msg);
    // The messages in the frames written after `from`.
    std::vector<Message> open(const std::vector<Bytes>& frames, std::size_t from = 0);

private:
    X25519PrivateKey key_;
    NoiseIKInitiator initiator_;
    std::optional<NoiseTransport> transport_;
};

class ServerFixture {
public:
    explicit ServerFixture(bool allowLoopback = true, std::uint16_t port = 0);
    ~ServerFixture();

    ManualClock clock;
    TempFolder folder;
    platform::FileKeychain keychain;
    std::unique_ptr<Store> store;
    Input input{false, {}};
    Actions actions;
    std::shared_ptr<Server> server;

    std::vector<std::string> logs() const;
    std::size_t countLog(const std::string& line) const;
    // Waits until the listener is ready; its port.
    std::uint16_t startListening();
    // Runs `work` on the server queue.
    template <class F>
    auto onQueue(F&& work) {
        return server->queue.sync(std::forward<F>(work));
    }
    // A connection over a scripted link, admitted as TCP intake would (without a stamp).
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> admit(std::string transport = "tcp");
    // A connection that has finished its handshake with `phone`, in state awaitHello.
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> admitSecured(ScriptedPhone& phone);
    // The same, then put into `state` as if pairing or hello had moved it there, knowing `pid`.
    std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> admitSession(ScriptedPhone& phone,
                                                                                  Conn::State state,
                                                                                  const std::string& name = "Phone");
    Bytes computerKey() const { return store->identityPublicKey(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> logs_;
};

}  // namespace corvane::test
