#pragma once
// What a stand-in keeps of the calls made to it, for tests to read back: the newest `limit`
// entries, oldest first. The running program makes these calls as often as phones ask (a pointer
// move is an event, a "volume" subscription a script), so the record forgets the oldest rather than
// grow for as long as the program runs. The limits are far above what one test makes.
//
// Not locked: the stand-in guards it with its own lock.
#include <cstddef>
#include <deque>
#include <vector>

namespace corvane::platform {

template <typename T>
class Record {
public:
    explicit Record(std::size_t limit) : limit_(limit) {}

    void add(T entry) {
        if (entries_.size() == limit_) entries_.pop_front();
        entries_.push_back(std::move(entry));
    }
    std::vector<T> all() const { return {entries_.begin(), entries_.end()}; }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::deque<T> entries_;
};

}  // namespace corvane::platform
