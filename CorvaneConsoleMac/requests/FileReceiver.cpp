#include "CorvaneConsoleMac/requests/FileReceiver.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "CorvaneConsoleMac/requests/ContentDigest.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/ReceivedNames.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "Platform/AppKit/BitmapImage.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Gives `from` the name `to` unless something already has it (then EEXIST); never replaces.
int placeWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A volume that cannot rename without replacing still refuses a second link of one name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// A copy of `from` in `folder` under a hidden name, complete and on the disk; nothing on failure.
std::optional<std::string> stagedCopy(const std::string& from, const std::string& folder) {
    const std::string staging = folder + "/.corvaneconsole-" + platform::newUUIDString() + ".part";
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    int out = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        ::close(in);
        return std::nullopt;
    }
    bool ok = true;
    unsigned char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) {
        ::unlink(staging.c_str());
        return std::nullopt;
    }
    return staging;
}

// "0083;" + seconds since 1970 in hexadecimal + ";Corvane Remote;": downloaded by this program.
void markAsDownloaded(const std::string& file) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(std::time(nullptr)));
    platform::setExtendedAttribute(file, "com.apple.quarantine", std::string("0083;") + hex + ";Corvane Remote;");
}

}  // namespace

// Every temporary file of an open upload in the program, with the receiver it belongs to: what a
// connection's end and the program's quitting delete at once, from whatever thread they run on.
// A file leaves it when its upload is dropped or claimed for its last step, under the same lock,
// so a file is never deleted under a move into Downloads.
struct FileReceiver::Registry {
    std::mutex mutex;
    std::map<std::string, const FileReceiver*> files;
    std::shared_ptr<std::function<void(std::size_t)>> beforeWrite;

    static Registry& shared() {
        static Registry* const registry = new Registry;  // outlives every queue, to the process's end
        return *registry;
    }

    void add(const std::string& path, const FileReceiver* owner) {
        std::lock_guard lock(mutex);
        files[path] = owner;
    }
    // Whether the file was still registered: false once a connection's end or quitting removed it.
    bool claim(const std::string& path) {
        std::lock_guard lock(mutex);
        return files.erase(path) > 0;
    }
    void removeOf(const FileReceiver* owner) {
        std::lock_guard lock(mutex);
        for (auto it = files.begin(); it != files.end();) {
            if (owner && it->second != owner) {
                ++it;
                continue;
            }
            ::unlink(it->first.c_str());
            it = files.erase(it);
        }
    }
    std::shared_ptr<std::function<void(std::size_t)>> hook() {
        std::lock_guard lock(mutex);
        return beforeWrite;
    }
};

namespace {

constexpr std::string_view temporaryPrefix = "corvaneconsole-";

// The chunks of an upload pass through several threads, whose allocator keeps what they freed
// for later: when an upload ends, what is left over goes back to the system.
void giveMemoryBack() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// "corvaneconsole-" and an upper-case UUID: the names this program gives its temporary files.
bool isTemporaryName(std::string_view name) {
    if (!name.starts_with(temporaryPrefix)) return false;
    const std::string_view uuid = name.substr(temporaryPrefix.size());
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// A new temporary file, open for writing and locked for as long as it is open: the lock tells a
// later launch that a running copy of the program still has it. -1 when it cannot be made.
int createLocked(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return -1;
        struct stat st {};
        // A launch sweeping the folder between the open and the lock may have taken the file.
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace

struct FileReceiver::Incoming {
    std::string name;
    std::int64_t size = 0;
    std::string temp;
    int handle = -1;
    std::int64_t nextSeq = 0;
    std::int64_t received = 0;
    ContentDigest hash;
    bool toClipboard = false;
    // Chunks are decoded straight into this and written a batch at a time: one system call for
    // some fourteen chunks rather than one each.
    Bytes unwritten;
    std::size_t unwrittenBytes = 0;
    static constexpr std::size_t writeBatch = 128 * 1024;

    // Room for `more` bytes after what is not yet written.
    std::uint8_t* roomFor(std::size_t more) {
        if (unwritten.size() < unwrittenBytes + more) unwritten.resize(std::max(writeBatch, unwrittenBytes + more));
        return unwritten.data() + unwrittenBytes;
    }
    // Writes what waits; false when the disk did not take all of it.
    bool flush() {
        const bool ok = unwrittenBytes == 0 || writeAll(handle, unwritten.data(), unwrittenBytes);
        unwrittenBytes = 0;
        return ok;
    }

    void closeHandle() {
        if (handle >= 0) ::close(handle);
        handle = -1;
    }
    ~Incoming() { closeHandle(); }
};

FileReceiver::FileReceiver(bool dryRun, LogFunction log) : dryRun_(dryRun), log_(std::move(log)) {
}

FileReceiver::~FileReceiver() { dropAll(); }

void FileReceiver::drop(std::int64_t id) {
    auto it = files_.find(id);
    if (it == files_.end()) return;
    it->second->closeHandle();
    if (Registry::shared().claim(it->second->temp)) ::unlink(it->second->temp.c_str());
    files_.erase(it);
}

void FileReceiver::removeTemporaryFiles() { Registry::shared().removeOf(this); }

void FileReceiver::removeAllTemporaryFiles() { Registry::shared().removeOf(nullptr); }

void FileReceiver::setBeforeWriteForTesting(std::function<void(std::size_t)> hook) {
    auto& registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.beforeWrite = hook ? std::make_shared<std::function<void(std::size_t)>>(std::move(hook)) : nullptr;
}

std::size_t FileReceiver::removeLeftovers() {
    const std::string folder = platform::temporaryDirectory();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::size_t removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(entry->d_name)) continue;
        const std::string path = folder + "/" + entry->d_name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // Only a regular file of this user that no running copy holds, still under that name.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

void FileReceiver::dropAll() {
    if (files_.empty()) return;
    while (!files_.empty()) drop(files_.begin()->first);
    giveMemoryBack();
}

void FileReceiver::handle(const Message& msg, const Reply& reply) {
    auto id = Fields::id(msg);
    if (!id) throw RunFailure("bad_request");
    const std::string t = Fields::type(msg);
    if (t == "file.begin")
        begin(*id, msg, reply);
    else if (t == "file.chunk")
        chunk(*id, msg);
    else if (t == "file.end")
        end(*id, msg, reply);
}

void FileReceiver::begin(std::int64_t id, const Message& msg, const Reply& reply) {
    auto name = Fields::string(msg, "name");
    auto size = Fields::integer(msg, "size");
    if (!name || !size || *size < 0 || *size > DownloadsRules::maxSize) throw RunFailure("bad_request");
    const std::string dest = Fields::string(msg, "dest").value_or("downloads");
    bool clipboard = false;
    if (dest == "clipboard") {
        clipboard = true;
        if (Fields::string(msg, "mime").value_or("image/png") != "image/png")
            throw RunFailure("bad_request", std::nullopt, std::string("Only PNG images go on the clipboard"));
        if (*size > maxClipboardImage)
            throw RunFailure("too_large", std::nullopt, std::string("The image is too big for the clipboard"));
    } else if (dest != "downloads") {
        throw RunFailure("bad_request");
    }
    // Each upload holds an open temporary file; one under the same id starts over and needs no room.
    if (!files_.contains(id) && files_.size() >= DownloadsRules::maxUploads) throw RunFailure("busy");
    // The content waits in the temporary folder until the end, and a file for Downloads must fit
    // there as well when that folder is on another volume.
    auto tooLittleRoom = [&](const std::string& folder) {
        auto free = platform::availableCapacityForImportantUsage(folder);
        return free && *free < *size + spareSpace;
    };
    if (tooLittleRoom(platform::temporaryDirectory()) || (!clipboard && tooLittleRoom(platform::downloadsDirectory())))
        throw RunFailure("too_large", std::nullopt, std::string("Not enough disk space"));

    auto in = std::make_unique<Incoming>();
    in->temp = platform::temporaryDirectory() + "/" + std::string(temporaryPrefix) + platform::newUUIDString();
    in->handle = createLocked(in->temp);
    if (in->handle < 0) throw RunFailure("failed");
    Registry::shared().add(in->temp, this);
    in->name = cleanName(*name, std::chrono::system_clock::now());
    in->size = *size;
    in->toClipboard = clipboard;
    drop(id);  // an upload under the same id starts over, and its partial file goes at once
    files_[id] = std::move(in);
    reply({{"t", "ok"}, {"id", id}});
}

void FileReceiver::chunk(std::int64_t id, const Message& msg) {
    auto it = files_.find(id);
    if (it == files_.end()) throw RunFailure("bad_request");
    Incoming& in = *it->second;
    auto seq = Fields::integer(msg, "seq");
    std::optional<std::size_t> decoded;
    std::uint8_t* bytes = nullptr;
    if (seq && *seq == in.nextSeq) {
        if (auto field = msg.find("data"); field != msg.end() && field->is_binary()) {
            // Decoded where the chunk was read, from Base64 of at most maxChunkText characters.
            const auto& content = field->get_binary();
            bytes = in.roomFor(content.size());
            std::copy(content.begin(), content.end(), bytes);
            decoded = content.size();
        } else if (auto data = Fields::stringView(msg, "data"); data && data->size() <= maxChunkText) {
            bytes = in.roomFor(data->size() / 4 * 3);
            decoded = ContentBase64::decodeInto(*data, bytes);
        }
    }
    if (!decoded) {
        drop(id);
        throw RunFailure("bad_request");
    }
    const std::size_t size = *decoded;
    if (in.received + static_cast<std::int64_t>(size) > in.size) {
        drop(id);
        throw RunFailure("too_large");
    }
    if (auto hook = Registry::shared().hook()) (*hook)(size);
    in.hash.update(bytes, size);
    in.unwrittenBytes += size;
    in.received += static_cast<std::int64_t>(size);
    in.nextSeq = *seq + 1;
    // A chunk is taken whole or the upload ends: a file with a hole never reaches Downloads.
    if (in.unwrittenBytes >= Incoming::writeBatch && !in.flush()) {
        drop(id);
        throw RunFailure("failed", std::nullopt, std::string("Couldn't save the file"));
    }
}

void FileReceiver::end(std::int64_t id, const Message& msg, const Reply& reply) {
    auto it = files_.find(id);
    if (it == files_.end()) throw RunFailure("bad_request");
    auto expected = Fields::string(msg, "sha256");
    if (!expected) throw RunFailure("bad_request");
    for (auto& c : *expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Incoming& in = *it->second;
    const Bytes digest = in.hash.finish();
    if (hexEncode(digest) != *expected || in.received != in.size) {
        drop(id);
        throw RunFailure("failed", std::nullopt, std::string("The file didn't arrive complete"));
    }
    if (!in.flush()) {
        drop(id);
        throw RunFailure("failed", std::nullopt, std::string("Couldn't save the file"));
    }
    // Open, and so locked, until the file has left the temporary folder: a launch sweeping that
    // folder meanwhile leaves it alone.
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() {
            if (fd >= 0) ::close(fd);
        }
    } lockedUntilPlaced{std::exchange(in.handle, -1)};
    const std::string temp = in.temp, name = in.name;
    const std::int64_t received = in.received;
    const bool clipboard = in.toClipboard;
    files_.erase(it);  // the temporary file stays for the last step, which always removes it
    // Its connection ended, or the program is quitting, and the file is gone already.
    if (!Registry::shared().claim(temp))
        throw RunFailure("failed", std::nullopt, std::string("The file didn't arrive complete"));

    if (clipboard) {
        toClipboard(temp, received);
    } else if (dryRun_) {
        ::unlink(temp.c_str());
        log_("received file (" + std::to_string(received) + " bytes); dry run, not saved");
    } else {
        save(temp, name);
    }
    reply({{"t", "ok"}, {"id", id}});
    giveMemoryBack();
}

void FileReceiver::save(const std::string& temp, const std::string& name) {
    markAsDownloaded(temp);
    const std::string folder = platform::downloadsDirectory();
    platform::createDirectories(folder, 0700);
    std::string from = temp;
    std::optional<std::string> placed;
    // Another program may take the chosen name at the same moment: the next free one is used
    // rather than replacing its file.
    for (int attempt = 0; attempt < 1000 && !placed; ++attempt) {
        const std::string target = uniqueURL(folder, name);
        int error = placeWithoutReplacing(from, target);
        if (error == 0) {
            placed = target;
        } else if (error == EXDEV && from == temp) {
            // Another volume: a complete copy beside the target first, so the name never shows a
            // half-copied file.
            auto staged = stagedCopy(temp, folder);
            if (!staged) break;
            if (auto mark = platform::extendedAttribute(temp, "com.apple.quarantine"))
                platform::setExtendedAttribute(*staged, "com.apple.quarantine", *mark);
            from = *staged;
        } else if (error != EEXIST) {
            break;
        }
    }
    ::unlink(temp.c_str());
    if (from != temp) ::unlink(from.c_str());  // a staged copy that found no name
    if (!placed) throw RunFailure("failed", std::nullopt, std::string("Couldn't save the file"));
    log_("saved a shared file to Downloads");
}

void FileReceiver::toClipboard(const std::string& temp, std::int64_t) {
    struct RemoveAtEnd {
        const std::string& path;
        ~RemoveAtEnd() { ::unlink(path.c_str()); }
    } removeAtEnd{temp};
    std::error_code error;
    const std::string png = platform::readFile(temp, error);
    auto image = error ? std::nullopt : platform::BitmapImage::decode(png);
    if (!image || !png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)))
        throw RunFailure("failed", std::nullopt, std::string("That isn't a PNG image"));
    if (dryRun_) {
        log_("clipboard image " + std::to_string(image->pixelsWide) + "\u00D7" + std::to_string(image->pixelsHigh) +
             ", alpha " + (image->hasAlpha ? "true" : "false") + " (dry run, not set)");
        return;
    }
    auto tiff = image->tiffRepresentation();
    DispatchQueue::main().sync([&] {
        using Type = platform::Pasteboard::Type;
        auto& pasteboard = platform::Pasteboard::general();
        pasteboard.clearContents();
        pasteboard.declareTypes(tiff ? std::vector<Type>{Type::png, Type::tiff} : std::vector<Type>{Type::png});
        pasteboard.setData(png, Type::png);
        if (tiff) pasteboard.setData(*tiff, Type::tiff);
    });
    log_("put an image from the phone on the clipboard");
}

std::string FileReceiver::cleanName(std::string_view name, WallTime now) {
    std::string clean = ReceivedNames::clean(name);
    if (!clean.empty()) return clean;
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
    return std::string("Shared file ") + text;
}

std::string FileReceiver::uniqueURL(const std::string& folder, const std::string& name) {
    std::string candidate = folder + "/" + name;
    for (int i = 2; exists(candidate); ++i) candidate = folder + "/" + ReceivedNames::numbered(name, i);
    return candidate;
}

}  // namespace corvane
