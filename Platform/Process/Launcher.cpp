/*
 * Answers launch requests from a set of installed paths and a record of accepted launches, and
 * starts no process. One mutex guards both, so checking a path and recording its launch are a
 * single step for other threads.
 */
#include "Platform/Process/Launcher.h"

namespace corvane::platform {

Launcher& Launcher::shared() {
    static Launcher launcher;
    return launcher;
}

Launcher::Launcher() { reset(); }

bool Launcher::isExecutableFile(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return installed_.contains(path);
}

bool Launcher::launch(const std::string& path, const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    // A refused launch is not recorded, so launches() holds accepted ones only.
    if (!installed_.contains(path)) return false;
    launches_.add({path, arguments});
    return true;
}

std::vector<Launcher::Launch> Launcher::launches() const {
    std::lock_guard lock(mutex_);
    return launches_.all();
}

void Launcher::setInstalled(const std::string& path, bool installed) {
    std::lock_guard lock(mutex_);
    if (installed)
        installed_.insert(path);
    else
        installed_.erase(path);
}

void Launcher::reset() {
    std::lock_guard lock(mutex_);
    installed_ = {pmset, ditto, missionControl};
    launches_.clear();
}

}  // namespace corvane::platform
