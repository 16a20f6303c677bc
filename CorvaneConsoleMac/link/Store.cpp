/*
 * Keeps the paired phones, approved commands, TVs and nickname in memory and mirrors them to a
 * JSON file, while two secret keys live in the keychain. Construction loads the file, then the
 * keys, writes the file once, and only then starts the writer queue. After that a change edits the
 * data under the mutex, raises a counter and queues one write, which encodes the data under the
 * same mutex and touches the disk after releasing it. The decoders report failures by throwing
 * with the path of the bad element, and loading turns that into a message and a renamed file.
 */
#include "CorvaneConsoleMac/link/Store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Messages.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

using nlohmann::json;

namespace {

// Length in bytes of both secrets. A key of another length, from the keychain or a file, is not
// used.
constexpr std::size_t keySize = 32;
constexpr const char* legacyIdentityFile = "identity.key";

Bytes randomBytes(std::size_t n) {
    // Repeated calls are fine: libsodium returns 1 when it is already initialised, and only a
    // negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    Bytes out(n);
    randombytes_buf(out.data(), out.size());
    return out;
}

// ---- encoding ----

json encodePhone(const PairedPhone& p) {
    json j = {{"pid", p.pid}, {"publicKey", base64Encode(p.publicKey)}, {"name", p.name},
              {"pairedAt", p.pairedAt.sinceReferenceDate}};
    // Absent optionals are left out rather than written as null; the decoder accepts either form.
    if (p.nickname) j["nickname"] = *p.nickname;
    if (p.lastSeen) j["lastSeen"] = p.lastSeen->sinceReferenceDate;
    return j;
}

json encodeTV(const SavedTV& tv) {
    return {{"cert", tv.cert},       {"brand", tv.brand}, {"name", tv.name},
            {"address", tv.address}, {"macs", tv.macs},   {"added", tv.added.sinceReferenceDate}};
}

// ---- decoding ----

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    // An empty path leaves only the description, without a leading space.
    throw StoreDecodeError(where.empty() ? what : where + " " + what);
}

// An explicit null counts as missing, so callers get a real value or an exception. The reference
// points into the given object and lives only as long as it does.
const json& field(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) fail(where + "." + key, "is missing");
    return *it;
}

std::string text(const json& object, const char* key, const std::string& where) {
    const json& v = field(object, key, where);
    if (!v.is_string()) fail(where + "." + key, "is not text");
    return v.get<std::string>();
}

// Absent and null both give no value, but a value of the wrong type still throws instead of being
// dropped.
std::optional<std::string> optionalText(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(where + "." + key, "is not text");
    return it->get<std::string>();
}

Date date(const json& v, const std::string& where) {
    if (!v.is_number()) fail(where, "is not a number");
    return Date{v.get<double>()};
}

Bytes base64Field(const json& v, const std::string& where) {
    if (!v.is_string()) fail(where, "is not text");
    auto bytes = base64Decode(v.get<std::string>());
    if (!bytes) fail(where, "is not valid Base64");
    return *bytes;
}

// A null result tells the caller to leave its list empty; a value that is not a list throws. The
// pointer refers into the document, which must outlive it.
const json* list(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return nullptr;
    if (!it->is_array()) fail(key, "is not a list");
    return &*it;
}

// For key "phones" and index 2 this gives "phones[2]", so a phone without a pid is reported as
// "phones[2].pid is missing".
std::string itemPath(const char* key, std::size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; }

PairedPhone decodePhone(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where, "is not an object");
    PairedPhone p;
    p.pid = text(j, "pid", where);
    p.publicKey = base64Field(field(j, "publicKey", where), where + ".publicKey");
    p.name = text(j, "name", where);
    p.nickname = optionalText(j, "nickname", where);
    p.pairedAt = date(field(j, "pairedAt", where), where + ".pairedAt");
    // The only date that may be absent; when present it must still be a number.
    if (auto it = j.find("lastSeen"); it != j.end() && !it->is_null()) p.lastSeen = date(*it, where + ".lastSeen");
    return p;
}

ApprovedCommand decodeCommand(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where, "is not an object");
    return {text(j, "cmd", where), text(j, "name", where), text(j, "kind", where), text(j, "text", where)};
}

SavedTV decodeTV(const json& j, const std::string& where) {
    if (!j.is_object()) fail(where, "is not an object");
    SavedTV tv;
    tv.cert = text(j, "cert", where);
    tv.brand = text(j, "brand", where);
    tv.name = text(j, "name", where);
    tv.address = text(j, "address", where);
    const json& macs = field(j, "macs", where);
    if (!macs.is_array()) fail(where + ".macs", "is not a list");
    // One bad entry fails the whole TV, and with it the whole file, rather than being skipped.
    for (const auto& m : macs) {
        if (!m.is_string()) fail(where + ".macs", "holds something that is not text");
        tv.macs.push_back(m.get<std::string>());
    }
    tv.added = date(field(j, "added", where), where + ".added");
    return tv;
}

// Local time in a form that suits a file name: 5 March 2024, 14:07:09 becomes "2024-03-05-140709".
// That is 17 characters, well within the buffer.
std::string stampForName(WallTime at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char out[32];
    std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%d-%H%M%S", &local);
    return std::string(out, n);
}

}  // namespace

std::string encodeStoreFile(const StoreFile& file) {
    json phones = json::array(), commands = json::array(), tvs = json::array();
    for (const auto& p : file.phones) phones.push_back(encodePhone(p));
    for (const auto& c : file.commands)
        commands.push_back({{"cmd", c.cmd}, {"name", c.name}, {"kind", c.kind}, {"text", c.text}});
    for (const auto& tv : file.tvs) tvs.push_back(encodeTV(tv));
    json doc = {{"phones", std::move(phones)}, {"commands", std::move(commands)}, {"tvs", std::move(tvs)}};
    if (file.discoveryKey) doc["discoveryKey"] = base64Encode(*file.discoveryKey);
    if (file.nickname) doc["nickname"] = *file.nickname;
    // A name with broken UTF-8 must not stop every later save, so it is mended instead.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

StoreFile decodeStoreFile(const std::string& text) {
    json doc;
    try {
        doc = Messages::parseOutsideOrThrow(text);
    } catch (const Messages::Error&) {
        throw StoreDecodeError("lists and objects nested more than " + std::to_string(Messages::maxNesting) + " deep");
    } catch (const json::parse_error& e) {
        // parse_error derives from json::exception, so it has to be caught before the general
        // handler below, or the byte position would be lost.
        throw StoreDecodeError("not valid JSON at byte " + std::to_string(e.byte));
    } catch (const json::exception&) {
        // The reader's other refusal: a number beyond what a double holds (say 3e366).
        throw StoreDecodeError("a number in it is out of range");
    }
    if (!doc.is_object()) throw StoreDecodeError("not a JSON object");
    StoreFile file;
    if (auto* l = list(doc, "phones"))
        for (std::size_t i = 0; i < l->size(); ++i) file.phones.push_back(decodePhone((*l)[i], itemPath("phones", i)));
    if (auto* l = list(doc, "commands"))
        for (std::size_t i = 0; i < l->size(); ++i)
            file.commands.push_back(decodeCommand((*l)[i], itemPath("commands", i)));
    if (auto* l = list(doc, "tvs"))
        for (std::size_t i = 0; i < l->size(); ++i) file.tvs.push_back(decodeTV((*l)[i], itemPath("tvs", i)));
    // A key of the wrong length is ignored and the rest of the file still loads; loadDiscoveryKey
    // then falls back to a new key. A value that is not valid Base64 still throws.
    if (auto it = doc.find("discoveryKey"); it != doc.end() && !it->is_null()) {
        Bytes key = base64Field(*it, "discoveryKey");
        if (key.size() == keySize) file.discoveryKey = std::move(key);
    }
    file.nickname = optionalText(doc, "nickname", "");
    return file;
}

// ---- Store ----

Store::Store(std::string dataDir, std::string keychainService, LogFunction log, platform::Keychain& keychain,
             const Clock& clock)
    : dir_(std::move(dataDir)), service_(std::move(keychainService)), log_(std::move(log)), keychain_(keychain),
      clock_(clock) {
    // Only the owner may enter the folder.
    platform::createDirectories(dir_, 0700);
    // A write cut short by a kill leaves its hidden temporary file; nothing else makes one.
    platform::removeLeftoverAtomicWrites(dir_ + "/" + fileName);
    // Has to come before loadDiscoveryKey, which may need the old key found in the file.
    load();
    Identity id = loadOrCreateIdentity(service_, dir_, keychain_);
    identity_ = std::move(id.privateKey);
    keyStorageNote_ = std::move(id.storageNote);
    discoveryKey_ = loadDiscoveryKey(data_.discoveryKey);
    write();  // before anything can change it, so the file is whole from the start
    // Created last: the loading and first write above run on the constructing thread, with no
    // queue that could touch the data at the same time.
    writer_ = std::make_unique<DispatchQueue>("corvaneconsole.store");
}

// Waits for queued writes, then destroys the queue, and wipes the two keys from memory only after
// that.
Store::~Store() {
    flush();
    writer_.reset();
    sodium_memzero(identity_.data(), identity_.size());
    sodium_memzero(discoveryKey_.data(), discoveryKey_.size());
}

void Store::load() {
    const std::string path = filePath();
    std::error_code readError;
    std::string text = platform::readFile(path, readError);
    // No file is the normal first start: the data stays empty and no problem is reported.
    if (readError == std::errc::no_such_file_or_directory) return;

    std::string problem;
    if (readError) {
        problem = readError.message();
    } else {
        try {
            // The assignment happens only after the whole text has decoded, so a failure halfway
            // leaves the data empty, not partly filled.
            data_ = decodeStoreFile(text);
            return;
        } catch (const StoreDecodeError& e) {
            problem = e.what();
        } catch (const std::exception& e) {
            // Whatever else fails to read it, the file is moved aside all the same: the program
            // must start, and the file must not be saved over.
            problem = e.what();
        }
    }

    // The stamp has a resolution of one second. If that name is already taken, the rename fails
    // instead of replacing the file, and the branch for an unmoved file below applies.
    std::string badName = std::string(fileName) + ".bad-" + stampForName(clock_.wallNow());
    // Never over an older unreadable copy: that one holds data too.
    bool moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dir_ + "/" + badName).c_str(), RENAME_NOREPLACE) == 0;
    const std::string head = "The saved list of devices and approved commands couldn't be read (" + problem + "). ";
    if (moved) {
        loadProblem_ = head + "It was kept as " + badName + " in " + dir_ +
                       ", and the app started with an empty list, so devices need pairing again.";
    } else {
        loadProblem_ = head + "It was left as it is, and nothing will be saved over it until the app is opened again.";
        // Makes write() skip the disk for the rest of this run, including the write at the end of
        // the constructor. Changes then live in memory only.
        canSave_ = false;
    }
}

// Tries the keychain, then the old key file, then random bytes. The key is returned even if it
// cannot be stored, and the note says which of the two happened.
Identity Store::loadOrCreateIdentity(const std::string& service, const std::string& fallbackDir,
                                     platform::Keychain& keychain) {
    using platform::KeychainStatus;
    // The start-up line tells the user which keychain holds the key on this machine.
    const std::string inKeychain = std::string(keychainNote) + " (" + keychain.location() + ")";
    auto found = keychain.read(service, identityAccount);
    // A successful read with the wrong length falls through and is treated below as an item to
    // replace.
    if (found.status == KeychainStatus::success && found.data.size() == keySize)
        return {std::move(found.data), inKeychain};

    // A key an earlier version kept in a file keeps phones that paired with it working.
    const std::string legacy = fallbackDir + "/" + legacyIdentityFile;
    std::error_code legacyError;
    std::string legacyBytes = platform::readFile(legacy, legacyError);
    bool legacyExists = legacyError != std::errc::no_such_file_or_directory;
    // The file is used only if it was read without error and holds exactly 32 bytes; otherwise a
    // fresh key is made.
    Bytes key = !legacyError && legacyBytes.size() == keySize ? bytesOf(legacyBytes) : randomBytes(keySize);
    // Wipes this buffer, which may hold the secret; the key lives on in its own copy.
    sodium_memzero(legacyBytes.data(), legacyBytes.size());

    // An item with unusable data is replaced; one that could not be looked up is only ever
    // added to, which fails when it exists, so it is never touched.
    KeychainStatus stored = found.status == KeychainStatus::success
                                ? keychain.update(service, identityAccount, key)
                                : keychain.add(service, identityAccount, key, platform::KeychainAttributes{});
    // Returns before the old file is removed, so a refused store leaves that file for a later
    // launch to try again.
    if (stored != KeychainStatus::success) return {std::move(key), runOnlyNote};
    if (legacyExists) ::unlink(legacy.c_str());
    return {std::move(key), inKeychain};
}

// Follows the same order as the identity key, except that the old key comes from the store file.
// It changes the data without the lock, which works because only the constructor calls it, before
// the writer queue exists.
Bytes Store::loadDiscoveryKey(std::optional<Bytes> oldKey) {
    using platform::KeychainStatus;
    auto found = keychain_.read(service_, discoveryAccount);
    if (found.status == KeychainStatus::success && found.data.size() == keySize) {
        // The keychain's key wins over one still in the file. Clearing the field means the
        // constructor's write drops it from disk.
        data_.discoveryKey.reset();
        return std::move(found.data);
    }
    Bytes key = oldKey ? *oldKey : randomBytes(keySize);
    KeychainStatus stored = found.status == KeychainStatus::success
                                ? keychain_.update(service_, discoveryAccount, key)
                                : keychain_.add(service_, discoveryAccount, key, platform::KeychainAttributes{});
    // While the keychain refuses, an old key stays in the file so a later launch can move it.
    if (stored == KeychainStatus::success) data_.discoveryKey.reset();
    return key;
}

// Derived from the private key at each call, so there is no second stored value that could
// disagree with it.
Bytes Store::identityPublicKey() const {
    Bytes pub(crypto_scalarmult_BYTES);
    crypto_scalarmult_base(pub.data(), identity_.data());
    return pub;
}

// ---- reads ----

StoreFile Store::data() const {
    // The copy is made while the lock is held, so the caller may keep and walk through it while
    // changes go on.
    std::lock_guard lock(dataMutex_);
    return data_;
}

std::vector<PairedPhone> Store::phones() const {
    std::lock_guard lock(dataMutex_);
    return data_.phones;
}

std::vector<ApprovedCommand> Store::commands() const {
    std::lock_guard lock(dataMutex_);
    return data_.commands;
}

std::vector<SavedTV> Store::tvs() const {
    std::lock_guard lock(dataMutex_);
    return data_.tvs;
}

std::optional<std::string> Store::nickname() const {
    std::lock_guard lock(dataMutex_);
    return data_.nickname;
}

// Returns a copy, which stays valid if the command is removed afterwards; an unknown key gives no
// value.
std::optional<ApprovedCommand> Store::command(const std::string& key) const {
    std::lock_guard lock(dataMutex_);
    for (const auto& c : data_.commands)
        if (c.cmd == key) return c;
    return std::nullopt;
}

std::optional<PairedPhone> Store::phone(const Bytes& publicKey) const {
    std::lock_guard lock(dataMutex_);
    for (const auto& p : data_.phones)
        if (p.publicKey == publicKey) return p;
    return std::nullopt;
}

// ---- changes ----

void Store::save() { changed(); }

// Call this after the edit, with the data lock released. The count goes up before the flag is
// tested. If three changes arrive while a write is busy, the first queues another write, the other
// two find the flag set and return, and that one write saves all three.
void Store::changed() {
    ++changesMade_;
    // One write waiting is enough: it takes every change made until it begins.
    if (writeQueued_.exchange(true)) return;
    writer_->async([this] { write(); });
}

// The order works because a change either queued its own write or found one still waiting, and
// both are ahead of this block.
void Store::whenWritten(std::function<void()> done) {
    // Behind the write of every change made so far, on the same serial queue.
    writer_->async(std::move(done));
}

// An empty synchronous block returns once everything queued earlier has run. Calling this from the
// store's own queue, for example inside a whenWritten block, would deadlock.
void Store::flush() {
    if (writer_) writer_->sync([] {});
}

void Store::write() {
    // Cleared before the data is read. Were it cleared afterwards, a change made just after the
    // encoding would find the flag set, queue nothing, and stay unsaved until some later change.
    writeQueued_ = false;
    // Read before the data, so the count can lag but not run ahead. If it reads 7 and change 8
    // lands before the encoding, change 8 is in the file but is counted only by its own write.
    const std::uint64_t upTo = changesMade_.load();
    if (canSave_) {
        std::string bytes;
        {
            // The lock covers the encoding only and is released before the slow disk write.
            std::lock_guard lock(dataMutex_);
            bytes = encodeStoreFile(data_);
        }
        if (auto ec = platform::writeFileAtomically(filePath(), bytes, 0600)) {
            // Logs the first failure of a run; the next success rearms the message.
            if (!saveFailureLogged_ && log_) log_("couldn't save the list of devices: " + ec.message());
            saveFailureLogged_ = true;
        } else {
            saveFailureLogged_ = false;
        }
    }
    // Advances after a failed write too, and when saving is off, so the count means writes
    // attempted and ended. The maximum keeps it from going backwards.
    changesWritten_ = std::max(changesWritten_.load(), upTo);
}

// The edit runs with the mutex held, and that mutex is not recursive: calling phones(), data() or
// another locking method from inside it would deadlock. If the edit throws, nothing is counted or
// queued.
void Store::change(const std::function<void(StoreFile&)>& edit) {
    {
        std::lock_guard dataLock(dataMutex_);
        edit(data_);
    }
    changed();
}

void Store::addPhone(PairedPhone phone) {
    change([&](StoreFile& d) {
        // Matches on the public key, so pairing the same phone again replaces its entry, nickname
        // included, and moves it to the end. The erase must come first, because the next line
        // moves the phone away.
        std::erase_if(d.phones, [&](const PairedPhone& p) { return p.publicKey == phone.publicKey; });
        d.phones.push_back(std::move(phone));
    });
}

void Store::touch(const std::string& pid) {
    {
        std::lock_guard dataLock(dataMutex_);
        auto it = std::find_if(data_.phones.begin(), data_.phones.end(), [&](auto& p) { return p.pid == pid; });
        // An unknown pid leaves without a write, as in the two setters below.
        if (it == data_.phones.end()) return;
        it->lastSeen = Date::fromWallTime(clock_.wallNow());
    }
    changed();
}

void Store::removePhone(const std::string& pid) {
    // Queues a write even if no phone matched.
    change([&](StoreFile& d) { std::erase_if(d.phones, [&](const PairedPhone& p) { return p.pid == pid; }); });
}

void Store::setPhoneName(const std::string& pid, const std::string& name) {
    {
        std::lock_guard dataLock(dataMutex_);
        auto it = std::find_if(data_.phones.begin(), data_.phones.end(), [&](auto& p) { return p.pid == pid; });
        // An unchanged name causes no write either.
        if (it == data_.phones.end() || it->name == name) return;
        it->name = name;
    }
    changed();
}

void Store::setPhoneNickname(const std::string& pid, const std::optional<std::string>& nickname) {
    {
        std::lock_guard dataLock(dataMutex_);
        auto it = std::find_if(data_.phones.begin(), data_.phones.end(), [&](auto& p) { return p.pid == pid; });
        if (it == data_.phones.end()) return;
        // An empty optional clears the nickname, and displayName() then falls back to the reported
        // name.
        it->nickname = nickname;
    }
    changed();
}

ApprovedCommand Store::addCommand(const std::string& name, const std::string& kind, const std::string& text) {
    // Five random bytes are 40 bits, which Base32 turns into exactly 8 characters of 5 bits each,
    // so the identifier is 10 characters long with its prefix.
    ApprovedCommand command{"c_" + Base32::encode(randomBytes(5)), name, kind, text};
    // The lambda copies the command, so the caller still gets the complete one back, with the new
    // identifier.
    change([&](StoreFile& d) { d.commands.push_back(command); });
    return command;
}

void Store::removeTV(const std::string& cert) {
    // The certificate hash identifies the TV, so entries sharing a name or address are left alone.
    change([&](StoreFile& d) { std::erase_if(d.tvs, [&](const SavedTV& tv) { return tv.cert == cert; }); });
}

}  // namespace corvane
