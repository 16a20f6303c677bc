/*
 * Puts OBSProtocol on the link's queue and carries calls from other threads to it. start() makes
 * the protocol with its hooks and then connects the socket; subscribe() and request() queue their
 * work behind it. The blocking and the main-queue requests both go through request() and differ
 * only in how they wait for the reply.
 */
#include "CorvaneConsoleMac/streaming/OBSLink.h"

#include "Platform/Foundation/UUID.h"

namespace corvane {

std::shared_ptr<OBSLink> OBSLink::make(std::uint16_t port, std::optional<std::string> password,
                                       std::int64_t subscriptions, Clock& clock) {
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<OBSLink>(new OBSLink(port, std::move(password), subscriptions, clock));
}

OBSLink::OBSLink(std::uint16_t port, std::optional<std::string> password, std::int64_t subscriptions, Clock& clock)
    : AppLink("app.corvaneconsole.obs", "OBS", port, clock),
      password_(std::move(password)),
      subscriptions_(subscriptions) {}

void OBSLink::start() {
    std::weak_ptr<OBSLink> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        // A second start finds the protocol made and changes nothing.
        if (!self || self->protocol_) return;
        OBSProtocol::Hooks hooks;
        wire(weak, hooks);
        // The hooks hold the link weakly: the link owns the protocol, which owns the hooks, so a
        // strong pointer would keep all of them alive.
        hooks.event = [weak](const std::string& type, const Message& data) {
            if (auto s = weak.lock(); s && s->onEvent) s->onEvent(type, data);
        };
        hooks.newRequestID = [] { return platform::newUUIDString(); };
        self->protocol_ = std::make_unique<OBSProtocol>(std::move(self->password_), self->subscriptions_, std::move(hooks));
        // A moved-from optional still counts as holding a value, so it is emptied explicitly.
        self->password_.reset();
        self->connect(weak, "/", [](OBSProtocol& protocol, std::optional<std::int64_t> code, const std::string& description) {
            protocol.failed(code, description);
        });
    });
}

void OBSLink::subscribe(std::int64_t mask) {
    std::weak_ptr<OBSLink> weak = weak_from_this();
    queue_->async([weak, mask] {
        auto s = weak.lock();
        if (!s) return;
        if (s->protocol_)
            s->protocol_->subscribe(mask);
        else
            s->subscriptions_ = mask;
    });
}

void OBSLink::request(const std::string& type, std::optional<Message> data, std::function<void(Reply)> done) {
    std::weak_ptr<OBSLink> weak = weak_from_this();
    queue_->async([weak, type, data = std::move(data), done = std::move(done)]() mutable {
        auto s = weak.lock();
        // The caller gets a reply even when the link is gone or was not started yet.
        if (!s || !s->protocol_) return done(OBSProtocol::notConnected());
        s->protocol_->request(type, data, std::move(done));
    });
}

OBSLink::Reply OBSLink::requestSync(const std::string& type, std::optional<Message> data, double timeout) {
    // Capturing by reference is sound because askAndWait calls this once, before it returns. With
    // a timeout of 5, the time-out reply is due after 5 s on the link's clock, and the real-time
    // wait gives up after 35 s.
    return askAndWait(OBSProtocol::noAnswerInTime(), timeout, [&](std::function<void(Reply)> done) {
        request(type, std::move(data), std::move(done));
    });
}

void OBSLink::requestThenMain(const std::string& type, std::optional<Message> data, double timeout,
                              std::function<void(Reply)> answered) {
    askThenMain(
        OBSProtocol::noAnswerInTime(), timeout,
        [&](std::function<void(Reply)> done) { request(type, std::move(data), std::move(done)); }, std::move(answered));
}

}  // namespace corvane
