#pragma once
// Notifications that the system and other programs post by name to every process of the user
// (the keyboard input source changed, say). The stand-in delivers within this process: a post
// queues each matching observer's handler on the queue it asked for.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace corvane {
class DispatchQueue;
}

namespace corvane::platform {

class DistributedNotificationCenter {
public:
    using Observer = std::uint64_t;

    static DistributedNotificationCenter& defaultCenter();

    // `handler` runs on `queue` for every later post of `name`, until the observer is removed.
    Observer addObserver(const std::string& name, DispatchQueue& queue, std::function<void()> handler);
    void removeObserver(Observer observer);

    // Stand-in: the system posts these. Safe from any thread.
    void post(const std::string& name);

private:
    struct Entry {
        std::string name;
        DispatchQueue* queue;
        std::function<void()> handler;
    };
    std::mutex mutex_;
    std::map<Observer, Entry> observers_;
    Observer next_ = 1;
};

}  // namespace corvane::platform
