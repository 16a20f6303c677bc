#pragma once
// Serial dispatch queues, one-shot and repeating timers, and the clock they run on.
//
// A queue runs its work one block at a time, in the order it was queued. Every queue
// but the main one owns a thread; the main queue is run by whichever thread calls
// `run()` (the program's main thread, or a test's helper thread). Time goes through a
// `Clock`, so tests swap in a `ManualClock` and advance it instead of waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace boost::asio {
class io_context;
}

namespace corvane {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a duration, for the time-outs that the protocol states in (fractional) seconds.
constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class DispatchQueue;

// Cancels a scheduled block. Cancelling is idempotent and safe from any thread; a
// block that has already started is not interrupted.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<void> state) : state_(std::move(state)) {}
    void cancel();
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<void> state_;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Calendar time, for dates that are stored or shown.
    virtual WallTime wallNow() const = 0;
    // Runs `work` on `queue` once `delay` has passed on this clock.
    virtual TimerHandle schedule(DispatchQueue& queue, Duration delay, std::function<void()> work) = 0;

    static Clock& system();
};

// A clock that stands still until a test advances it. Advancing runs every block that
// falls due, in time order, each on its own queue, and waits for it to finish; blocks
// that those blocks schedule within the advanced span run too.
class ManualClock final : public Clock {
public:
    ManualClock();
    explicit ManualClock(WallTime wallStart);
    ~ManualClock() override;

    TimePoint now() const override;
    WallTime wallNow() const override;
    TimerHandle schedule(DispatchQueue& queue, Duration delay, std::function<void()> work) override;

    void advance(Duration by);
    // Blocks still waiting (cancelled ones are not counted).
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// How the system weighs a queue's work against other work waiting for a processor: what a person
// waits on (replies, pings) comes first, and bulk work (a file's bytes) gives way to it when the
// processors are busy, while still using every one that is free.
enum class QualityOfService { userInitiated, utility };

class DispatchQueue {
public:
    explicit DispatchQueue(std::string label, Clock& clock = Clock::system(),
                           QualityOfService quality = QualityOfService::userInitiated);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // The queue of the main thread. Its clock is the system clock unless a test sets another
    // before first use.
    static DispatchQueue& main();
    static void setMainClock(Clock& clock);

    const std::string& label() const;
    Clock& clock() const;

    void async(std::function<void()> work);
    TimerHandle asyncAfter(Duration delay, std::function<void()> work);

    // Runs `work` on this queue and waits for its result. Calling it from the queue's own
    // thread would wait forever, so it throws `std::logic_error` instead.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) throw std::logic_error("sync on its own queue: " + label());
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    bool isCurrent() const;
    static DispatchQueue* current();

    // Main queue only: runs queued work on the calling thread until `stop()`.
    void run();
    void stop();

    // The I/O context whose handlers run on this queue, for sockets and timers that
    // belong to the queue's work.
    boost::asio::io_context& context();

    struct Impl;

private:
    struct MainTag {};
    DispatchQueue(MainTag, std::string label);
    std::shared_ptr<Impl> impl_;
    friend class ManualClock;
    friend class SystemClock;
};

// Calls `work` on `queue` every `interval`, first after one interval, until cancelled or
// destroyed.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    RepeatingTimer(DispatchQueue& queue, Duration interval, std::function<void()> work);
    // Timed by `clock` instead of the queue's own: work that runs on a queue shared with others
    // (the main queue) but keeps the time of its owner.
    RepeatingTimer(DispatchQueue& queue, Clock& clock, Duration interval, std::function<void()> work);
    ~RepeatingTimer();
    RepeatingTimer(RepeatingTimer&&) noexcept;
    RepeatingTimer& operator=(RepeatingTimer&&) noexcept;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();
    bool active() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
