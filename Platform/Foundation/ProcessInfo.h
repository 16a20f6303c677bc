#pragma once
// What the program asks of its own process and system. The stand-in reports a fixed
// macOS version, which tests may change.
#include <mutex>
#include <string>

namespace corvane::platform {

class ProcessInfo {
public:
    static ProcessInfo& shared() {
        static ProcessInfo info;
        return info;
    }

    // The operating system's version as the system words it for people.
    std::string operatingSystemVersionString() const {
        std::lock_guard lock(mutex_);
        return version_;
    }
    void setOperatingSystemVersionString(std::string version) {
        std::lock_guard lock(mutex_);
        version_ = std::move(version);
    }

private:
    mutable std::mutex mutex_;
    std::string version_ = "14.5";
};

}  // namespace corvane::platform
