/*
 * Puts SLProtocol on the link's queue, with the token handed over at the start. start() builds the
 * protocol, connects the socket and begins the sign-in, in that order. Requests hop to the same
 * queue and reach the protocol there, whether their caller passes a callback, blocks, or waits on
 * the main queue.
 */
#include "CorvaneConsoleMac/streaming/SLLink.h"

#include <sodium.h>

namespace corvane {

std::shared_ptr<SLLink> SLLink::make(std::string token, Clock& clock, std::uint16_t port) {
    return std::shared_ptr<SLLink>(new SLLink(std::move(token), clock, port));
}

SLLink::SLLink(std::string token, Clock& clock, std::uint16_t port)
    : AppLink("app.corvaneconsole.streamlabs", "Streamlabs", port, clock), token_(std::move(token)) {}

void SLLink::start() {
    std::weak_ptr<SLLink> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        // The protocol doubles as the mark of a started link, so a repeated start does nothing.
        if (!self || self->protocol_) return;
        SLProtocol::Hooks hooks;
        wire(weak, hooks);
        // A weak pointer here avoids a cycle, as the link itself owns the protocol that keeps this
        // hook.
        hooks.event = [weak](const std::string& resource, const std::optional<Message>& data) {
            if (auto s = weak.lock(); s && s->onEvent) s->onEvent(resource, data);
        };
        self->protocol_ = std::make_unique<SLProtocol>(std::move(self->token_), std::move(hooks));
        sodium_memzero(self->token_.data(), self->token_.size());
        self->token_.clear();
        // Connecting comes before the protocol's start because it creates the socket: until then
        // the send hook finds none and drops the text. The close code is left out, since this
        // protocol's failed() takes the description alone.
        self->connect(weak, streamlabsPath, [](SLProtocol& protocol, std::optional<std::int64_t>, const std::string& description) {
            protocol.failed(description);
        });
        // The sign-in waits in the socket's outbox until the connection is open.
        self->protocol_->start();
    });
}

void SLLink::request(const std::string& resource, const std::string& method, Message args,
                     std::function<void(Reply)> done) {
    std::weak_ptr<SLLink> weak = weak_from_this();
    queue_->async([weak, resource, method, args = std::move(args), done = std::move(done)]() mutable {
        auto s = weak.lock();
        // A request queued ahead of the start is answered as not connected; it isn't kept for
        // later.
        if (!s || !s->protocol_) return done(SLProtocol::notConnected());
        s->protocol_->request(resource, method, std::move(args), std::move(done));
    });
}

SLLink::Reply SLLink::requestSync(const std::string& resource, const std::string& method, Message args,
                                  double timeout) {
    // The arguments may be moved out of the caller's frame because the request is made exactly
    // once, before the wait begins.
    return askAndWait(SLProtocol::noAnswerInTime(), timeout, [&](std::function<void(Reply)> done) {
        request(resource, method, std::move(args), std::move(done));
    });
}

void SLLink::requestThenMain(const std::string& resource, const std::string& method, Message args, double timeout,
                             std::function<void(Reply)> answered) {
    // The request is passed on before this returns, so the references stay valid; only the answer
    // comes later.
    askThenMain(
        SLProtocol::noAnswerInTime(), timeout,
        [&](std::function<void(Reply)> done) { request(resource, method, std::move(args), std::move(done)); },
        std::move(answered));
}

}  // namespace corvane
