/*
 * Answers the computer's name, either from a fixed override or from the system's host name, with
 * one mutex guarding the override.
 */
#include "Platform/Foundation/Host.h"

#include <unistd.h>

#include <mutex>

namespace corvane::platform::Host {

namespace {

std::mutex hostMutex;
// Kept apart from the name because an override may itself be "no name".
bool overridden = false;
std::optional<std::string> fixedName;

}  // namespace

std::optional<std::string> localizedName() {
    {
        std::lock_guard lock(hostMutex);
        if (overridden) return fixedName;
    }
    char buffer[256] = {};
    // The last byte stays zero, so even a cut-off name is terminated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

void setLocalizedName(std::optional<std::string> name) {
    std::lock_guard lock(hostMutex);
    overridden = true;
    fixedName = std::move(name);
}

void useMachineName() {
    std::lock_guard lock(hostMutex);
    overridden = false;
    fixedName.reset();
}

}  // namespace corvane::platform::Host
