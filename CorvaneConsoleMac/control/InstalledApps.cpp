/*
 * Answers which apps are installed from a walk of the given folders. list() is the way in: holding
 * the lock, it hands back a copy of the kept list or replaces it with a fresh walk(), which drops
 * repeats, picks a display name for each app and sorts the result.
 */
#include "CorvaneConsoleMac/control/InstalledApps.h"

#include <filesystem>
#include <set>

#include "CorvaneCore/control/Collation.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

constexpr Duration keptFor = std::chrono::seconds(30);

}  // namespace

std::vector<InstalledApps::Folder> InstalledApps::macFolders() { return platform::Workspace::applicationFolders(); }

InstalledApps::InstalledApps(std::vector<Folder> folders, std::function<Clock&()> clock)
    : folders_(std::move(folders)), clock_(std::move(clock)) {}

std::vector<InstalledApps::App> InstalledApps::list() {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_().now();
    // A list walked at 0 s still serves a call at 29 s; at 30 s the test fails and the folders are
    // walked again.
    if (cache_ && now - cache_->first < keptFor) return cache_->second;
    cache_.emplace(now, walk());
    return cache_->second;
}

std::vector<InstalledApps::App> InstalledApps::walk() const {
    std::vector<App> apps;
    std::set<std::string> seen;
    platform::Workspace::forEachApplicationIn(folders_, [&](const std::string& path) {
        auto bundle = platform::Bundle::at(path);
        auto id = bundle ? bundle->bundleIdentifier() : std::nullopt;
        // insert() reports false for an identifier already seen, so later copies are passed over,
        // as are bundles without one.
        if (!id || !seen.insert(*id).second) return true;
        auto shown = bundle->infoString("CFBundleDisplayName");
        if (!shown) shown = bundle->infoString("CFBundleName");
        // With neither name in the bundle, "/Applications/Foo.app" is listed as "Foo".
        apps.emplace_back(*id, shown ? *shown : std::filesystem::path(path).stem().string());
        return true;
    });
    Collation::sortByName(apps);
    return apps;
}

}  // namespace corvane
