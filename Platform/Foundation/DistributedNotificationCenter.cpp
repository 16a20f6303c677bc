/*
 * Keeps a table of observers and turns a post into asynchronous calls on the queues they chose.
 * One mutex guards the table, and it is held only while matches are copied, not while they are
 * queued.
 */
#include "Platform/Foundation/DistributedNotificationCenter.h"

#include <vector>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform {

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    static DistributedNotificationCenter center;
    return center;
}

DistributedNotificationCenter::Observer DistributedNotificationCenter::addObserver(const std::string& name,
                                                                                   DispatchQueue& queue,
                                                                                   std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    Observer id = next_++;
    // Only the queue's address is kept, so the queue must outlive the registration.
    observers_.emplace(id, Entry{name, &queue, std::move(handler)});
    return id;
}

void DistributedNotificationCenter::removeObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.erase(observer);
}

void DistributedNotificationCenter::post(const std::string& name) {
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> deliveries;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : observers_)
            if (entry.name == name) deliveries.emplace_back(entry.queue, entry.handler);
    }
    // These are copies, so a handler matched just before removeObserver can still run after it
    // returns.
    for (auto& [queue, handler] : deliveries) queue->async(std::move(handler));
}

}  // namespace corvane::platform
