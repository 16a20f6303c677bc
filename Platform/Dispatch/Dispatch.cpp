#include "Platform/Dispatch/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

namespace corvane {

namespace {

struct TimerState {
    std::atomic<bool> cancelled{false};
    std::function<void()> onCancel;  // set before the handle is handed out, never changed
};

}  // namespace

void TimerHandle::cancel() {
    if (!state_) return;
    auto st = std::static_pointer_cast<TimerState>(state_);
    if (!st->cancelled.exchange(true) && st->onCancel) st->onCancel();
}

struct DispatchQueue::Impl {
    std::string label;
    Clock* clock;
    DispatchQueue* owner;
    bool isMain;
    // Not the single-thread hint: with it Asio keeps blocks queued from inside a block in a
    // thread-private list that joins the queue only when that block ends, so a block queued
    // from outside after a `sync` returned could overtake one queued before it.
    asio::io_context ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::atomic<bool> running{false};
    // Serialises a manual clock's inline runs of main-queue work with `run()`.
    std::mutex mainGate;

    Impl(std::string l, Clock* c, DispatchQueue* o, bool main) : label(std::move(l)), clock(c), owner(o), isMain(main) {}
};

namespace {

thread_local DispatchQueue::Impl* tlsCurrent = nullptr;

constexpr int utilityNice = 10;

// How a queue's thread is scheduled: `niceAbove` added to the nice value of the thread that made
// it, and the time slice it asks for (0: the system's default). What a person waits on (a reply, a
// pong) asks for a short slice, because Linux runs a woken thread at once only when its slice is
// shorter than the running thread's; otherwise it may wait out the rest of that slice, milliseconds
// while a file's bytes are in flight. A short slice changes when the thread runs, not how much:
// its share stays its nice value's. Threads inherit their maker's slice, so bulk work set back to
// the default explicitly. Where the system does not know slices, only the nice value changes.
void schedule(int niceAbove, std::uint64_t sliceNanoseconds) {
    struct {  // the system's scheduling attributes, first version
        std::uint32_t size;
        std::uint32_t policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime;
        std::uint64_t deadline;
        std::uint64_t period;
    } attributes{};
    static_assert(sizeof attributes == 48);
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int inherited = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) return;
    const int nice = std::min(inherited + niceAbove, 19);
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_OTHER;
    attributes.nice = nice;
    attributes.runtime = sliceNanoseconds;
    if (::syscall(SYS_sched_setattr, 0, &attributes, 0) != 0 && nice != inherited)
        ::setpriority(PRIO_PROCESS, thread, nice);
}

constexpr std::uint64_t promptSlice = 300'000;

struct CurrentScope {
    DispatchQueue::Impl* saved;
    explicit CurrentScope(DispatchQueue::Impl* q) : saved(tlsCurrent) { tlsCurrent = q; }
    ~CurrentScope() { tlsCurrent = saved; }
};

}  // namespace

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    TimerHandle schedule(DispatchQueue& queue, Duration delay, std::function<void()> work) override {
        auto impl = queue.impl_;
        auto st = std::make_shared<TimerState>();
        auto timer = std::make_shared<asio::steady_timer>(impl->ctx, delay);
        std::weak_ptr<DispatchQueue::Impl> weakImpl = impl;
        std::weak_ptr<asio::steady_timer> weakTimer = timer;
        st->onCancel = [weakImpl, weakTimer] {
            if (auto q = weakImpl.lock()) {
                asio::post(q->ctx, [weakTimer] {
                    if (auto t = weakTimer.lock()) t->cancel();
                });
            }
        };
        timer->async_wait([timer, st, work = std::move(work)](const boost::system::error_code& ec) {
            if (ec || st->cancelled.load()) return;
            work();
        });
        return TimerHandle(st);
    }
};

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

// ---- ManualClock ----------------------------------------------------------

struct ManualClock::State {
    mutable std::mutex mutex;
    TimePoint start;
    TimePoint now;
    WallTime wallStart;
    std::uint64_t seq = 0;
    struct Event {
        std::weak_ptr<DispatchQueue::Impl> queue;
        std::function<void()> work;
        std::shared_ptr<TimerState> timer;
    };
    std::multimap<std::pair<TimePoint, std::uint64_t>, Event> events;
};

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(WallTime wallStart) : state_(std::make_shared<State>()) {
    // Start far from the epoch so that "long ago" arithmetic in callers never underflows.
    state_->start = TimePoint{} + std::chrono::hours(24 * 365);
    state_->now = state_->start;
    state_->wallStart = wallStart;
}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

WallTime ManualClock::wallNow() const {
    std::lock_guard lock(state_->mutex);
    return state_->wallStart + std::chrono::duration_cast<WallTime::duration>(state_->now - state_->start);
}

TimerHandle ManualClock::schedule(DispatchQueue& queue, Duration delay, std::function<void()> work) {
    auto st = std::make_shared<TimerState>();
    std::lock_guard lock(state_->mutex);
    state_->events.emplace(std::make_pair(state_->now + std::max(delay, Duration::zero()), state_->seq++),
                           State::Event{queue.impl_, std::move(work), st});
    return TimerHandle(st);
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [key, ev] : state_->events)
        if (!ev.timer->cancelled.load() && !ev.queue.expired()) ++n;
    return n;
}

void ManualClock::advance(Duration by) {
    TimePoint target;
    {
        std::lock_guard lock(state_->mutex);
        target = state_->now + by;
    }
    for (;;) {
        State::Event ev;
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->events.begin();
            if (it == state_->events.end() || it->first.first > target) {
                state_->now = target;
                return;
            }
            state_->now = std::max(state_->now, it->first.first);
            ev = std::move(it->second);
            state_->events.erase(it);
        }
        auto q = ev.queue.lock();
        if (!q || ev.timer->cancelled.load()) continue;
        auto work = [timer = ev.timer, fn = std::move(ev.work)] {
            if (!timer->cancelled.load()) fn();
        };
        if (tlsCurrent == q.get()) {
            work();
        } else if (q->isMain && !q->running.load()) {
            // Nobody runs the main queue in this test: run its block here, as that queue.
            std::lock_guard gate(q->mainGate);
            CurrentScope scope(q.get());
            work();
        } else {
            // Straight onto the queue's context and waited for: the queue itself may be going
            // meanwhile (its state outlives it), and then its blocks are dropped unrun, which
            // ends the wait once nothing here holds that state.
            std::promise<void> ran;
            auto finished = ran.get_future();
            asio::post(q->ctx, [impl = q.get(), work = std::move(work), ran = std::move(ran)]() mutable {
                CurrentScope scope(impl);
                try {
                    work();
                    ran.set_value();
                } catch (...) {
                    ran.set_exception(std::current_exception());  // thrown where the clock was moved
                }
            });
            q.reset();
            try {
                finished.get();
            } catch (const std::future_error& error) {
                if (error.code() != std::future_errc::broken_promise) throw;  // else the queue went first
            }
        }
    }
}

// ---- DispatchQueue --------------------------------------------------------

DispatchQueue::DispatchQueue(std::string label, Clock& clock, QualityOfService quality)
    : impl_(std::make_shared<Impl>(std::move(label), &clock, this, false)) {
    impl_->guard.emplace(impl_->ctx.get_executor());
    impl_->running = true;
    // The thread keeps the queue's state alive, so a queue released by one of its own blocks
    // finishes that block before its state goes.
    impl_->thread = std::thread([impl = impl_, quality] {
        // Utility work runs at a lower priority (a higher nice value) than the thread that made
        // it, which any process may do to its own threads.
        if (quality == QualityOfService::utility)
            schedule(utilityNice, 0);
        else
            schedule(0, promptSlice);
        // Named after the last part of its label, so a profile or a debugger tells the queues
        // apart (the system keeps 15 characters).
        const auto dot = impl->label.rfind('.');
        const std::string name = impl->label.substr(dot == std::string::npos ? 0 : dot + 1, 15);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        CurrentScope scope(impl.get());
        impl->ctx.run();
    });
}

DispatchQueue::DispatchQueue(MainTag, std::string label)
    : impl_(std::make_shared<Impl>(std::move(label), &Clock::system(), this, true)) {}

DispatchQueue::~DispatchQueue() {
    impl_->guard.reset();
    impl_->ctx.stop();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();  // released by one of its own blocks; the thread ends after it
        else
            impl_->thread.join();
    }
}

DispatchQueue& DispatchQueue::main() {
    static DispatchQueue* queue = new DispatchQueue(MainTag{}, "main");  // lives for the whole process
    return *queue;
}

void DispatchQueue::setMainClock(Clock& clock) { main().impl_->clock = &clock; }

const std::string& DispatchQueue::label() const { return impl_->label; }
Clock& DispatchQueue::clock() const { return *impl_->clock; }

void DispatchQueue::async(std::function<void()> work) {
    asio::post(impl_->ctx, [impl = impl_.get(), work = std::move(work)] {
        CurrentScope scope(impl);
        work();
    });
}

TimerHandle DispatchQueue::asyncAfter(Duration delay, std::function<void()> work) {
    return impl_->clock->schedule(*this, delay, std::move(work));
}

bool DispatchQueue::isCurrent() const { return tlsCurrent == impl_.get(); }

DispatchQueue* DispatchQueue::current() { return tlsCurrent ? tlsCurrent->owner : nullptr; }

void DispatchQueue::run() {
    if (!impl_->isMain) throw std::logic_error("only the main queue is run by its caller");
    std::lock_guard gate(impl_->mainGate);
    CurrentScope scope(impl_.get());
    impl_->ctx.restart();
    impl_->guard.emplace(impl_->ctx.get_executor());
    impl_->running = true;
    impl_->ctx.run();
    impl_->running = false;
}

void DispatchQueue::stop() {
    asio::post(impl_->ctx, [impl = impl_.get()] {
        impl->guard.reset();
        impl->ctx.stop();
    });
}

asio::io_context& DispatchQueue::context() { return impl_->ctx; }

// ---- RepeatingTimer -------------------------------------------------------

struct RepeatingTimer::State {
    DispatchQueue* queue;
    Clock* clock;
    Duration interval;
    std::function<void()> work;
    std::mutex mutex;
    TimerHandle next;
    bool cancelled = false;

    static void arm(const std::shared_ptr<State>& self) {
        std::weak_ptr<State> weak = self;
        std::lock_guard lock(self->mutex);
        if (self->cancelled) return;
        self->next = self->clock->schedule(*self->queue, self->interval, [weak] {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard lock(s->mutex);
                if (s->cancelled) return;
            }
            // Re-arm first, so a block that cancels its own timer wins.
            arm(s);
            s->work();
        });
    }
};

RepeatingTimer::RepeatingTimer(DispatchQueue& queue, Duration interval, std::function<void()> work)
    : RepeatingTimer(queue, queue.clock(), interval, std::move(work)) {}

RepeatingTimer::RepeatingTimer(DispatchQueue& queue, Clock& clock, Duration interval, std::function<void()> work)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    state_->clock = &clock;
    state_->interval = std::max(interval, std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)));
    state_->work = std::move(work);
    State::arm(state_);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }
RepeatingTimer::RepeatingTimer(RepeatingTimer&&) noexcept = default;
RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RepeatingTimer::cancel() {
    if (!state_) return;
    TimerHandle next;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        next = state_->next;
    }
    next.cancel();
}

bool RepeatingTimer::active() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->cancelled;
}

}  // namespace corvane
