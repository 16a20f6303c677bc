// The stand-in keychain's file loader fed arbitrary file contents. A file it can read keeps every
// item it held, byte for byte, through the rewrite that the next change makes; a file it cannot
// read fails every lookup and change, and no change ever writes over it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Security/Keychain.h"

using namespace corvane;
using platform::KeychainStatus;

namespace {

// One folder for the whole run, removed when it ends (the path outlives every static that the
// exit handlers might already have destroyed).
const std::string& folder() {
    static const std::string* path = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        auto* made = new std::string(base + "/corvane-fuzz-keychain-XXXXXX");
        if (!::mkdtemp(made->data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
        });
        return made;
    }();
    return *path;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The items the file names, found without the loader, so its reading can be checked against them.
std::vector<std::pair<std::string, std::string>> namedItems(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) return out;
    for (const auto& entry : doc["items"]) {
        if (!entry.is_object()) continue;
        auto service = entry.find("service"), account = entry.find("account");
        if (service != entry.end() && service->is_string() && account != entry.end() && account->is_string())
            out.emplace_back(service->get<std::string>(), account->get<std::string>());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::FileKeychain keychain(folder());
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(keychain.itemsPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    const auto probe = keychain.read("corvane fuzz", "probe");
    if (probe.status == KeychainStatus::failed) {
        // Unreadable: a change must fail and leave the file as it was.
        if (keychain.add("corvane fuzz", "probe", Bytes{1}, {}) != KeychainStatus::failed) std::abort();
        if (fileText(keychain.itemsPath()) != text) std::abort();
        return 0;
    }

    std::vector<std::pair<std::pair<std::string, std::string>, Bytes>> before;
    for (const auto& item : namedItems(text)) {
        auto found = keychain.read(item.first, item.second);
        if (found.status != KeychainStatus::success) std::abort();
        before.emplace_back(item, found.data);
    }
    const auto added = keychain.add("corvane fuzz", "added", Bytes{1, 2, 3}, {});
    if (added != KeychainStatus::success && added != KeychainStatus::duplicateItem) std::abort();
    for (const auto& [item, bytes] : before) {
        auto found = keychain.read(item.first, item.second);
        if (found.status != KeychainStatus::success || found.data != bytes) std::abort();
    }
    return 0;
}
