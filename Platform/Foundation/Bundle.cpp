/*
 * Loads a folder's property list once, when the bundle is made, and answers later lookups from the
 * map in memory. A missing, oversized or unreadable list still yields a bundle with its path but
 * no information; only a missing folder yields none.
 */
#include "Platform/Foundation/Bundle.h"

#include <filesystem>
#include <fstream>

#include "CorvaneCore/control/InfoPlist.h"

namespace corvane::platform {

namespace {

// Far above any real app's information; a larger file is not read.
constexpr std::uintmax_t maxInfoBytes = 1 << 20;

}  // namespace

std::optional<Bundle> Bundle::at(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return std::nullopt;
    Bundle bundle;
    bundle.path_ = path;
    const std::string infoPath = path + "/Contents/Info.plist";
    auto size = std::filesystem::file_size(infoPath, error);
    // The limit is inclusive: 1048576 bytes are still read, one more is not.
    if (error || size > maxInfoBytes) return bundle;
    std::ifstream in(infoPath, std::ios::binary);
    std::string document(static_cast<std::size_t>(size), '\0');
    if (!in.read(document.data(), static_cast<std::streamsize>(document.size()))) return bundle;
    if (auto strings = InfoPlist::strings(document)) bundle.info_ = std::move(*strings);
    return bundle;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvane::platform
