// Keeps a dispatch queue busy from construction until `release()` or the end of the scope, so
// that a test which fails (or throws) while the queue is held ends with its failure instead of
// leaving the queue, and every later wait on it, blocked for ever.
#pragma once

#include <future>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane::test {

class HeldQueue {
public:
    explicit HeldQueue(DispatchQueue& queue) {
        std::shared_future<void> released = release_.get_future().share();
        queue.async([released] { released.wait(); });
    }
    ~HeldQueue() { release(); }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        release_.set_value();
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

}  // namespace corvane::test
