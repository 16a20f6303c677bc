/*
 * Stores one secret per account in the Keychain, with an older JSON file as a second source. get()
 * asks the Keychain first and moves a secret found only in the file over to it, so reading can
 * change both stores. set() clears the account from both before adding the new secret. The file
 * shrinks as accounts leave it and is deleted with the last one.
 */
#include "CorvaneConsoleMac/streaming/StreamPasswords.h"

#include <sodium.h>

#include <cstdio>

#include "CorvaneCore/link/Messages.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

// The legacy file as a table of texts; nothing when it is missing, unreadable or not such a table.
std::optional<Message> readLegacy(const std::string& path) {
    std::error_code error;
    std::string text = platform::readFile(path, error);
    if (error) return std::nullopt;
    Message parsed = Messages::parseOutside(text);
    sodium_memzero(text.data(), text.size());
    if (!parsed.is_object()) return std::nullopt;
    // One value that isn't a text rejects the whole table: {"a":"x","b":1} gives nothing, not even
    // a.
    for (const auto& [key, value] : parsed.items())
        if (!value.is_string()) return std::nullopt;
    return parsed;
}

}  // namespace

StreamPasswords::StreamPasswords(std::string folder, platform::Keychain& keychain)
    : folder_(std::move(folder)), keychain_(keychain) {}

std::optional<std::string> StreamPasswords::get(const std::string& account) {
    auto read = keychain_.read(service, account);
    // Every other status, not just a missing item, leads on to the file.
    if (read.status == platform::KeychainStatus::success) {
        std::string secret(read.data.begin(), read.data.end());
        sodium_memzero(read.data.data(), read.data.size());
        // Not valid UTF-8: no usable secret.
        Message probe = secret;
        // Serialising throws on invalid UTF-8, such as a lone 0xFF byte. The file is not consulted
        // in that case.
        try {
            (void)probe.dump();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return secret;
    }
    const std::string path = folder_ + "/" + legacyFileName;
    auto legacy = readLegacy(path);
    if (!legacy || !legacy->contains(account)) return std::nullopt;
    std::string secret = (*legacy)[account].get<std::string>();
    // The file's entry goes only after the Keychain has taken the secret; otherwise it stays, and
    // the next get() tries again. The caller receives the secret either way.
    if (addToKeychain(account, secret)) forgetInFile(account);
    return secret;
}

void StreamPasswords::set(const std::string& account, const std::optional<std::string>& secret) {
    keychain_.remove(service, account);
    // Left in the file, a removed secret would come back with the next get().
    forgetInFile(account);
    // No secret and an empty one both mean removal.
    if (secret && !secret->empty()) addToKeychain(account, *secret);
}

bool StreamPasswords::addToKeychain(const std::string& account, const std::string& secret) {
    Bytes data(secret.begin(), secret.end());
    auto status = keychain_.add(service, account, data, platform::KeychainAttributes{});
    // An existing item is overwritten, and the update's status then decides the result.
    if (status == platform::KeychainStatus::duplicateItem) status = keychain_.update(service, account, data);
    sodium_memzero(data.data(), data.size());
    return status == platform::KeychainStatus::success;
}

void StreamPasswords::forgetInFile(const std::string& account) {
    const std::string path = folder_ + "/" + legacyFileName;
    auto legacy = readLegacy(path);
    // A file that can't be read as a table is left untouched.
    if (!legacy || !legacy->contains(account)) return;
    legacy->erase(account);
    // From {"a":"x"}, forgetting a leaves nothing, so the file itself is removed.
    if (legacy->empty()) {
        std::remove(path.c_str());
        return;
    }
    std::string text = legacy->dump();
    // Readable by the user alone from the moment it is written.
    (void)platform::writeFileAtomically(path, text, 0600);
    sodium_memzero(text.data(), text.size());
}

}  // namespace corvane
