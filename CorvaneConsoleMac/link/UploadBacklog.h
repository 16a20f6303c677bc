#pragma once
// The file chunks of one connection that have been decoded and not yet written: from the moment
// its bytes are decrypted and decoded until the file queue has written them (or dropped them).
// Before a message could take them over `bound` the connection stops reading its socket and
// decoding its frames, so a phone that sends faster than the disk writes is slowed by TCP's own
// window rather than by this Mac's memory; reading resumes once the file queue has brought them
// down to `resumeBelow`.
//
// Shared by the queues one upload crosses (the connection's reading queue, the server queue, the
// file queue); every call is safe from any thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class UploadBacklog {
public:
    // 4 MiB of chunks per connection: at the largest chunk this is some 340 messages, enough to
    // keep any disk busy between two reads, and small enough that three phones sending as fast as
    // they can hold well under 16 MiB of this Mac's memory between them.
    static constexpr std::size_t bound = std::size_t{4} << 20;
    static constexpr std::size_t resumeBelow = bound / 2;

    // What one message weighs here: a "file.chunk"'s text and what its decoded message costs
    // around it; nothing for any other message.
    static std::size_t weight(const Message& msg) {
        auto t = msg.find("t");
        if (t == msg.end() || !t->is_string() || t->get_ref<const std::string&>() != "file.chunk") return 0;
        auto data = msg.find("data");
        if (data == msg.end()) return perMessage;
        if (data->is_binary()) return perMessage + data->get_binary().size();  // decoded as it was read
        return perMessage + (data->is_string() ? data->get_ref<const std::string&>().size() : 0);
    }

    void add(std::size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }

    // Takes `n` off; when reading was held and the backlog is now low enough, reading resumes.
    void release(std::size_t n) {
        if (n == 0) return;
        const std::size_t left = bytes_.fetch_sub(n, std::memory_order_acq_rel) - n;
        if (left > resumeBelow) return;
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            if (!held_) return;
            held_ = false;
            resume = resume_;
        }
        if (resume) resume();
    }

    // Called by the reader before it decodes a message that may add up to `more`: whether to stop
    // reading and decoding now, because the message could take the backlog over its bound. When it
    // says so, `resume` is called once the backlog has come down (from whichever thread brought
    // it down), so the backlog never exceeds the bound however the reads fall.
    bool holdUnlessRoomFor(std::size_t more, std::function<void()> resume) {
        std::lock_guard lock(mutex_);
        if (bytes_.load(std::memory_order_acquire) + more <= bound) return false;
        held_ = true;
        resume_ = std::move(resume);
        return true;
    }

    // The most a message of `payloadBytes` on the wire can weigh here.
    static constexpr std::size_t mostWeightOf(std::size_t payloadBytes) { return payloadBytes + perMessage; }

    // Nothing is read any more (the connection closed): a pending resume is forgotten.
    void forget() {
        std::lock_guard lock(mutex_);
        held_ = false;
        resume_ = nullptr;
    }

    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    bool held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    static constexpr std::size_t perMessage = 512;

    std::atomic<std::size_t> bytes_{0};
    mutable std::mutex mutex_;
    bool held_ = false;
    std::function<void()> resume_;
};

}  // namespace corvane
