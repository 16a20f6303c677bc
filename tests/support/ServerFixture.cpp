/*
 * Builds a server on a manual clock, with its store and keychain in a temporary folder, and walks
 * scripted connections towards a session. Each step builds on the one before: admit() hands the
 * server a link, admitSecured() runs the handshake over it, and admitSession() sets the
 * connection's state directly. Links and connections are touched inside onQueue(), which waits for
 * its work, so the blocks may capture locals by reference.
 */
#include "tests/support/ServerFixture.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Identifiers.h"
#include "CorvaneCore/link/Spec.h"

namespace corvane::test {

ScriptedPhone::ScriptedPhone(const Bytes& computerKey, std::string transport)
    : key_(X25519PrivateKey::generate()),
      initiator_(key_, computerKey, Spec::prologue(transport), X25519PrivateKey::generate()) {}

Bytes ScriptedPhone::hello1() { return Framing::frame(initiator_.writeMessage1({})); }

bool ScriptedPhone::finish(const Bytes& frame) {
    // subspan(2) needs at least two bytes; a frame of exactly two goes on as an empty message.
    if (frame.size() < 2) return false;
    try {
        auto result = initiator_.readMessage2(std::span(frame).subspan(2));
        transport_.emplace(std::move(result.transport));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Bytes ScriptedPhone::seal(const Message& msg) { return Framing::frame(transport_->encrypt(Messages::encode(msg))); }

std::vector<Message> ScriptedPhone::open(const std::vector<Bytes>& frames, std::size_t from) {
    std::vector<Message> out;
    // With `from` 2 and five frames, frames 2, 3 and 4 are opened; a `from` past the end gives an
    // empty list.
    for (std::size_t i = from; i < frames.size(); ++i)
        out.push_back(Messages::decode(transport_->decrypt(std::span(frames[i]).subspan(2))));
    return out;
}

ServerFixture::ServerFixture(bool allowLoopback, std::uint16_t port) : keychain(folder / "keychain") {
    store = std::make_unique<Store>(folder / "data", "Corvane Console identity", LogFunction{}, keychain, clock);
    Config cfg;
    cfg.port = port;
    ServerOptions options;
    options.clock = &clock;
    options.allowLoopback = allowLoopback;
    // The callback holds a bare `this` and may run while the test reads the log, hence the lock.
    server = Server::create(cfg, *store, input, actions, [this](const std::string& line) {
        std::lock_guard lock(mutex_);
        logs_.push_back(line);
    }, options);
}

// Members go in reverse order of declaration, so without this the log lines and their mutex would
// go before the server whose callback uses them.
ServerFixture::~ServerFixture() { server.reset(); }

std::vector<std::string> ServerFixture::logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
}

std::size_t ServerFixture::countLog(const std::string& line) const {
    auto all = logs();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

std::uint16_t ServerFixture::startListening() {
    server->start();
    std::uint16_t port = onQueue([this] { return server->port; });
    if (port == 0) throw std::runtime_error("the listener did not come up");
    return port;
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> ServerFixture::admit(std::string transport) {
    auto link = std::make_shared<ScriptedLink>(std::move(transport));
    auto conn = onQueue([&] { return server->admit(link, std::nullopt); });
    return {conn, link};
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> ServerFixture::admitSecured(ScriptedPhone& phone) {
    auto [conn, link] = admit();
    // Delivery and check share one block: the server's reply must be written before deliver()
    // returns, or the handshake counts as failed.
    bool ok = onQueue([&, link = link] {
        link->deliver(phone.hello1());
        return !link->written.empty() && phone.finish(link->written.back());
    });
    if (!ok) throw std::runtime_error("the scripted handshake failed");
    return {conn, link};
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<ScriptedLink>> ServerFixture::admitSession(ScriptedPhone& phone,
                                                                                            Conn::State state,
                                                                                            const std::string& name) {
    auto pair = admitSecured(phone);
    onQueue([&, conn = pair.first] {
        conn->state = state;
        PairedPhone p;
        p.publicKey = phone.key().publicKey();
        p.pid = deviceID(p.publicKey);
        p.name = name;
        // Other states leave conn->phone as the handshake left it.
        if (state == Conn::State::active) conn->phone = p;
    });
    return pair;
}

}  // namespace corvane::test
