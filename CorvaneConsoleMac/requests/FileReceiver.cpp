#include "CorvaneConsoleMac/requests/FileReceiver.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct FileReceiver::Incoming {
    std::string name;
    std::int64_t size = 0;
    std::string temp;
    int handle = -1;
    std::int64_t nextSeq = 0;
    std::int64_t received = 0;
    ContentDigest hash;
    bool toClipboard = false;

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
    ::unlink(it->second->temp.c_str());
    files_.erase(it);
}

void FileReceiver::dropAll() {
    while (!files_.empty()) drop(files_.begin()->first);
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
    in->temp = platform::temporaryDirectory() + "/corvaneconsole-" + platform::newUUIDString();
    in->handle = ::open(in->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (in->handle < 0) throw RunFailure("failed");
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
    auto data = Fields::string(msg, "data");
    std::optional<Bytes> bytes;
    if (seq && *seq == in.nextSeq && data && data->size() <= maxChunkText) bytes = ContentBase64::decode(*data);
    if (!bytes) {
        drop(id);
        throw RunFailure("bad_request");
    }
    if (in.received + static_cast<std::int64_t>(bytes->size()) > in.size) {
        drop(id);
        throw RunFailure("too_large");
    }
    // A chunk is taken whole or the upload ends: a file with a hole never reaches Downloads.
    if (!writeAll(in.handle, bytes->data(), bytes->size())) {
        drop(id);
        throw RunFailure("failed", std::nullopt, std::string("Couldn't save the file"));
    }
    in.hash.update(bytes->data(), bytes->size());
    in.received += static_cast<std::int64_t>(bytes->size());
    in.nextSeq = *seq + 1;
}

void FileReceiver::end(std::int64_t id, const Message& msg, const Reply& reply) {
    auto it = files_.find(id);
    if (it == files_.end()) throw RunFailure("bad_request");
    auto expected = Fields::string(msg, "sha256");
    if (!expected) throw RunFailure("bad_request");
    for (auto& c : *expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Incoming& in = *it->second;
    in.closeHandle();
    const Bytes digest = in.hash.finish();
    if (hexEncode(digest) != *expected || in.received != in.size) {
        drop(id);
        throw RunFailure("failed", std::nullopt, std::string("The file didn't arrive complete"));
    }
    const std::string temp = in.temp, name = in.name;
    const std::int64_t received = in.received;
    const bool clipboard = in.toClipboard;
    files_.erase(it);  // the temporary file stays for the last step, which always removes it

    if (clipboard) {
        toClipboard(temp, received);
    } else if (dryRun_) {
        ::unlink(temp.c_str());
        log_("received file (" + std::to_string(received) + " bytes); dry run, not saved");
    } else {
        save(temp, name);
    }
    reply({{"t", "ok"}, {"id", id}});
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
