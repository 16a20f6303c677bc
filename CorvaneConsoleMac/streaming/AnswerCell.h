#pragma once
// The answer of a blocking request to a streaming app: the first of the answer and the time-out
// fills it, and a late answer is dropped. The time-out runs on the link's clock; the wait in real
// time only bounds a link whose queue went away with the request on it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvane {

template <class Reply>
struct AnswerCell {
    explicit AnswerCell(Reply timedOut) : reply(std::move(timedOut)) {}

    void fill(std::optional<Reply> answer) {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        if (answer) reply = std::move(*answer);
        filled.notify_all();
    }

    Reply wait(double timeout) {
        std::unique_lock lock(mutex);
        filled.wait_for(lock, std::chrono::duration<double>(timeout + 30.0), [&] { return done; });
        done = true;
        return reply;
    }

    std::mutex mutex;
    std::condition_variable filled;
    bool done = false;
    Reply reply;
};

}  // namespace corvane
