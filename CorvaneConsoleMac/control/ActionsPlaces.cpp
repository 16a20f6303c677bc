// The folders and files a phone may ask the Mac to open: a folder by one of its names or by an
// absolute path, a file by an absolute path, each on a volume of this Mac. The checks keep a
// phone from reaching past what it names and from opening what lives on another computer.
#include <filesystem>
#include <map>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneCore/control/TextUnits.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

// The most characters a file path may have.
constexpr std::size_t maxFilePath = 1024;

bool hasDotDot(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = slash + 1;
    }
    return false;
}

// The folders a phone names instead of a path, inside the user's home.
std::optional<std::string> namedFolder(const std::string& name) {
    static const std::map<std::string, std::string> named{
        {"home", ""},           {"desktop", "Desktop"}, {"documents", "Documents"}, {"downloads", "Downloads"},
        {"pictures", "Pictures"}, {"music", "Music"},   {"videos", "Movies"}};
    auto it = named.find(name);
    if (it == named.end()) return std::nullopt;
    const std::string home = platform::homeDirectory();
    return it->second.empty() ? home : home + "/" + it->second;
}

struct Place {
    std::string path;
    bool directory = false;
    bool package = false;
    bool local = false;
};

// The path with its links resolved and what the file manager says of it; nothing when nothing
// is there or it can't be read.
std::optional<Place> look(const std::string& path) {
    Place place;
    place.path = platform::resolvingSymlinks(path);
    auto properties = platform::fileProperties(place.path);
    auto local = platform::volumeIsLocal(place.path);
    if (!properties || !local) return std::nullopt;
    place.package = properties->isPackage;
    std::error_code error;
    place.directory = std::filesystem::is_directory(place.path, error);
    place.local = *local;
    return place;
}

}  // namespace

std::string Actions::checkedFolder(const std::string& nameOrPath) {
    if (auto named = namedFolder(nameOrPath)) return *named;
    if (!nameOrPath.starts_with("/") || hasDotDot(nameOrPath))
        throw RunFailure("bad_request", std::nullopt, "Folder must be an absolute local path");
    auto place = look(nameOrPath);
    if (!place || !place->directory || place->package || !place->local)
        throw RunFailure("bad_request", std::nullopt, "Only ordinary local folders");
    return place->path;
}

std::string Actions::checkedFile(const std::string& path) {
    if (!path.starts_with("/") || path.ends_with("/") || TextUnits::characterCount(path) > maxFilePath ||
        hasDotDot(path))
        throw RunFailure("bad_request", std::nullopt, "File must be an absolute local path");
    auto place = look(path);
    if (!place) throw RunFailure("not_found", std::nullopt, "There's no file at that path on this Mac");
    if (!place->local) throw RunFailure("bad_request", std::nullopt, "Only files on this Mac");
    if (place->directory && !place->package)
        throw RunFailure("bad_request", std::nullopt, "That's a folder: use Open a folder");
    return place->path;
}

}  // namespace corvane
