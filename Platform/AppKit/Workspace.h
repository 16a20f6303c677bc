#pragma once
// Opening links and files with the application the user has chosen for them, and the
// workspace's notifications (the Mac woke up, an app came to the front). The stand-in records
// everything it is asked to open, so tests can check it; tests post the notifications.
//
// Links, files and folders open for real where this machine has a desktop session: the
// desktop's opener, xdg-open, is started with the link or path as its one argument, never
// through a shell, and not waited for. Without a desktop they are shown on the program's page.
// Until the program picks one of these, nothing opens.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Platform/AppKit/Application.h"
#include "Platform/StandIn/Record.h"

namespace corvane::platform {

// An app as the workspace reports it.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    pid_t processIdentifier = -1;
    // An app that has quit can still be listed for a moment.
    bool isTerminated = false;
    // Regular apps have a Dock icon; accessory and prohibited ones are menu extras and helpers.
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
};

// An app installed on the Mac: its bundle identifier, its display name and its bundle's path.
struct InstalledApplication {
    std::string bundleIdentifier;
    std::string name;
    std::string url;
};

// A folder apps are installed in, and how deep below it they are looked for.
struct ApplicationFolder {
    std::string path;
    int depth = 1;
};

class Application;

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

    // The program's start: the desktop's opener when there is a desktop session (DISPLAY or
    // WAYLAND_DISPLAY) and xdg-open is on PATH, else `app`'s page. `app` lives for the process.
    void useThisMachine(Application& app);
    // Opens with this opener program, falling back to `page` (when given) where it cannot start.
    void openWithDesktop(std::string opener, Application* page = nullptr);
    // Shows what is opened on `app`'s page; `app` must outlive this choice.
    void openOnPage(Application& app);
    // Records only (the stand-in's start).
    void openNowhere();
    // The path of xdg-open when this machine has a desktop session to open things in.
    static std::optional<std::string> desktopOpener();

    // Where the app with this bundle identifier is installed; nothing when it is not. The
    // stand-in looks at the apps set up in memory, then at the app bundles in the folders given
    // to `findApplicationsIn`.
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) const;
    // Stand-in: the simulated Mac's apps are the app bundles in these folders, found as the
    // program's walk of the application folders finds them, so an app listed is an app that opens.
    void findApplicationsIn(std::vector<ApplicationFolder> folders);
    // The Mac's application folders: "/Applications" (3 deep), "/System/Applications" (2) and the
    // user's own "Applications" (3).
    static std::vector<ApplicationFolder> applicationFolders();
    // Walks `folders` in order as the Mac lists its apps: each to its depth, never into a package,
    // names beginning with "." skipped. `visit` gets each app's path and returns whether to go on.
    static void forEachApplicationIn(const std::vector<ApplicationFolder>& folders,
                                     const std::function<bool(const std::string& path)>& visit);
    // Stand-in: what opening an app does besides being noted (the simulated Mac starts it); runs
    // outside the workspace's lock, on the caller's thread.
    void setOnOpenApplication(std::function<void(const std::string& url)> handler);
    // Starts the app at `url` with the default configuration, or brings it forward; no waiting.
    void openApplication(const std::string& url);
    // Opens a new file-manager window on `rootedAt`, selecting `path` (nothing when empty).
    void selectFile(const std::string& path, const std::string& rootedAt);
    std::vector<RunningApplication> runningApplications() const;
    std::optional<RunningApplication> frontmostApplication() const;
    // Brings the first running app with this identifier to the front; false when none runs (one
    // that has quit doesn't count).
    bool activate(const std::string& bundleIdentifier);
    // The apps a walk of the application folders finds (the stand-in's are set by tests).
    std::vector<InstalledApplication> installedApplications() const;

    // Stand-in: what is installed and what runs. Posting an activation also makes that app the
    // front one.
    void setInstalledApplications(std::vector<InstalledApplication> apps);
    void setRunningApplications(std::vector<RunningApplication> apps);
    void setFrontmostApplication(std::optional<RunningApplication> app);
    // Stand-in: the apps activated so far, oldest first.
    std::vector<std::string> activated() const;
    // Stand-in: forgets installed, running, front and activated apps and what was opened.
    void resetApplications();

    // Stand-in: everything opened so far, oldest first: links and files as given, apps by their
    // path, file-manager windows as "reveal " and the folder.
    std::vector<std::string> opened() const;
    void clearOpened();

private:
    enum class Kind { link, file, folder };
    // Hands the link or path to the desktop or the page, outside the lock.
    void open(Kind kind, const std::string& target);

    mutable std::mutex mutex_;
    std::optional<std::string> opener_;
    Application* page_ = nullptr;
    Record<std::string> opened_{1024};
    Record<std::string> activated_{1024};
    std::vector<InstalledApplication> installed_;
    std::vector<ApplicationFolder> appFolders_;
    std::function<void(const std::string&)> onOpenApplication_;
    std::vector<RunningApplication> running_;
    std::optional<RunningApplication> frontmost_;
    std::map<Observer, std::function<void()>> wakeObservers_;
    std::map<Observer, std::function<void(const std::optional<RunningApplication>&)>> activationObservers_;
    Observer nextObserver_ = 1;
};

}  // namespace corvane::platform
