#pragma once
// The apps installed on this Mac, as phones list them to pick one and as "open_app" finds one
// by name: a walk of the application folders, each to a depth of its own, that never enters a
// package. The list is kept for 30 s, so paging through it or asking again soon walks nothing.
//
// Safe from any thread; the walk runs on the caller's.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AppKit/Workspace.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class InstalledApps {
public:
    // (bundle identifier, display name)
    using App = std::pair<std::string, std::string>;

    using Folder = platform::ApplicationFolder;

    // "/Applications" (3), "/System/Applications" (2) and the user's own "Applications" (3).
    static std::vector<Folder> macFolders();

    // `clock` tells how old the kept list is.
    InstalledApps(std::vector<Folder> folders, std::function<Clock&()> clock);

    // Sorted by name as the user's language orders names, ignoring case. The first copy of an
    // app found, in the order of the folders, is the one listed.
    std::vector<App> list();

private:
    std::vector<App> walk() const;

    const std::vector<Folder> folders_;
    const std::function<Clock&()> clock_;
    std::mutex mutex_;
    std::optional<std::pair<TimePoint, std::vector<App>>> cache_;
};

}  // namespace corvane
