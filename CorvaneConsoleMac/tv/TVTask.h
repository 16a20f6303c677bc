#pragma once
// The TV queue's tasks: coroutines that run on the TV queue's I/O context, one step at a time,
// each wait letting other tasks of the queue run. A driver is therefore an actor whose state only
// its tasks touch; its waits are the points where others interleave.
//
// `Pending<T>` is an outcome several tasks can wait for (an opening that many requests share);
// `sleepFor` waits on the queue's clock, so tests advance a manual clock instead of sleeping.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

template <class T>
using Task = boost::asio::awaitable<T>;

// One outcome, a value or an error, settled once; every waiter gets it on the queue.
//
// A waiting task is parked in a timer of the queue's I/O context, not in the Pending: a task that
// holds the Pending it waits for (or what owns it) would otherwise keep itself alive for good once
// nothing settles it. Parked there, the context's shutdown destroys it with everything it holds.
template <class T>
class Pending {
public:
    explicit Pending(DispatchQueue& queue) : queue_(&queue) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Tasks still waiting end without resuming, as the waits of a task that is dropped.
    ~Pending() {
        for (auto& w : waiters_) wake(w);
    }

    bool settled() const { return settled_; }

    void resolve(T value) { settle(nullptr, std::move(value)); }
    void reject(std::exception_ptr error) { settle(std::move(error), T{}); }

    Task<T> wait() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, T)>(
            [this](auto handler) {
                auto waiter = std::make_shared<Waiter>(queue_->context());
                if (settled_) waiter->outcome.emplace(error_, value_);
                else waiters_.push_back(waiter);
                waiter->timer.async_wait([waiter, handler = std::move(handler)](const boost::system::error_code&) mutable {
                    if (!waiter->outcome) return;
                    auto [error, value] = std::move(*waiter->outcome);
                    std::move(handler)(std::move(error), std::move(value));
                });
                if (settled_) wake(waiter);
            },
            boost::asio::use_awaitable);
    }

private:
    struct Waiter {
        explicit Waiter(boost::asio::io_context& context) : timer(context, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        std::optional<std::pair<std::exception_ptr, T>> outcome;
    };

    // On the queue, whichever thread lets go of the Pending (the queue's own shutdown included).
    static void wake(const std::shared_ptr<Waiter>& waiter) {
        boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }

    void settle(std::exception_ptr error, T value) {
        if (settled_) return;
        settled_ = true;
        error_ = std::move(error);
        value_ = std::move(value);
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto& w : waiters) {
            w->outcome.emplace(error_, value_);
            wake(w);
        }
    }

    DispatchQueue* queue_;
    bool settled_ = false;
    std::exception_ptr error_;
    T value_{};
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Waits `delay` on the queue's clock.
inline Task<void> sleepFor(DispatchQueue& queue, Duration delay) {
    auto done = std::make_shared<Pending<bool>>(queue);
    // The clock holds the wait weakly: a manual clock may outlive the queue and its tasks.
    queue.clock().schedule(queue, delay, [weak = std::weak_ptr<Pending<bool>>(done)] {
        if (auto d = weak.lock()) d->resolve(true);
    });
    co_await done->wait();
}

// Starts a task on the queue; `finished` gets its error, if any, on the queue.
template <class T, class F>
void spawn(DispatchQueue& queue, Task<T> task, F finished) {
    boost::asio::co_spawn(queue.context(), std::move(task), std::move(finished));
}

inline void spawn(DispatchQueue& queue, Task<void> task) {
    boost::asio::co_spawn(queue.context(), std::move(task), boost::asio::detached);
}

}  // namespace corvane
