/*
 * Hands out a function that logs notification names in a process-wide record, as long as the call
 * is set as available. One mutex guards both the switch and the record.
 */
#include "Platform/ApplicationServices/CoreDock.h"

#include <mutex>

#include "Platform/StandIn/Record.h"

namespace corvane::platform::CoreDock {

namespace {

struct Dock {
    std::mutex mutex;
    bool available = true;
    Record<std::string> sent{1024};
};

Dock& dock() {
    static Dock instance;
    return instance;
}

}  // namespace

std::optional<SendNotification> lookUpSendNotification() {
    auto& d = dock();
    std::lock_guard lock(d.mutex);
    if (!d.available) return std::nullopt;
    // The function captures nothing and doesn't check availability, so one obtained earlier still
    // records after setAvailable(false). The integer argument isn't kept.
    return SendNotification([](const std::string& name, int) {
        auto& d = dock();
        std::lock_guard lock(d.mutex);
        d.sent.add(name);
    });
}

void setAvailable(bool available) {
    auto& d = dock();
    std::lock_guard lock(d.mutex);
    d.available = available;
}

std::vector<std::string> sentNotifications() {
    auto& d = dock();
    std::lock_guard lock(d.mutex);
    return d.sent.all();
}

void reset() {
    auto& d = dock();
    std::lock_guard lock(d.mutex);
    d.available = true;
    d.sent.clear();
}

}  // namespace corvane::platform::CoreDock
