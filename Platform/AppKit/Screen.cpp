/*
 * Lists the named displays as screens and tells observers when the screens change. Handlers sit in
 * one process-wide table under a mutex; a post queues one main-queue task per observer, and each
 * task looks its handler up again by id.
 */
#include "Platform/AppKit/Screen.h"

#include <map>
#include <mutex>

#include "Platform/CoreGraphics/Displays.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane::platform::Screen {

namespace {

struct Observers {
    std::mutex mutex;
    std::map<Observer, std::function<void()>> handlers;
    Observer next = 1;
};

Observers& observers() {
    static Observers instance;
    return instance;
}

}  // namespace

std::vector<Description> screens() {
    std::vector<Description> list;
    for (const auto& d : CoreGraphics::simulatedDisplays())
        if (d.name) list.push_back({d.id, *d.name});
    return list;
}

Observer observeParametersChanged(std::function<void()> handler) {
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    Observer id = o.next++;
    o.handlers[id] = std::move(handler);
    return id;
}

void removeObserver(Observer observer) {
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    o.handlers.erase(observer);
}

void postParametersChanged() {
    auto& o = observers();
    // Held only while tasks are queued. An observer added after this loop is not told of this
    // change.
    std::lock_guard lock(o.mutex);
    for (const auto& [id, handler] : o.handlers) {
        // An observer removed before its turn on the main queue is no longer called.
        DispatchQueue::main().async([id = id] {
            std::function<void()> current;
            {
                auto& o = observers();
                std::lock_guard lock(o.mutex);
                auto it = o.handlers.find(id);
                if (it == o.handlers.end()) return;
                // The copy lets the handler run after the lock is released, so it can add or
                // remove observers, itself included, without deadlocking on this mutex.
                current = it->second;
            }
            current();
        });
    }
}

}  // namespace corvane::platform::Screen
