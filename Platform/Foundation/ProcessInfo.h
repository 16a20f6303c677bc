#pragma once
// What the program asks of its own process and system. The stand-in reports a fixed
// macOS version, which tests may change.
#include <algorithm>
#include <cctype>
#include <compare>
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
    // Whether the system is this version or later. The stand-in reads the version from the
    // numbers at the start of its version text ("14.2" is 14.2.0).
    bool isOperatingSystemAtLeast(int major, int minor, int patch = 0) const {
        std::lock_guard lock(mutex_);
        int parts[3] = {0, 0, 0};
        std::size_t i = 0;
        for (int& part : parts) {
            if (i >= version_.size() || !std::isdigit(static_cast<unsigned char>(version_[i]))) break;
            while (i < version_.size() && std::isdigit(static_cast<unsigned char>(version_[i])) && part < 100000)
                part = part * 10 + (version_[i++] - '0');
            if (i >= version_.size() || version_[i] != '.') break;
            ++i;
        }
        const int wanted[3] = {major, minor, patch};
        return std::lexicographical_compare_three_way(parts, parts + 3, wanted, wanted + 3) >= 0;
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
