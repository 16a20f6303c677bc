/*
 * Keeps secrets by service and account, in a JSON file or in the Secret Service, behind one
 * process-wide keychain. The file version holds no items in memory: each operation loads the whole
 * file under the mutex, and each change writes it back whole. At startup useThisMachine() chooses
 * between the two and moves the file's items over. It should run before shared() is first used,
 * since a reference taken earlier goes on naming the earlier keychain.
 */
#include "Platform/Security/Keychain.h"


#include <memory>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Security/SecretServiceKeychain.h"

namespace corvane::platform {

const char* describe(KeychainStatus status) {
    switch (status) {
        case KeychainStatus::success: return "success";
        case KeychainStatus::itemNotFound: return "item not found";
        case KeychainStatus::duplicateItem: return "duplicate item";
        case KeychainStatus::interactionNotAllowed: return "interaction not allowed";
        case KeychainStatus::failed: return "keychain error";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "keychain error";
}

namespace {

// These names are stored in the file. Changing one makes load() reject every file that has the old
// name.
const char* accessibleName(KeychainAccessible a) {
    switch (a) {
        case KeychainAccessible::afterFirstUnlockThisDeviceOnly: return "afterFirstUnlockThisDeviceOnly";
        case KeychainAccessible::afterFirstUnlock: return "afterFirstUnlock";
        case KeychainAccessible::whenUnlockedThisDeviceOnly: return "whenUnlockedThisDeviceOnly";
        case KeychainAccessible::whenUnlocked: return "whenUnlocked";
    }
    return "afterFirstUnlockThisDeviceOnly";
}

std::optional<KeychainAccessible> accessibleFromName(const std::string& name) {
    // Searches with accessibleName() itself, so the two directions cannot disagree. A new
    // enumerator must be added to this list as well, or files that use it will not load.
    for (auto a : {KeychainAccessible::afterFirstUnlockThisDeviceOnly, KeychainAccessible::afterFirstUnlock,
                   KeychainAccessible::whenUnlockedThisDeviceOnly, KeychainAccessible::whenUnlocked})
        if (name == accessibleName(a)) return a;
    return std::nullopt;
}

}  // namespace

namespace {

std::mutex sharedMutex;
Keychain* sharedKeychain = nullptr;  // made once, kept for the life of the process

}  // namespace

Keychain& Keychain::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedKeychain) sharedKeychain = new FileKeychain(FileKeychain::defaultFolder());
    return *sharedKeychain;
}

void Keychain::useThisMachine() {
    auto file = std::make_unique<FileKeychain>(FileKeychain::defaultFolder());
    // A write of the file cut short by a kill leaves a hidden copy of the items beside it: the
    // keys must not stay in a plain file that nothing reads, nor keep the folder from going.
    removeLeftoverAtomicWrites(file->itemsPath());
    // A null result means there is no Secret Service to use, and the file keychain is chosen
    // below.
    std::unique_ptr<Keychain> chosen = SecretServiceKeychain::connect();
    // Items kept in the file while no Secret Service ran (the identity key among them) move
    // over, so the Mac keeps its identity and phones stay paired. Until every one of them has
    // moved, the file stays the keychain: a run on a new key would unpair every phone.
    if (!chosen || file->moveItemsTo(*chosen) > 0) chosen = std::move(file);
    // Held only while the pointer is replaced, not during the connection and the move above.
    std::lock_guard lock(sharedMutex);
    sharedKeychain = chosen.release();
}

FileKeychain::FileKeychain(std::string folder) : folder_(std::move(folder)) {}

std::string FileKeychain::defaultFolder() { return homeDirectory() + "/.corvane-keychain"; }

// Tells an absent file, which is an empty keychain, from one that cannot be read or understood,
// which gives nothing. Callers that change items must stop on the latter: storing an empty set
// over it would destroy what it holds.
std::optional<FileKeychain::Items> FileKeychain::load() const {
    Items items;
    std::error_code error;
    std::string text = readFile(itemsPath(), error);
    if (error == std::errc::no_such_file_or_directory) return items;
    if (error) return std::nullopt;
    auto doc = Messages::parseOutside(text);
    // The text carries the secrets in base64, which is no protection, so this buffer is wiped as
    // soon as it is parsed.
    sodium_memzero(text.data(), text.size());
    if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) return std::nullopt;
    for (const auto& entry : doc["items"]) {
        if (!entry.is_object()) return std::nullopt;
        // A missing field becomes null here and then fails the type checks below, so absent and
        // mistyped fields are treated alike.
        auto service = entry.value("service", nlohmann::json());
        auto account = entry.value("account", nlohmann::json());
        auto data = entry.value("data", nlohmann::json());
        auto accessible = entry.value("accessible", nlohmann::json());
        auto sync = entry.value("synchronizable", nlohmann::json());
        auto protection = entry.value("dataProtection", nlohmann::json());
        if (!service.is_string() || !account.is_string() || !data.is_string() || !accessible.is_string() ||
            !sync.is_boolean() || !protection.is_boolean())
            return std::nullopt;
        auto bytes = base64Decode(data.get<std::string>());
        auto access = accessibleFromName(accessible.get<std::string>());
        // One bad entry rejects the whole file. Were it skipped, the next store() would write the
        // file without it and lose the item for good.
        if (!bytes || !access) return std::nullopt;
        // Should two entries share a service and account, the later one wins.
        items[{service.get<std::string>(), account.get<std::string>()}] =
            Item{std::move(*bytes), KeychainAttributes{*access, sync.get<bool>(), protection.get<bool>()}};
    }
    return items;
}

// Writes the complete set, so callers must pass everything load() gave them plus their change. An
// item left out is deleted.
bool FileKeychain::store(const Items& items) const {
    if (createDirectories(folder_, 0700)) return false;
    ::chmod(folder_.c_str(), 0700);  // the folder is ours alone, whatever made it
    auto list = nlohmann::json::array();
    for (const auto& [key, item] : items) {
        list.push_back({{"service", key.first},
                        {"account", key.second},
                        {"data", base64Encode(item.data)},
                        {"accessible", accessibleName(item.attributes.accessible)},
                        {"synchronizable", item.attributes.synchronizable},
                        {"dataProtection", item.attributes.dataProtection}});
    }
    // With the replace handler, a name that is not valid UTF-8 gets replacement characters, where
    // the default handler would throw. The secrets are base64 and are unaffected.
    std::string text = nlohmann::json{{"items", std::move(list)}}.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace);
    // The write gives a true value on failure, hence the negation. The mode 0600 keeps the file to
    // its owner.
    bool ok = !writeFileAtomically(itemsPath(), text, 0600);
    sodium_memzero(text.data(), text.size());
    return ok;
}

KeychainStatus FileKeychain::add(const std::string& service, const std::string& account, const Bytes& data,
                                 const KeychainAttributes& attributes) {
    std::lock_guard lock(mutex_);
    // Refusal comes before the file is touched and applies to add, update and remove; read() still
    // works, as with a keychain that can be read but not changed.
    if (refusing_) return KeychainStatus::interactionNotAllowed;
    auto items = load();
    if (!items) return KeychainStatus::failed;
    // An existing item is never overwritten here; replacing its data is the work of update().
    if (items->count({service, account})) return KeychainStatus::duplicateItem;
    (*items)[{service, account}] = Item{data, attributes};
    return store(*items) ? KeychainStatus::success : KeychainStatus::failed;
}

KeychainRead FileKeychain::read(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    // A simulated failure reports failed, not itemNotFound, even when the item is absent, so
    // callers can be tested on telling the two apart.
    if (lookupFailures_.count({service, account})) return {KeychainStatus::failed, {}};
    auto items = load();
    if (!items) return {KeychainStatus::failed, {}};
    auto it = items->find({service, account});
    if (it == items->end()) return {KeychainStatus::itemNotFound, {}};
    return {KeychainStatus::success, it->second.data};
}

KeychainStatus FileKeychain::update(const std::string& service, const std::string& account, const Bytes& data) {
    std::lock_guard lock(mutex_);
    if (refusing_) return KeychainStatus::interactionNotAllowed;
    auto items = load();
    if (!items) return KeychainStatus::failed;
    auto it = items->find({service, account});
    if (it == items->end()) return KeychainStatus::itemNotFound;
    // Only the data changes; the attributes given to add() stay.
    it->second.data = data;
    return store(*items) ? KeychainStatus::success : KeychainStatus::failed;
}

KeychainStatus FileKeychain::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (refusing_) return KeychainStatus::interactionNotAllowed;
    auto items = load();
    if (!items) return KeychainStatus::failed;
    // erase() gives the number of items removed, 0 or 1, so an unknown item is reported without
    // rewriting the file.
    if (!items->erase({service, account})) return KeychainStatus::itemNotFound;
    return store(*items) ? KeychainStatus::success : KeychainStatus::failed;
}

// Returns how many items could not be moved. This keychain's mutex is held while the other is
// called, so `other` must not be this same object, or its add() would wait on that lock forever.
std::size_t FileKeychain::moveItemsTo(Keychain& other) {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return 0;  // unreadable: left as it is, nothing is lost
    if (items->empty()) {
        // A move cut short between the file and its folder left the folder; it goes now.
        ::rmdir(folder_.c_str());
        return 0;
    }
    for (auto it = items->begin(); it != items->end();) {
        const auto& [service, account] = it->first;
        KeychainStatus added = other.add(service, account, it->second.data, it->second.attributes);
        bool held = added == KeychainStatus::success;
        // A duplicate counts as moved only if the other keychain holds the same bytes, as after an
        // earlier move that ended before the file was updated. If the bytes differ or cannot be
        // read, the item is kept here, since neither copy is known to be the right one.
        if (added == KeychainStatus::duplicateItem) {
            auto there = other.read(service, account);
            held = there.status == KeychainStatus::success && there.data == it->second.data;
            sodium_memzero(there.data.data(), there.data.size());
        }
        // erase() returns the following element, so the loop goes on without using the iterator it
        // has just invalidated.
        it = held ? items->erase(it) : std::next(it);
    }
    if (!items->empty()) {
        store(*items);
        return items->size();
    }
    ::unlink(itemsPath().c_str());
    ::rmdir(folder_.c_str());
    return 0;
}

void FileKeychain::setRefusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

// Affects read() alone and is kept in memory: the item stays in the file, and attributes() and the
// changing methods still find it.
void FileKeychain::setLookupFailure(const std::string& service, const std::string& account, bool failing) {
    std::lock_guard lock(mutex_);
    if (failing)
        lookupFailures_.insert({service, account});
    else
        lookupFailures_.erase({service, account});
}

// Gives nothing both for an absent item and for an unreadable file, so a caller that must tell
// them apart needs read().
std::optional<KeychainAttributes> FileKeychain::attributes(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return std::nullopt;
    auto it = items->find({service, account});
    if (it == items->end()) return std::nullopt;
    return it->second.attributes;
}

}  // namespace corvane::platform
