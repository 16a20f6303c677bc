#pragma once
// Links that a test drives by hand, and the phone's end of them: the server admits the link as
// its intake would, the test hands in bytes and reads what the server wrote.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/Link.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Noise.h"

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
    std::size_t queued() const override { return backlog; }
    void close() override { ++closes; }

    void deliver(Bytes bytes) { onData_(std::move(bytes)); }
    void end() { onClose_(); }

    std::vector<Bytes> written;
    int closes = 0;
    int starts = 0;
    // What the test says is waiting unsent, as if the phone did not read.
    std::size_t backlog = 0;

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

}  // namespace corvane::test
