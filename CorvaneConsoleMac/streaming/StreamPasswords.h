#pragma once
// The two secrets the streaming apps may ask for: OBS's WebSocket server password (account
// "obs") and Streamlabs' Remote Control token (account "streamlabs"). They live in the keychain
// only, under the service "Corvane Remote streaming apps", as items that stay on this device.
// A "streaming-passwords.json" that an older version left in the data folder is only read, to
// move its secrets into the keychain: each is added there first and removed from the file only
// once the keychain holds it. Nothing here logs.
#include <optional>
#include <string>

#include "Platform/Security/Keychain.h"

namespace corvane {

class StreamPasswords {
public:
    static constexpr const char* service = "Corvane Remote streaming apps";
    static constexpr const char* legacyFileName = "streaming-passwords.json";

    // `folder` is the data folder, where the legacy file may be.
    StreamPasswords(std::string folder, platform::Keychain& keychain);

    std::optional<std::string> get(const std::string& account);
    // Nothing or an empty text removes the secret.
    void set(const std::string& account, const std::optional<std::string>& secret);

    const std::string& folder() const { return folder_; }

private:
    bool addToKeychain(const std::string& account, const std::string& secret);
    // Removes the account from the legacy file (the file goes when it is left empty).
    void forgetInFile(const std::string& account);

    std::string folder_;
    platform::Keychain& keychain_;
};

}  // namespace corvane
