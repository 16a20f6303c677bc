#include "CorvaneConsoleMac/control/InstalledApps.h"

#include <filesystem>
#include <set>

#include "CorvaneCore/control/Collation.h"
#include "CorvaneCore/control/Packages.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

constexpr Duration keptFor = std::chrono::seconds(30);

}  // namespace

std::vector<InstalledApps::Folder> InstalledApps::macFolders() {
    std::vector<Folder> folders;
    for (auto& folder : platform::Workspace::applicationFolders()) folders.push_back({std::move(folder.path), folder.depth});
    return folders;
}

InstalledApps::InstalledApps(std::vector<Folder> folders, std::function<Clock&()> clock)
    : folders_(std::move(folders)), clock_(std::move(clock)) {}

std::vector<InstalledApps::App> InstalledApps::list() {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_().now();
    if (cache_ && now - cache_->first < keptFor) return cache_->second;
    cache_.emplace(now, walk());
    return cache_->second;
}

std::vector<InstalledApps::App> InstalledApps::walk() const {
    namespace fs = std::filesystem;
    std::vector<App> apps;
    std::set<std::string> seen;
    for (const auto& folder : folders_) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            if (name.starts_with(".") || it.depth() + 1 > folder.depth) {
                it.disable_recursion_pending();
                continue;
            }
            std::error_code typeError;
            // A package is one thing to the user: nothing inside an app is listed on its own. At
            // the depth limit nothing below can be listed either.
            if (it.depth() + 1 == folder.depth ||
                (it->is_directory(typeError) && Packages::hasPackageExtension(name)))
                it.disable_recursion_pending();
            if (path.extension() != ".app") continue;
            auto bundle = platform::Bundle::at(path.string());
            auto id = bundle ? bundle->bundleIdentifier() : std::nullopt;
            if (!id || !seen.insert(*id).second) continue;
            auto shown = bundle->infoString("CFBundleDisplayName");
            if (!shown) shown = bundle->infoString("CFBundleName");
            apps.emplace_back(*id, shown ? *shown : path.stem().string());
        }
    }
    Collation::sortByName(apps);
    return apps;
}

}  // namespace corvane
