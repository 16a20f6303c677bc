#include "Platform/AppKit/Workspace.h"

#include <sys/stat.h>

namespace corvane::platform {

namespace {

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then a colon.
bool hasScheme(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(url[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

bool Workspace::openURL(const std::string& url) {
    if (!hasScheme(url)) return false;
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return true;
}

bool Workspace::openFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    return true;
}

std::vector<std::string> Workspace::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void Workspace::clearOpened() {
    std::lock_guard lock(mutex_);
    opened_.clear();
}

}  // namespace corvane::platform
