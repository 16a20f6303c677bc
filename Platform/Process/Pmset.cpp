/*
 * Answers each run from a stored settings text and a missing flag, and starts no process. The
 * setters change what later calls to run() give, and runs() returns a copy of the argument lists
 * recorded so far, all under one mutex.
 */
#include "Platform/Process/Pmset.h"

namespace corvane::platform {

Pmset& Pmset::shared() {
    static Pmset pmset;
    return pmset;
}

Pmset::Pmset() { reset(); }

Bytes Pmset::macSettingsOutput() {
    return bytesOf(
        "System-wide power settings:\n"
        "Currently in use:\n"
        " standby              1\n"
        " Sleep On Power Button 1\n"
        " womp                 1\n"
        " hibernatefile        /var/vm/sleepimage\n"
        " powernap             1\n"
        " networkoversleep     0\n"
        " disksleep            10\n"
        " sleep                1\n"
        " hibernatemode        3\n"
        " ttyskeepawake        1\n"
        " displaysleep         10\n"
        " tcpkeepalive         1\n"
        " lowpowermode         0\n");
}

std::optional<Bytes> Pmset::run(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    if (missing_) return std::nullopt;
    // Recorded before the answer is chosen, so a "-g" that gives nothing for want of settings
    // still shows in runs().
    runs_.push_back(arguments);
    // The whole list must match: "-g" followed by another argument gives empty output instead of
    // the settings.
    if (arguments == std::vector<std::string>{"-g"}) return settings_;  // nothing until told
    return Bytes{};
}

void Pmset::setSettingsOutput(Bytes output) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(output);
}

void Pmset::setMissing(bool missing) {
    std::lock_guard lock(mutex_);
    missing_ = missing;
}

std::vector<std::vector<std::string>> Pmset::runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
}

void Pmset::reset() {
    std::lock_guard lock(mutex_);
    settings_.reset();
    missing_ = false;
    runs_.clear();
}

}  // namespace corvane::platform
