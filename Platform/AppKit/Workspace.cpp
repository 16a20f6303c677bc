#include "Platform/AppKit/Workspace.h"

#include <sys/stat.h>

#include "Platform/Dispatch/Dispatch.h"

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

Workspace::Observer Workspace::observeDidWake(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    Observer id = nextObserver_++;
    wakeObservers_[id] = std::move(handler);
    return id;
}

Workspace::Observer Workspace::observeDidActivateApplication(
    std::function<void(const std::optional<RunningApplication>&)> handler) {
    std::lock_guard lock(mutex_);
    Observer id = nextObserver_++;
    activationObservers_[id] = std::move(handler);
    return id;
}

void Workspace::removeObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    wakeObservers_.erase(observer);
    activationObservers_.erase(observer);
}

void Workspace::postDidWake() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, handler] : wakeObservers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

void Workspace::postDidActivateApplication(std::optional<RunningApplication> app) {
    std::vector<std::function<void(const std::optional<RunningApplication>&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (app) frontmost_ = app;
        for (const auto& [id, handler] : activationObservers_) handlers.push_back(handler);
    }
    DispatchQueue::main().async([handlers = std::move(handlers), app = std::move(app)] {
        for (const auto& handler : handlers) handler(app);
    });
}

std::optional<std::string> Workspace::urlForApplication(const std::string& bundleIdentifier) const {
    std::lock_guard lock(mutex_);
    for (const auto& app : installed_)
        if (app.bundleIdentifier == bundleIdentifier) return app.url;
    return std::nullopt;
}

void Workspace::openApplication(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
}

void Workspace::selectFile(const std::string& path, const std::string& rootedAt) {
    std::lock_guard lock(mutex_);
    opened_.push_back("reveal " + (path.empty() ? rootedAt : path));
}

std::vector<RunningApplication> Workspace::runningApplications() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<RunningApplication> Workspace::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

bool Workspace::activate(const std::string& bundleIdentifier) {
    std::optional<RunningApplication> app;
    {
        std::lock_guard lock(mutex_);
        for (const auto& running : running_)
            if (running.bundleIdentifier == bundleIdentifier && !running.isTerminated) {
                app = running;
                break;
            }
        if (!app) return false;
        activated_.push_back(bundleIdentifier);
    }
    postDidActivateApplication(app);
    return true;
}

std::vector<InstalledApplication> Workspace::installedApplications() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

void Workspace::setInstalledApplications(std::vector<InstalledApplication> apps) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(apps);
}

void Workspace::setRunningApplications(std::vector<RunningApplication> apps) {
    std::lock_guard lock(mutex_);
    running_ = std::move(apps);
}

void Workspace::setFrontmostApplication(std::optional<RunningApplication> app) {
    std::lock_guard lock(mutex_);
    frontmost_ = std::move(app);
}

std::vector<std::string> Workspace::activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
}

void Workspace::resetApplications() {
    std::lock_guard lock(mutex_);
    installed_.clear();
    running_.clear();
    frontmost_.reset();
    activated_.clear();
    opened_.clear();
}

void Workspace::clearOpened() {
    std::lock_guard lock(mutex_);
    opened_.clear();
}

}  // namespace corvane::platform
