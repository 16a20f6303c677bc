#include "CorvaneConsoleMac/streaming/SLLink.h"

#include <sodium.h>

#include <stdexcept>

#include "CorvaneConsoleMac/streaming/AnswerCell.h"
#include "CorvaneConsoleMac/streaming/AppSocket.h"

namespace corvane {

std::shared_ptr<SLLink> SLLink::make(std::string token, Clock& clock, std::uint16_t port) {
    return std::shared_ptr<SLLink>(new SLLink(std::move(token), clock, port));
}

SLLink::SLLink(std::string token, Clock& clock, std::uint16_t port)
    : queue_(std::make_unique<DispatchQueue>("app.corvaneconsole.streamlabs", clock)),
      port_(port),
      token_(std::move(token)) {}

SLLink::~SLLink() {
    if (!queue_->isCurrent()) {
        queue_->sync([this] {
            if (socket_) socket_->close();
            socket_.reset();
            protocol_.reset();
        });
        return;
    }
    if (socket_) socket_->close();
}

void SLLink::start() {
    std::weak_ptr<SLLink> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->protocol_) return;
        SLProtocol::Hooks hooks;
        hooks.send = [weak](std::string text) {
            if (auto s = weak.lock(); s && s->socket_) s->socket_->send(std::move(text));
        };
        hooks.ready = [weak] {
            auto s = weak.lock();
            if (!s) return;
            if (s->socket_) s->socket_->opened();
            if (s->onReady) s->onReady();
        };
        hooks.event = [weak](const std::string& resource, const std::optional<Message>& data) {
            if (auto s = weak.lock(); s && s->onEvent) s->onEvent(resource, data);
        };
        hooks.end = [weak](SLEnding ending, const std::string& reason) {
            auto s = weak.lock();
            if (!s) return;
            if (s->socket_) s->socket_->close();
            if (s->onEnd) s->onEnd(ending, reason);
        };
        self->protocol_ = std::make_unique<SLProtocol>(std::move(self->token_), std::move(hooks));
        sodium_memzero(self->token_.data(), self->token_.size());
        self->token_.clear();

        AppSocket::Handlers handlers;
        handlers.message = [weak](std::string_view message) {
            if (auto s = weak.lock(); s && s->protocol_) s->protocol_->receive(message);
        };
        handlers.failed = [weak](std::optional<std::int64_t>, const std::string& description) {
            if (auto s = weak.lock(); s && s->protocol_) s->protocol_->failed(description);
        };
        self->socket_ = std::make_shared<AppSocket>(*self->queue_, "Streamlabs", self->port_, streamlabsPath, std::move(handlers));
        self->socket_->start();
        // The sign-in waits in the socket's outbox until the connection is open.
        self->protocol_->start();
    });
}

void SLLink::close() {
    std::weak_ptr<SLLink> weak = weak_from_this();
    queue_->async([weak] {
        auto s = weak.lock();
        if (s && s->protocol_) s->protocol_->end(SLEnding::closed, "closed by Corvane Remote");
    });
}

void SLLink::request(const std::string& resource, const std::string& method, Message args,
                     std::function<void(Reply)> done) {
    std::weak_ptr<SLLink> weak = weak_from_this();
    queue_->async([weak, resource, method, args = std::move(args), done = std::move(done)]() mutable {
        auto s = weak.lock();
        if (!s || !s->protocol_) return done(SLProtocol::notConnected());
        s->protocol_->request(resource, method, std::move(args), std::move(done));
    });
}

SLLink::Reply SLLink::requestSync(const std::string& resource, const std::string& method, Message args,
                                  double timeout) {
    if (queue_->isCurrent()) throw std::logic_error("a blocking Streamlabs request on the link's own queue");
    auto cell = std::make_shared<AnswerCell<Reply>>(SLProtocol::noAnswerInTime());
    request(resource, method, std::move(args), [cell](Reply reply) { cell->fill(std::move(reply)); });
    auto timer = queue_->asyncAfter(seconds(timeout), [cell] { cell->fill(std::nullopt); });
    Reply reply = cell->wait(timeout);
    timer.cancel();
    return reply;
}

}  // namespace corvane
