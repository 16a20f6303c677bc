// Which app or browser site an action is meant for, and the small services of the engine: the
// installed apps and the checks of a folder or file a phone wants opened.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

std::optional<std::string> text(const Message& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Bundles look like folders but open as one thing.
bool isPackage(const std::filesystem::path& path) {
    static const std::set<std::string> extensions{".app", ".bundle", ".framework", ".plugin", ".pkg", ".kext"};
    return extensions.contains(lowercase(path.extension().string()));
}

bool hasDotDot(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
        start = slash + 1;
    }
    return false;
}

constexpr std::size_t maxFilePath = 1024;

}  // namespace

std::optional<std::string> Actions::frontFamilyKey() const {
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front || !front->bundleIdentifier) return std::nullopt;
    for (const auto& [family, entries] : catalogue.families)
        for (const auto& entry : entries)
            if (text(entry, "app_id") == *front->bundleIdentifier) return text(entry, "key");
    return std::nullopt;
}

std::optional<std::string> Actions::frontSite(const std::vector<Message>& among, const Message* keys) const {
    bool anySite = false;
    for (const auto& entry : among) {
        auto key = text(entry, "key");
        if (key && text(entry, "site") && (!keys || keys->contains(*key))) anySite = true;
    }
    if (!anySite) return std::nullopt;
    // The front browser tab can't be read in this build, so no site is ever in front.
    return std::nullopt;
}

std::optional<std::string> Actions::bringFamilyToFront(const std::string& family, bool openIfNeeded, bool needsWindow) {
    auto found = catalogue.families.find(family);
    const std::vector<Message> none;
    const auto& entries = found == catalogue.families.end() ? none : found->second;
    std::map<std::string, std::optional<std::string>> appMap;
    for (const auto& entry : entries) {
        auto id = text(entry, "app_id");
        auto key = text(entry, "key");
        if (id && key && !appMap.contains(*id)) appMap[*id] = key;
    }
    if (family == "video") return std::nullopt;

    auto& workspace = platform::Workspace::shared();
    std::set<std::string> running;
    for (const auto& app : workspace.runningApplications())
        if (app.bundleIdentifier) running.insert(*app.bundleIdentifier);
    std::vector<std::string> candidates;
    for (const auto& id : recentApps())
        if (appMap.contains(id)) candidates.push_back(id);
    for (const auto& [id, key] : appMap) candidates.push_back(id);  // the map is sorted
    std::vector<std::string> runningCandidates;
    for (const auto& id : candidates)
        if (running.contains(id)) runningCandidates.push_back(id);

    if (!runningCandidates.empty()) {
        // The windows of other apps can't be read in this build: an app that runs counts as having
        // one, as it does when the program may not look.
        (void)needsWindow;
        const std::string& chosen = runningCandidates.front();
        if (!dryRun && workspace.activate(chosen)) pause(seconds(0.25));
        return appMap[chosen];
    }

    if (openIfNeeded && !entries.empty()) {
        auto id = text(entries.front(), "app_id");
        if (!id) throw RunFailure("target_not_running", family);
        if (!dryRun) {
            if (auto url = workspace.urlForApplication(*id)) {
                workspace.openApplication(*url);
                pause(seconds(0.8));
            }
        }
        return text(entries.front(), "key");
    }
    throw RunFailure("target_not_running", family);
}

std::vector<std::pair<std::string, std::string>> Actions::installedApps() const {
    std::vector<std::pair<std::string, std::string>> list;
    std::set<std::string> seen;
    for (const auto& app : platform::Workspace::shared().installedApplications())
        if (seen.insert(app.bundleIdentifier).second) list.emplace_back(app.bundleIdentifier, app.name);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return lowercase(a.second) < lowercase(b.second); });
    return list;
}

std::string Actions::checkedFolder(const std::string& nameOrPath) {
    static const std::map<std::string, std::string> named{
        {"home", ""},           {"desktop", "Desktop"}, {"documents", "Documents"}, {"downloads", "Downloads"},
        {"pictures", "Pictures"}, {"music", "Music"},   {"videos", "Movies"}};
    if (auto it = named.find(nameOrPath); it != named.end()) {
        std::string home = platform::homeDirectory();
        return it->second.empty() ? home : home + "/" + it->second;
    }
    if (nameOrPath.empty() || nameOrPath[0] != '/' || hasDotDot(nameOrPath))
        throw RunFailure("bad_request", std::nullopt, "Folder must be an absolute local path");
    std::error_code error;
    auto resolved = std::filesystem::canonical(nameOrPath, error);
    if (error || !std::filesystem::is_directory(resolved, error) || error || isPackage(resolved))
        throw RunFailure("bad_request", std::nullopt, "Only ordinary local folders");
    return resolved.string();
}

std::string Actions::checkedFile(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.back() == '/' || path.size() > maxFilePath || hasDotDot(path))
        throw RunFailure("bad_request", std::nullopt, "File must be an absolute local path");
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) throw RunFailure("not_found", std::nullopt, "There's no file at that path on this Mac");
    if (std::filesystem::is_directory(resolved, error) && !isPackage(resolved))
        throw RunFailure("bad_request", std::nullopt, "That's a folder: use Open a folder");
    return resolved.string();
}

}  // namespace corvane
