#include "CorvaneConsoleMac/link/LogFold.h"

#include <algorithm>
#include <optional>

namespace corvane {

std::shared_ptr<LogFold> LogFold::make(DispatchQueue& queue, LogFunction log, Sources sources, std::size_t maxSources) {
    return std::shared_ptr<LogFold>(new LogFold(queue, std::move(log), std::move(sources), maxSources));
}

void LogFold::note(const std::string& source, const std::string& line) {
    const TimePoint now = queue_.clock().now();
    std::pair<std::string, std::string> key{source, line};
    // Sources beyond the ones told apart share one entry, so the table stays small.
    if (!repeats_.contains(key) && repeats_.size() + 1 >= maxSources_) key.first.clear();
    auto [it, fresh] = repeats_.try_emplace(std::move(key), Repeats{now, 0});
    if (!fresh) {
        ++it->second.unlogged;
        return;
    }
    log_(line);
    armFor(now);
}

// Held weakly by the clock, which may outlive the fold's owner.
void LogFold::armFor(TimePoint since) {
    if (armed_) return;
    armed_ = true;
    const Duration wait = std::max(Duration::zero(), since + span - queue_.clock().now());
    queue_.clock().schedule(queue_, wait, [weak = weak_from_this()] {
        if (auto fold = weak.lock()) fold->minuteOver();
    });
}

// A source quiet for its whole minute is forgotten; one that repeated itself has its count
// written and starts a new minute.
void LogFold::minuteOver() {
    armed_ = false;
    const TimePoint now = queue_.clock().now();
    std::optional<TimePoint> earliest;
    for (auto it = repeats_.begin(); it != repeats_.end();) {
        auto& [key, repeated] = *it;
        if (now - repeated.since < span) {
            earliest = earliest ? std::min(*earliest, repeated.since) : repeated.since;
            ++it;
            continue;
        }
        if (repeated.unlogged == 0) {
            it = repeats_.erase(it);
            continue;
        }
        log_(key.second + " (" + std::to_string(repeated.unlogged) + " more from " +
             (key.first.empty() ? sources_.others : sources_.same) + " in the last minute)");
        repeated = Repeats{now, 0};
        earliest = earliest ? std::min(*earliest, now) : now;
        ++it;
    }
    if (earliest) armFor(*earliest);
}

}  // namespace corvane
