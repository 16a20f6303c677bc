#include "Platform/ApplicationServices/CoreDock.h"

#include <mutex>

namespace corvane::platform::CoreDock {

namespace {

struct Dock {
    std::mutex mutex;
    bool available = true;
    std::vector<std::string> sent;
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
    return SendNotification([](const std::string& name, int) {
        auto& d = dock();
        std::lock_guard lock(d.mutex);
        d.sent.push_back(name);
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
    return d.sent;
}

void reset() {
    auto& d = dock();
    std::lock_guard lock(d.mutex);
    d.available = true;
    d.sent.clear();
}

}  // namespace corvane::platform::CoreDock
