#pragma once
// Opening links and files with the application the user has chosen for them, and the
// workspace's notifications (the Mac woke up, an app came to the front). The stand-in opens
// nothing: it records what was asked, so tests can check it; tests post the notifications.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

// An app as the workspace reports it.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};

class Workspace {
public:
    using Observer = std::uint64_t;

    static Workspace& shared();

    // The Mac woke from sleep; delivered on the posting thread.
    Observer observeDidWake(std::function<void()> handler);
    // An app came to the front; delivered on the main queue. The app is missing when the
    // notification carries none.
    Observer observeDidActivateApplication(std::function<void(const std::optional<RunningApplication>&)> handler);
    void removeObserver(Observer observer);

    // Stand-in: the system posts these.
    void postDidWake();
    void postDidActivateApplication(std::optional<RunningApplication> app);

    // False when the text is not a link with a scheme.
    bool openURL(const std::string& url);
    // False when there is no such file.
    bool openFile(const std::string& path);

    // Stand-in: everything opened so far, oldest first.
    std::vector<std::string> opened() const;
    void clearOpened();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::map<Observer, std::function<void()>> wakeObservers_;
    std::map<Observer, std::function<void(const std::optional<RunningApplication>&)>> activationObservers_;
    Observer nextObserver_ = 1;
};

}  // namespace corvane::platform
