#include "CorvaneConsoleMac/streaming/OBSLink.h"

#include <stdexcept>

#include "CorvaneConsoleMac/streaming/AnswerCell.h"
#include "CorvaneConsoleMac/streaming/AppSocket.h"
#include "Platform/Foundation/UUID.h"

namespace corvane {

std::shared_ptr<OBSLink> OBSLink::make(std::uint16_t port, std::optional<std::string> password,
                                       std::int64_t subscriptions, Clock& clock) {
    return std::shared_ptr<OBSLink>(new OBSLink(port, std::move(password), subscriptions, clock));
}

OBSLink::OBSLink(std::uint16_t port, std::optional<std::string> password, std::int64_t subscriptions, Clock& clock)
    : queue_(std::make_unique<DispatchQueue>("app.corvaneconsole.obs", clock)),
      port_(port),
      password_(std::move(password)),
      subscriptions_(subscriptions) {}

OBSLink::~OBSLink() {
    // The socket and the protocol belong to the queue: they go there, before the queue does.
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

void OBSLink::start() {
    std::weak_ptr<OBSLink> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || self->protocol_) return;
        OBSProtocol::Hooks hooks;
        hooks.send = [weak](std::string text) {
            if (auto s = weak.lock(); s && s->socket_) s->socket_->send(std::move(text));
        };
        hooks.ready = [weak] {
            auto s = weak.lock();
            if (!s) return;
            if (s->socket_) s->socket_->opened();
            if (s->onReady) s->onReady();
        };
        hooks.event = [weak](const std::string& type, const Message& data) {
            if (auto s = weak.lock(); s && s->onEvent) s->onEvent(type, data);
        };
        hooks.end = [weak](OBSEnding ending, const std::string& reason) {
            auto s = weak.lock();
            if (!s) return;
            if (s->socket_) s->socket_->close();
            if (s->onEnd) s->onEnd(ending, reason);
        };
        hooks.newRequestID = [] { return platform::newUUIDString(); };
        self->protocol_ = std::make_unique<OBSProtocol>(std::move(self->password_), self->subscriptions_, std::move(hooks));
        self->password_.reset();

        AppSocket::Handlers handlers;
        handlers.message = [weak](std::string_view message) {
            if (auto s = weak.lock(); s && s->protocol_) s->protocol_->receive(message);
        };
        handlers.failed = [weak](std::optional<std::int64_t> code, const std::string& description) {
            if (auto s = weak.lock(); s && s->protocol_) s->protocol_->failed(code, description);
        };
        self->socket_ = std::make_shared<AppSocket>(*self->queue_, "OBS", self->port_, "/", std::move(handlers));
        self->socket_->start();
    });
}

void OBSLink::close() {
    std::weak_ptr<OBSLink> weak = weak_from_this();
    queue_->async([weak] {
        auto s = weak.lock();
        if (s && s->protocol_) s->protocol_->end(OBSEnding::closed, "closed by Corvane Remote");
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
        if (!s || !s->protocol_) return done(OBSProtocol::notConnected());
        s->protocol_->request(type, data, std::move(done));
    });
}

OBSLink::Reply OBSLink::requestSync(const std::string& type, std::optional<Message> data, double timeout) {
    if (queue_->isCurrent()) throw std::logic_error("a blocking OBS request on the link's own queue");
    auto cell = std::make_shared<AnswerCell<Reply>>(OBSProtocol::noAnswerInTime());
    request(type, std::move(data), [cell](Reply reply) { cell->fill(std::move(reply)); });
    auto timer = queue_->asyncAfter(seconds(timeout), [cell] { cell->fill(std::nullopt); });
    Reply reply = cell->wait(timeout);
    timer.cancel();
    return reply;
}

}  // namespace corvane
