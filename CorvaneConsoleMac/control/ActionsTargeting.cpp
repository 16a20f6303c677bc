// The small services of the engine: the installed apps and the checks of a folder or file a
// phone wants opened.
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

// ---- app and site targeting: frontFamilyKey, frontSite and bringFamilyToFront live in Targeting.cpp ----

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
