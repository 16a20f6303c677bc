#pragma once
// The program's persisted state: paired phones, approved command buttons, the Mac's
// nickname and the saved TVs in "store.json" in the data folder, and the Mac's two secrets
// (the static identity key and the discovery key) in the keychain.
//
// Reading the file is forgiving about missing keys but never silently drops a file it
// cannot read: such a file is moved aside and reported once through `loadProblem`.
// Changes happen on the server queue; reads may come from any thread. One lock keeps
// every read apart from every change, so a reader never sees a change half made. A change never
// waits for the disk: the file is written on the store's own queue, which takes every change
// made while it was busy into its next write.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"
#include "CorvaneCore/requests/Characters.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Security/Keychain.h"

namespace corvane {

using platform::Date;

struct PairedPhone {
    std::string pid;  // device ID of the public key
    Bytes publicKey;  // static X25519 public key, 32 bytes
    std::string name;
    std::optional<std::string> nickname;
    Date pairedAt;
    std::optional<Date> lastSeen;

    // The nickname when present and not empty, else the name the phone reports, as the menus,
    // dialogs and the log show it: nothing in it can reorder or hide its surroundings.
    std::string displayName() const { return Characters::shown(nickname && !nickname->empty() ? *nickname : name); }
    bool operator==(const PairedPhone&) const = default;
};

struct ApprovedCommand {
    std::string cmd;   // "c_" + 8 Base32 characters
    std::string name;
    std::string kind;  // "shell", "script", "link" or "shortcut"
    std::string text;
    bool operator==(const ApprovedCommand&) const = default;
};

struct SavedTV {
    std::string cert;  // lowercase hex SHA-256 of the TV's certificate
    std::string brand;
    std::string name;
    std::string address;
    std::vector<std::string> macs;
    Date added;
    bool operator==(const SavedTV&) const = default;
};

struct StoreFile {
    std::vector<PairedPhone> phones;
    std::vector<ApprovedCommand> commands;
    // Only a discovery key left in the file by an earlier version, waiting to move into
    // the keychain; kept (and written back) only while the keychain refuses it.
    std::optional<Bytes> discoveryKey;
    std::optional<std::string> nickname;
    std::vector<SavedTV> tvs;
    bool operator==(const StoreFile&) const = default;
};

// Why a store file could not be decoded; `what()` is a short description for people.
struct StoreDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compact JSON; byte strings as padded Base64, dates as seconds since 2001, absent
// optionals omitted.
std::string encodeStoreFile(const StoreFile& file);
// Lenient at the top level only: missing or null lists are empty and unknown keys are
// ignored, but every element present must decode completely. Throws StoreDecodeError.
StoreFile decodeStoreFile(const std::string& text);

struct Identity {
    Bytes privateKey;  // 32 bytes, X25519
    std::string storageNote;
};

class Store {
public:
    static constexpr const char* fileName = "store.json";
    static constexpr const char* identityAccount = "static-key";
    static constexpr const char* discoveryAccount = "discovery-key";
    // Followed by where the keychain keeps its items, in parentheses.
    static constexpr const char* keychainNote = "data protection keychain";
    static constexpr const char* runOnlyNote = "memory for this run only (the keychain refused it)";

    // Loads everything; never fails: problems end in `loadProblem()`. `log` hears of a
    // failed save, once until a save succeeds again.
    Store(std::string dataDir, std::string keychainService, LogFunction log = {},
          platform::Keychain& keychain = platform::Keychain::shared(), const Clock& clock = Clock::system());
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& dir() const { return dir_; }
    std::string filePath() const { return dir_ + "/" + fileName; }
    const Bytes& identity() const { return identity_; }
    Bytes identityPublicKey() const;
    const Bytes& discoveryKey() const { return discoveryKey_; }
    const std::string& keyStorageNote() const { return keyStorageNote_; }
    const std::optional<std::string>& loadProblem() const { return loadProblem_; }
    bool canSave() const { return canSave_; }

    // Reads, from any thread: copies taken under the lock.
    StoreFile data() const;
    std::vector<PairedPhone> phones() const;
    std::vector<ApprovedCommand> commands() const;
    std::vector<SavedTV> tvs() const;
    std::optional<std::string> nickname() const;
    std::optional<ApprovedCommand> command(const std::string& key) const;
    std::optional<PairedPhone> phone(const Bytes& publicKey) const;

    // Changes, on the server queue. Each one is saved soon after, on the store's queue.
    void save();
    // Any other change of `data` (TVs, the Mac's nickname), made under the lock, then saved.
    void change(const std::function<void(StoreFile&)>& edit);
    void addPhone(PairedPhone phone);
    void touch(const std::string& pid);
    void removePhone(const std::string& pid);
    void setPhoneName(const std::string& pid, const std::string& name);
    void setPhoneNickname(const std::string& pid, const std::optional<std::string>& nickname);
    ApprovedCommand addCommand(const std::string& name, const std::string& kind, const std::string& text);
    void removeTV(const std::string& cert);

    // How many changes there have been, and how many of them are on disk: a change counts as
    // written once a write that began after it has ended (a failed write is logged once).
    std::uint64_t changesMade() const { return changesMade_.load(); }
    std::uint64_t changesWritten() const { return changesWritten_.load(); }
    // Runs `done` on the store's queue once every change made before this call is written. It
    // must not wait for any other queue.
    void whenWritten(std::function<void()> done);
    // Waits until every change made so far is written; for shutting down and for tests, never
    // from the server queue.
    void flush();

    // The identity key from the keychain; one left in "identity.key" in `fallbackDir` by
    // an earlier version is moved there, else a new one is made. Never written to a file.
    static Identity loadOrCreateIdentity(const std::string& service, const std::string& fallbackDir,
                                         platform::Keychain& keychain = platform::Keychain::shared());

private:
    void load();
    Bytes loadDiscoveryKey(std::optional<Bytes> oldKey);
    // Counts a change made to `data_` and has it written.
    void changed();
    // On the store's queue: writes `data_` as it is now.
    void write();

    std::string dir_;
    std::string service_;
    LogFunction log_;
    platform::Keychain& keychain_;
    const Clock& clock_;

    // Guards `data_` only, so readers and changes wait for each other, never for the disk.
    mutable std::mutex dataMutex_;
    StoreFile data_;
    std::atomic<std::uint64_t> changesMade_{0};
    std::atomic<std::uint64_t> changesWritten_{0};
    std::atomic<bool> writeQueued_{false};

    Bytes identity_;
    Bytes discoveryKey_;
    std::string keyStorageNote_;
    std::optional<std::string> loadProblem_;
    bool canSave_ = true;
    bool saveFailureLogged_ = false;  // on the store's queue
    // Last, so it goes first and its writes end before anything they use.
    std::unique_ptr<DispatchQueue> writer_;
};

}  // namespace corvane
