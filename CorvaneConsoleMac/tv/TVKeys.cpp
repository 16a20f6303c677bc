/*
 * Looks a TV's key up in the keychain first and falls back to the old JSON file, moving a key
 * found there across on the way. Folder and keychain choice are shared state under one mutex. The
 * public functions take it once and the unnamed-namespace helpers rely on it being held, so a
 * helper must not call back into a public function: the mutex isn't recursive.
 */
#include "CorvaneConsoleMac/tv/TVKeys.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "CorvaneCore/link/Messages.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Security/Keychain.h"

namespace corvane::TVKeys {

namespace {

using json = nlohmann::json;

std::mutex keysMutex;
std::string keysFolder = platform::homeDirectory() + "/Library/Application Support/Corvane Remote";
platform::Keychain* keysKeychain = nullptr;

platform::Keychain& keychain() { return keysKeychain ? *keysKeychain : platform::Keychain::shared(); }

bool validUTF8(const std::string& s) {
    // dump() throws on a string that isn't valid UTF-8, so serialising doubles as the check.
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

std::string filePath() { return keysFolder + "/" + fileName; }

// The old file's keys; a file that can't be read or isn't an object of texts counts as empty.
std::optional<json> readFile() {
    std::error_code error;
    if (!std::filesystem::is_regular_file(filePath(), error)) return std::nullopt;
    std::string text = platform::readFile(filePath(), error);
    if (error) return std::nullopt;
    json doc = Messages::parseOutside(text);
    if (!doc.is_object()) return std::nullopt;
    for (const auto& [k, v] : doc.items())
        if (!v.is_string()) return std::nullopt;
    return doc;
}

// With keys for "a" and "b", dropping "a" rewrites the file with "b" alone; dropping "b" next
// deletes the file.
void dropFromFile(json file, const std::string& cert) {
    file.erase(cert);
    if (file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(filePath(), ignored);
        return;
    }
    (void)platform::writeFileAtomically(filePath(), file.dump(), 0600);
}

bool add(const std::string& cert, const std::string& key) {
    platform::KeychainAttributes attributes;  // after first unlock, this device only, not synchronised
    return keychain().add(service, cert, Bytes(key.begin(), key.end()), attributes) ==
           platform::KeychainStatus::success;
}

}  // namespace

void setFolder(std::string folder) {
    std::lock_guard lock(keysMutex);
    keysFolder = std::move(folder);
}

std::string folder() {
    std::lock_guard lock(keysMutex);
    return keysFolder;
}

void useKeychain(platform::Keychain* k) {
    std::lock_guard lock(keysMutex);
    keysKeychain = k;
}

std::optional<std::string> get(const std::string& cert) {
    std::lock_guard lock(keysMutex);
    auto read = keychain().read(service, cert);
    if (read.status == platform::KeychainStatus::success) {
        std::string key(read.data.begin(), read.data.end());
        if (!validUTF8(key)) return std::nullopt;
        return key;
    }
    // Only a definite "not found" leads to the file; after another keychain error the file stays
    // untouched.
    if (read.status != platform::KeychainStatus::itemNotFound) return std::nullopt;
    auto file = readFile();
    if (!file || !file->contains(cert)) return std::nullopt;
    const std::string key = (*file)[cert].get<std::string>();
    if (key.empty()) return std::nullopt;
    // Into the keychain first; out of the file only once the keychain holds it.
    if (add(cert, key)) dropFromFile(*file, cert);
    // Returned even when the keychain refused it; the key is then still in the file, and the next
    // call tries the move again.
    return key;
}

void set(const std::string& cert, const std::optional<std::string>& key) {
    std::lock_guard lock(keysMutex);
    (void)keychain().remove(service, cert);
    // Without this, get() would find the old key in the file after a removal and bring it back.
    if (auto file = readFile(); file && file->contains(cert)) dropFromFile(*file, cert);
    if (key && !key->empty()) (void)add(cert, *key);
}

}  // namespace corvane::TVKeys
