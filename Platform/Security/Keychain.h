#pragma once
// Generic-password items of the user's keychain, found by service and account.
//
// The program calls only `Keychain`. On this machine the user's keychain is the Secret Service
// (GNOME Keyring, KWallet) where one runs on the session bus: `SecretServiceKeychain`. Where
// none runs, `FileKeychain` stands in: it keeps the items in a folder of its own that only
// the user can open, in a file only the user can read, rewritten atomically on every change.
// Neither logs, and nothing they hold leaves them except through `read`. Tests make a
// `FileKeychain` over a temporary folder and can make it refuse changes or fail to look an
// item up; until the program picks the machine's keychain, `shared()` is such a file.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "CorvaneCore/link/Types.h"

namespace corvane::platform {

enum class KeychainStatus {
    success,
    itemNotFound,
    duplicateItem,
    interactionNotAllowed,  // the keychain is locked or refuses to be asked now
    failed,                 // any other error of the keychain
};

const char* describe(KeychainStatus status);

enum class KeychainAccessible {
    afterFirstUnlockThisDeviceOnly,
    afterFirstUnlock,
    whenUnlockedThisDeviceOnly,
    whenUnlocked,
};

struct KeychainAttributes {
    KeychainAccessible accessible = KeychainAccessible::afterFirstUnlockThisDeviceOnly;
    bool synchronizable = false;   // never leaves this device when false
    bool dataProtection = true;    // the data-protection keychain, not the legacy file keychain
    bool operator==(const KeychainAttributes&) const = default;
};

struct KeychainRead {
    KeychainStatus status = KeychainStatus::itemNotFound;
    Bytes data;  // only with `success`
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // Fails with `duplicateItem` when the item exists.
    virtual KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data,
                               const KeychainAttributes& attributes) = 0;
    virtual KeychainRead read(const std::string& service, const std::string& account) = 0;
    // Replaces the data of an existing item; `itemNotFound` when there is none.
    virtual KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) = 0;
    virtual KeychainStatus remove(const std::string& service, const std::string& account) = 0;

    // Where the items are kept, in a few words for the start-up line ("Secret Service").
    virtual std::string location() const = 0;

    // The user's keychain.
    static Keychain& shared();
    // The program's start: the Secret Service when one runs and takes every item of the file,
    // else the file. Call once, before anything reads `shared()`.
    static void useThisMachine();
};

class FileKeychain final : public Keychain {
public:
    // Items live in "items.json" inside `folder`, which is created 0700 on first change.
    explicit FileKeychain(std::string folder);

    // "$HOME/.corvane-keychain"
    static std::string defaultFolder();

    KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data,
                       const KeychainAttributes& attributes) override;
    KeychainRead read(const std::string& service, const std::string& account) override;
    KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
    KeychainStatus remove(const std::string& service, const std::string& account) override;
    std::string location() const override { return "private file, no Secret Service running"; }

    // Moves every item into `other`, each removed here only once `other` holds it. An item
    // `other` already holds with other data is left in both, so no secret is lost. When
    // nothing is left, the file and its folder go. Returns how many items stay here.
    std::size_t moveItemsTo(Keychain& other);

    // Failure injection for tests.
    // While refusing, every add, update and remove fails with `interactionNotAllowed`.
    void setRefusing(bool refusing);
    // Reads of this item fail with `failed`, whether it exists or not; changes still work.
    void setLookupFailure(const std::string& service, const std::string& account, bool failing);

    // For tests: the attributes an item was added with, or nothing when it does not exist.
    std::optional<KeychainAttributes> attributes(const std::string& service, const std::string& account);

    const std::string& folder() const { return folder_; }
    std::string itemsPath() const { return folder_ + "/items.json"; }

private:
    struct Item {
        Bytes data;
        KeychainAttributes attributes;
    };
    using Key = std::pair<std::string, std::string>;
    using Items = std::map<Key, Item>;

    // Nothing when the file exists but cannot be read: then no change may write over it.
    std::optional<Items> load() const;
    bool store(const Items& items) const;

    std::string folder_;
    mutable std::mutex mutex_;
    bool refusing_ = false;
    std::set<Key> lookupFailures_;
};

}  // namespace corvane::platform
