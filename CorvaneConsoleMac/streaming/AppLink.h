#pragma once
// What the OBS and Streamlabs links share. Each has a queue of its own, where all of its state
// lives and its callbacks are called. The socket to the app and the protocol that speaks over it
// belong to that queue and are dropped there. A link tells exactly once how it ended and is never
// reused afterwards: the controller makes a new one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CorvaneConsoleMac/streaming/AnswerCell.h"
#include "CorvaneConsoleMac/streaming/AppSocket.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

template <class Self, class Protocol, class Ending, class Reply>
class AppLink : public std::enable_shared_from_this<Self> {
public:
    // The app must have signed this link in within this time of the start, or it counts as refused.
    static constexpr Duration openingTimeout = AppSocket::openingTimeout;

    // Set before `start()`; called on the link's queue.
    std::function<void()> onReady;
    std::function<void(Ending ending, const std::string& reason)> onEnd;

    // Ends the link with `closed` and "closed by Corvane Remote".
    void close() {
        std::weak_ptr<Self> weak = this->weak_from_this();
        queue_->async([weak] {
            auto s = weak.lock();
            if (s && s->protocol_) s->protocol_->end(Ending::closed, "closed by Corvane Remote");
        });
    }

    DispatchQueue& queue() { return *queue_; }

protected:
    AppLink(const char* label, std::string app, std::uint16_t port, Clock& clock)
        : queue_(std::make_unique<DispatchQueue>(label, clock)), app_(std::move(app)), port_(port) {}

    ~AppLink() {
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

    // The protocol's hooks that every app's link wires alike: its messages go out through the
    // socket, its opening done marks the socket opened, and its end closes the socket.
    template <class Hooks>
    static void wire(const std::weak_ptr<Self>& weak, Hooks& hooks) {
        hooks.send = [weak](std::string text) {
            if (auto s = weak.lock(); s && s->socket_) s->socket_->send(std::move(text));
        };
        hooks.ready = [weak] {
            auto s = weak.lock();
            if (!s) return;
            if (s->socket_) s->socket_->opened();
            if (s->onReady) s->onReady();
        };
        hooks.end = [weak](Ending ending, const std::string& reason) {
            auto s = weak.lock();
            if (!s) return;
            if (s->socket_) s->socket_->close();
            if (s->onEnd) s->onEnd(ending, reason);
        };
    }

    // On the queue, once the protocol is made: connects to the app at `path`, handing what it
    // says to the protocol and how the connection failed to `failed`.
    using Failed = std::function<void(Protocol&, std::optional<std::int64_t> closeCode, const std::string&)>;
    void connect(const std::weak_ptr<Self>& weak, std::string path, Failed failed) {
        AppSocket::Handlers handlers;
        handlers.message = [weak](std::string_view message) {
            if (auto s = weak.lock(); s && s->protocol_) s->protocol_->receive(message);
        };
        handlers.failed = [weak, failed = std::move(failed)](std::optional<std::int64_t> code,
                                                             const std::string& description) {
            if (auto s = weak.lock(); s && s->protocol_) failed(*s->protocol_, code, description);
        };
        socket_ = std::make_shared<AppSocket>(*queue_, app_, port_, std::move(path), std::move(handlers));
        socket_->start();
    }

    // Makes a request through `ask` and blocks the caller until its answer, or `unanswered` once
    // `timeout` has passed on the link's clock. Never on the link's own queue, which answers.
    Reply askAndWait(Reply unanswered, double timeout, const std::function<void(std::function<void(Reply)>)>& ask) {
        if (queue_->isCurrent()) throw std::logic_error("a blocking " + app_ + " request on the link's own queue");
        auto cell = std::make_shared<AnswerCell<Reply>>(std::move(unanswered));
        ask([cell](Reply reply) { cell->fill(std::move(reply)); });
        auto timer = queue_->asyncAfter(seconds(timeout), [cell] { cell->fill(std::nullopt); });
        Reply reply = cell->wait(timeout);
        timer.cancel();
        return reply;
    }

    // Makes a request through `ask` and hands `answered`, on the main queue, its answer, or
    // `unanswered` once `timeout` has passed on the link's clock, whichever comes first; a late
    // answer is dropped. Called on the main queue, which goes on with other work meanwhile.
    void askThenMain(Reply unanswered, double timeout, const std::function<void(std::function<void(Reply)>)>& ask,
                     std::function<void(Reply)> answered) {
        // Main queue only: the answer and the time-out both land there.
        struct Waiting {
            std::function<void(Reply)> answered;
            TimerHandle timeOut;
            void settle(Reply reply) {
                if (!answered) return;
                timeOut.cancel();
                auto handOn = std::move(answered);
                answered = nullptr;
                handOn(std::move(reply));
            }
        };
        auto waiting = std::make_shared<Waiting>();
        waiting->answered = std::move(answered);
        waiting->timeOut = queue_->clock().schedule(DispatchQueue::main(), seconds(timeout),
                                                    [waiting, unanswered = std::move(unanswered)]() mutable {
                                                        waiting->settle(std::move(unanswered));
                                                    });
        ask([waiting](Reply reply) {
            DispatchQueue::main().async(
                [waiting, reply = std::move(reply)]() mutable { waiting->settle(std::move(reply)); });
        });
    }

    std::unique_ptr<DispatchQueue> queue_;
    const std::string app_;
    const std::uint16_t port_;
    std::shared_ptr<AppSocket> socket_;
    std::unique_ptr<Protocol> protocol_;
};

}  // namespace corvane
