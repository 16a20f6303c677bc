#pragma once
// The running streaming apps as a test sets them: which run, since when, with which version,
// which is in front and which shows a window; launches, quits and activations are told to the
// controller on the main queue, as the system's notifications are.
#include <map>
#include <mutex>

#include "CorvaneConsoleMac/streaming/StreamingApps.h"

namespace corvane::test {

class FakeStreamingApps final : public StreamingApps {
public:
    std::optional<StreamingAppRun> running(const std::string& app) override {
        std::lock_guard lock(mutex_);
        auto it = runs_.find(app);
        return it == runs_.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> frontmost() override {
        std::lock_guard lock(mutex_);
        return front_;
    }
    bool hasWindow(const std::string& app) override {
        std::lock_guard lock(mutex_);
        return windows_.count(app) ? windows_[app] : true;
    }
    void observe(std::function<void(const std::string&, bool)> changed) override {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        changed_ = nullptr;
    }

    // Set without telling anyone (the state before the controller starts).
    void set(const std::string& app, std::optional<StreamingAppRun> run) {
        std::lock_guard lock(mutex_);
        if (run)
            runs_[app] = *run;
        else
            runs_.erase(app);
    }
    void setFront(std::optional<std::string> app) {
        std::lock_guard lock(mutex_);
        front_ = std::move(app);
    }
    void setWindow(const std::string& app, bool shows) {
        std::lock_guard lock(mutex_);
        windows_[app] = shows;
    }
    void launch(const std::string& app, StreamingAppRun run = {}) {
        set(app, run);
        tell(app, true);
    }
    void quit(const std::string& app) {
        set(app, std::nullopt);
        tell(app, false);
    }
    void activate(const std::string& app) {
        setFront(app);
        tell(app, false);
    }

private:
    void tell(const std::string& app, bool launched) {
        std::function<void(const std::string&, bool)> changed;
        {
            std::lock_guard lock(mutex_);
            changed = changed_;
        }
        if (changed) DispatchQueue::main().async([changed, app, launched] { changed(app, launched); });
    }

    std::mutex mutex_;
    std::map<std::string, StreamingAppRun> runs_;
    std::optional<std::string> front_;
    std::map<std::string, bool> windows_;
    std::function<void(const std::string&, bool)> changed_;
};

}  // namespace corvane::test
