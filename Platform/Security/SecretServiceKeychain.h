#pragma once
// The user's keychain on a Linux desktop: the Secret Service (GNOME Keyring, KWallet) on the
// session bus, reached through libsecret. Items are generic passwords of our own schema, found
// by service and account, kept in the default collection, which the desktop unlocks with the
// user's login and which never leaves this machine; the data are raw bytes.
#include <memory>
#include <mutex>

#include "Platform/Security/Keychain.h"

namespace corvane::platform {

class SecretServiceKeychain final : public Keychain {
public:
    // The Secret Service of this session, or nothing when none answers (no session bus, or no
    // service on it).
    static std::unique_ptr<SecretServiceKeychain> connect();

    KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data,
                       const KeychainAttributes& attributes) override;
    KeychainRead read(const std::string& service, const std::string& account) override;
    KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
    KeychainStatus remove(const std::string& service, const std::string& account) override;
    std::string location() const override { return "Secret Service"; }

private:
    SecretServiceKeychain() = default;
    KeychainStatus store(const std::string& service, const std::string& account, const Bytes& data);

    // One change at a time, so that add's look-up and store are not split by another add.
    std::mutex mutex_;
};

}  // namespace corvane::platform
