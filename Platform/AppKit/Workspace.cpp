/*
 * Opens links, files and folders, and keeps the simulated machine's apps and workspace
 * notifications. openURL, openFile and selectFile note the request and pass it to open, which
 * tries the desktop's opener first, then the program's page, and otherwise does nothing more. App
 * lookups use the list held in memory before walking folders on disk. One non-recursive mutex
 * guards the state, so methods copy what they need under it and release it before calling
 * handlers, starting programs or calling another method that locks.
 */
#include "Platform/AppKit/Workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "CorvaneCore/control/Packages.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Process/Detached.h"

namespace corvane::platform {

namespace {

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then a colon.
bool hasScheme(const std::string& url) {
    // "mailto:a" passes. "a/b:c" fails on the slash before the colon, "1a:b" on its first
    // character, and ":a" because nothing precedes the colon.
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
    {
        std::lock_guard lock(mutex_);
        opened_.add(url);
    }
    open(Kind::link, url);
    return true;
}

bool Workspace::openFile(const std::string& path) {
    struct stat st {};
    // Follows symbolic links, so a link whose target is gone counts as no file. A directory passes
    // and is opened as a folder.
    if (::stat(path.c_str(), &st) != 0) return false;
    {
        // The scope ends before open is called, because open takes the same mutex.
        std::lock_guard lock(mutex_);
        opened_.add(path);
    }
    open(S_ISDIR(st.st_mode) ? Kind::folder : Kind::file, path);
    return true;
}

std::optional<std::string> Workspace::desktopOpener() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        // A variable set to an empty string counts as unset.
        return value && *value;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // Each pass moves start one past the colon, or one past the end after the last entry. For
    // "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. An empty PATH gives
    // one empty entry, which is skipped.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // only absolute folders: no opener from the working folder
        std::string candidate = dir + "/xdg-open";
        struct stat st {};
        // The regular-file test is needed because a directory can pass the execute check too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

void Workspace::useThisMachine(Application& app) {
    if (auto opener = desktopOpener())
        openWithDesktop(std::move(*opener), &app);
    else
        openOnPage(app);
}

void Workspace::openWithDesktop(std::string opener, Application* page) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
    page_ = page;
}

void Workspace::openOnPage(Application& app) {
    std::lock_guard lock(mutex_);
    opener_.reset();
    page_ = &app;
}

void Workspace::openNowhere() {
    std::lock_guard lock(mutex_);
    opener_.reset();
    page_ = nullptr;
}

void Workspace::open(Kind kind, const std::string& target) {
    std::optional<std::string> opener;
    Application* page;
    {
        // Both are read under one lock, so the opener and its fallback page come from the same
        // choice even if another thread changes it meanwhile.
        std::lock_guard lock(mutex_);
        opener = opener_;
        page = page_;
    }
    if (opener) {
        try {
            // A path that begins with "-" would read as an option to the opener; an anchored one
            // never does, and links begin with the letter of their scheme.
            startDetached(*opener, {kind == Kind::link || target.starts_with('/') ? target : "./" + target});
            // Reached only when the opener started; a system_error falls through to the page
            // instead.
            return;
        } catch (const std::system_error&) {
            // No opener after all: the page still shows it.
        }
    }
    if (!page) return;
    OpenedItem item{kind == Kind::file     ? OpenedItem::Kind::file
                    : kind == Kind::folder ? OpenedItem::Kind::folder
                                           : OpenedItem::Kind::link,
                    target};
    // The item is moved into the task, which runs later on the page's queue. Only the page's
    // pointer is captured, so the page must still exist then.
    page->queue().async([page, item = std::move(item)] { page->showOpened(item); });
}

std::vector<std::string> Workspace::opened() const {
    std::lock_guard lock(mutex_);
    return opened_.all();
}

Workspace::Observer Workspace::observeDidWake(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // Both kinds of observer share this counter, so an id belongs to one map at most and
    // removeObserver can erase it from both.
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
        // Handlers are copied so they can call back into the workspace without deadlocking. One
        // removed after this point still runs for this post.
        for (const auto& [id, handler] : wakeObservers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler();
}

void Workspace::postDidActivateApplication(std::optional<RunningApplication> app) {
    std::vector<std::function<void(const std::optional<RunningApplication>&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        // A notification without an app still reaches the observers but leaves the front app as it
        // was.
        if (app) frontmost_ = app;
        for (const auto& [id, handler] : activationObservers_) handlers.push_back(handler);
    }
    // The task owns its copies of the handlers and the app, so an observer removed while it waits
    // in the queue is still called.
    DispatchQueue::main().async([handlers = std::move(handlers), app = std::move(app)] {
        for (const auto& handler : handlers) handler(app);
    });
}

std::optional<std::string> Workspace::urlForApplication(const std::string& bundleIdentifier) const {
    std::vector<ApplicationFolder> folders;
    {
        std::lock_guard lock(mutex_);
        for (const auto& app : installed_)
            if (app.bundleIdentifier == bundleIdentifier) return app.url;
        // Copied so the slow walk over the disk does not hold the lock.
        folders = appFolders_;
    }
    std::optional<std::string> found;
    forEachApplicationIn(folders, [&](const std::string& path) {
        auto bundle = Bundle::at(path);
        if (bundle && bundle->bundleIdentifier() == bundleIdentifier) found = path;
        // Returning false ends the walk at the first match, so earlier folders take precedence
        // over later ones.
        return !found;
    });
    return found;
}

void Workspace::forEachApplicationIn(const std::vector<ApplicationFolder>& folders,
                                     const std::function<bool(const std::string& path)>& visit) {
    namespace fs = std::filesystem;
    for (const auto& folder : folders) {
        std::error_code error;
        // A folder that is missing or can't be opened sets the error, which skips the loop and
        // moves on to the next folder. An error while advancing likewise ends only that folder's
        // walk.
        fs::recursive_directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            // The iterator's depth is 0 for direct children, so adding 1 gives the level. With a
            // depth of 2, "Utilities/X.app" is level 2 and is listed, while anything at level 3 is
            // not.
            if (name.starts_with(".") || it.depth() + 1 > folder.depth) {
                it.disable_recursion_pending();
                continue;
            }
            std::error_code typeError;
            // A package is one thing to the user: nothing inside an app is listed on its own. At
            // the depth limit nothing below can be listed either.
            if (it.depth() + 1 == folder.depth || (it->is_directory(typeError) && Packages::hasPackageExtension(name)))
                it.disable_recursion_pending();
            // Leaves the whole walk, not just this folder, when the visitor has seen enough.
            if (path.extension() == ".app" && !visit(path.string())) return;
        }
    }
}

std::vector<ApplicationFolder> Workspace::applicationFolders() {
    return {{"/Applications", 3}, {"/System/Applications", 2}, {homeDirectory() + "/Applications", 3}};
}

void Workspace::findApplicationsIn(std::vector<ApplicationFolder> folders) {
    std::lock_guard lock(mutex_);
    appFolders_ = std::move(folders);
}

void Workspace::openApplication(const std::string& url) {
    std::function<void(const std::string&)> starts;
    {
        std::lock_guard lock(mutex_);
        opened_.add(url);
        // Copied so the handler runs unlocked. The app is noted as opened even when no handler is
        // set.
        starts = onOpenApplication_;
    }
    if (starts) starts(url);
}

void Workspace::setOnOpenApplication(std::function<void(const std::string& url)> handler) {
    std::lock_guard lock(mutex_);
    onOpenApplication_ = std::move(handler);
}

void Workspace::selectFile(const std::string& path, const std::string& rootedAt) {
    {
        std::lock_guard lock(mutex_);
        // The path is noted when there is one, otherwise the folder.
        opened_.add("reveal " + (path.empty() ? rootedAt : path));
    }
    // The desktop's opener shows a folder, not a file selected in it: the file's folder then.
    std::string folder = rootedAt;
    if (folder.empty() && !path.empty()) {
        auto slash = path.find_last_of('/');
        // "/a/b.txt" gives "/a", "/b.txt" gives "/" rather than an empty string, and "b.txt" gives
        // the working folder. This applies only when no folder was passed in; if both arguments
        // are empty, nothing opens.
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    if (!folder.empty()) open(Kind::folder, folder);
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
        // An app without an identifier never matches, since an empty optional is unequal to any
        // string.
        for (const auto& running : running_)
            if (running.bundleIdentifier == bundleIdentifier && !running.isTerminated) {
                app = running;
                break;
            }
        if (!app) return false;
        activated_.add(bundleIdentifier);
    }
    // Called after the lock is released, because it locks the mutex itself. It also makes the app
    // the front one, before the observers hear of it on the main queue.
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
    // The front app is stored separately, so replacing this list does not change or clear it.
    running_ = std::move(apps);
}

void Workspace::setFrontmostApplication(std::optional<RunningApplication> app) {
    std::lock_guard lock(mutex_);
    frontmost_ = std::move(app);
}

std::vector<std::string> Workspace::activated() const {
    std::lock_guard lock(mutex_);
    return activated_.all();
}

// Observers and the choice of opener or page survive the reset. The app folders and the open
// handler do not, so they must be set again before apps are found on disk or started.
void Workspace::resetApplications() {
    std::lock_guard lock(mutex_);
    installed_.clear();
    appFolders_.clear();
    onOpenApplication_ = nullptr;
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
