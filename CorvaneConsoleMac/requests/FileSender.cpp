/*
 * Sends files to the phone in hashed chunks under a sliding window, and pages through the
 * Downloads folder so the phone can choose one. A download starts either from a name in that
 * folder or from an offer made earlier with a push number; both paths check for room, open the
 * file and meet in `start`, which announces the download and sends the first window. After that,
 * acknowledgements drive it: `ack` moves the window on and `pump` fills it again until the digest
 * goes out. `out_` holds the downloads under way by request id and owns their descriptors, while
 * `offers_` holds offers until they are taken, declined or cleared after expiry.
 */
#include "CorvaneConsoleMac/requests/FileSender.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneConsoleMac/requests/ContentDigest.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/ReceivedNames.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "Platform/UniformTypeIdentifiers/UTType.h"

namespace corvane {

namespace {

const std::string leftQuote = "\u201C", rightQuote = "\u201D";

// Opens a regular file for reading; -1 when it is not one or cannot be opened. `noFollow` refuses
// a symbolic link in the last place, so a name that was checked cannot be swapped for a link to
// somewhere else between the check and the open.
int openRegular(const std::string& path, bool noFollow) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then
    // checked on the open descriptor rather than on the path, and the flag is removed before the
    // descriptor is handed out.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; "/" alone gives an empty string.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Works on the text only and never touches the disk, so links have to be resolved before two paths
// are compared this way.
std::string standardized(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// Adds "mime" when the name's extension has a known type.
void addMIME(Message& msg, const std::string& name) {
    auto extension = ReceivedNames::split(name).extension;
    if (extension.empty()) return;
    if (auto mime = platform::UTType::preferredMIMEType(extension)) msg["mime"] = *mime;
}

}  // namespace

// State of one download. The chunks in flight are those numbered above `acked` and below
// `nextSeq`; -1 means nothing is acknowledged yet, so chunk 0 can be. `sent` counts content bytes
// and `hash` has taken in exactly those bytes.
struct FileSender::Outgoing {
    int handle = -1;
    std::int64_t size = 0;
    std::int64_t nextSeq = 0;
    std::int64_t acked = -1;
    std::int64_t sent = 0;
    ContentDigest hash;

    // Resetting the handle to -1 makes a second call harmless, which `abort` relies on: it closes
    // early and the destructor runs later.
    void closeHandle() {
        if (handle >= 0) ::close(handle);
        handle = -1;
    }
    ~Outgoing() { closeHandle(); }
};

// `sendEncoded` and `flush` may be empty: chunks then go through `send` as ordinary messages, and
// no flush follows a window.
FileSender::FileSender(Send send, LogFunction log, Clock& clock, SendEncoded sendEncoded, Flush flush)
    : send_(std::move(send)), sendEncoded_(std::move(sendEncoded)), flush_(std::move(flush)), log_(std::move(log)),
      clock_(clock) {}

// Defined here because destroying the map's entries needs the complete `Outgoing` type.
FileSender::~FileSender() = default;

// Decides for both `listing` and `get` which files the phone may see, so a name refused by one is
// refused by the other. Links, aliases, packages and hidden files give nullopt.
std::optional<platform::FileProperties> FileSender::ordinary(const std::string& path) {
    auto p = platform::fileProperties(path);
    if (!p || !p->isRegularFile || p->isSymbolicLink || p->isAliasFile || p->isHidden || p->isPackage) return std::nullopt;
    if (lastComponent(path).starts_with(".")) return std::nullopt;
    return p;
}

std::vector<FileSender::Entry> FileSender::listing() {
    const std::string dir = platform::resolvingSymlinks(platform::downloadsDirectory());
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return entries;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // A name that is not UTF-8 cannot travel in a message, nor come back in a "file.get".
        if (name.starts_with(".") || !Characters::isValidUTF8(name)) continue;
        auto p = ordinary(dir + "/" + name);
        if (!p) continue;
        entries.push_back({name, p->size.value_or(0), p->modified.value_or(0)});
    }
    ::closedir(d);
    // Newest first; equal times fall back to the canonical form of the name, so the order doesn't
    // depend on how the directory is read.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return Characters::canonical(a.name) < Characters::canonical(b.name);
    });
    return entries;
}

void FileSender::list(const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    const auto entries = listing();
    // A negative or absent offset starts at the first entry; one past the end gives an empty page
    // without "next".
    const std::int64_t offset = std::max<std::int64_t>(0, Fields::integer(msg, "offset").value_or(0));
    Message page = Message::array();
    std::size_t budget = pageBase;
    std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(entries.size())));
    for (; i < entries.size(); ++i) {
        const std::size_t cost = Messages::encodedTextSize(entries[i].name) + entryCost;
        // The first entry goes in even when it alone exceeds the budget; otherwise a page could be
        // empty and "next" would never advance.
        if (!page.empty() && budget + cost > pageBudget) break;
        page.push_back({{"name", entries[i].name}, {"size", entries[i].size}, {"modified", entries[i].modified}});
        budget += cost;
    }
    Message reply{{"t", "files"}, {"id", id}, {"files", page}};
    // An index into the whole listing, to be sent back as "offset". With 120 entries and 50
    // fitting from offset 0, "next" is 50; the last page has none.
    if (i < entries.size()) reply["next"] = i;
    send_(reply);
}

void FileSender::get(const Message& msg) {
    auto id = Fields::id(msg);
    auto name = Fields::string(msg, "name");
    if (!id || !name) throw RunFailure("bad_request");
    if (!DownloadsRules::isPlainName(*name)) throw RunFailure("not_found");
    needRoomFor(*id);
    const std::string dir = platform::resolvingSymlinks(platform::downloadsDirectory());
    const std::string file = dir + "/" + *name;
    // Resolving the file itself shows where it really lies: a link in Downloads that points into
    // another folder yields a different parent and is refused.
    const std::string parent = std::filesystem::path(platform::resolvingSymlinks(file)).parent_path().string();
    if (standardized(parent) != standardized(dir)) throw RunFailure("not_found");
    auto properties = ordinary(file);
    if (!properties) throw RunFailure("not_found");
    const std::int64_t size = properties->size.value_or(0);
    if (size > DownloadsRules::maxSize)
        throw RunFailure("too_large", std::nullopt, std::string("Files over 2 GB can't be sent"));
    int handle = openRegular(file, true);
    if (handle < 0) throw RunFailure("not_found");
    start(*id, handle, *name, size);
}

void FileSender::take(const Message& msg) {
    auto id = Fields::id(msg);
    auto push = Fields::integer(msg, "push");
    if (!id || !push) throw RunFailure("bad_request");
    // Checked before the offer is touched, so a "busy" answer leaves it available for another try.
    needRoomFor(*id);
    auto it = offers_.find(*push);
    if (it == offers_.end()) throw RunFailure("not_found");
    Offer offer = std::move(it->second);
    // From here the offer is used up, even if it turns out to have expired or its file can't be
    // opened.
    offers_.erase(it);
    if (offer.expires <= clock_.now()) throw RunFailure("not_found");
    // Links are followed because `offer` accepts a path that is a link to a regular file.
    int handle = openRegular(offer.path, false);
    if (handle < 0) throw RunFailure("not_found");
    start(*id, handle, offer.name, offer.size);
}

void FileSender::decline(const Message& msg) {
    auto push = Fields::integer(msg, "push");
    if (!push) return;
    auto it = offers_.find(*push);
    if (it == offers_.end()) return;
    // Copied first, since erasing the entry destroys the name that the callback needs.
    const std::string name = it->second.name;
    offers_.erase(it);
    if (onDeclined) onDeclined(name);
}

void FileSender::ack(const Message& msg) {
    auto id = Fields::id(msg);
    auto seq = Fields::integer(msg, "seq");
    if (!id || !seq) return;
    auto it = out_.find(*id);
    if (it == out_.end()) return;
    Outgoing& o = *it->second;
    // An acknowledgement covers every chunk up to its number. With `acked` 1 and `nextSeq` 5, a 3
    // frees two places in the window; a repeated 1 or a 5 that was never sent changes nothing.
    if (o.acked < *seq && *seq < o.nextSeq) o.acked = *seq;
    pump(*id);
}

// Erasing the entry closes its file through the destructor. The phone is told nothing, and an
// unknown id is ignored.
void FileSender::cancel(std::int64_t id) { out_.erase(id); }

void FileSender::needRoomFor(std::int64_t id) const {
    // A new download under the id of one under way replaces it, so that one needs no room.
    if (!out_.contains(id) && out_.size() >= DownloadsRules::maxDownloads) throw RunFailure("busy");
}

void FileSender::abort(const std::optional<std::string>& code) {
    // The map is emptied before anything is sent, so no download counts as open while the errors
    // go out. Without a code the downloads end silently.
    auto all = std::move(out_);
    out_.clear();
    for (auto& [id, download] : all) {
        download->closeHandle();
        if (code) send_({{"t", "err"}, {"id", id}, {"code", *code}});
    }
}

void FileSender::offer(const std::string& path) {
    // The phone sees a name that is not UTF-8 mended; the offer itself keeps the path.
    const std::string name = Characters::validUTF8(lastComponent(path));
    auto p = platform::fileProperties(platform::resolvingSymlinks(path));
    if (!p || !p->isRegularFile || ::access(path.c_str(), R_OK) != 0)
        throw RunFailure("not_found", std::nullopt, leftQuote + name + rightQuote + " isn't a file that can be sent");
    const std::int64_t size = p->size.value_or(0);
    if (size > DownloadsRules::maxSize)
        throw RunFailure("too_large", std::nullopt, leftQuote + name + rightQuote + " is over 2 GB");
    const TimePoint now = clock_.now();
    // Expired offers are cleared only when a new one is made, which is why `take` checks the
    // expiry as well.
    std::erase_if(offers_, [now](const auto& entry) { return entry.second.expires <= now; });
    const std::int64_t push = nextPush_++;
    offers_[push] = Offer{path, name, size, now + seconds(offerLifetime)};
    Message msg{{"t", "file.offer"}, {"push", push}, {"name", name}, {"size", size}};
    addMIME(msg, name);
    send_(msg);
    log_("offered a file to the phone");
}

void FileSender::start(std::int64_t id, int handle, const std::string& name, std::int64_t size) {
    // A download already running under this id is dropped first, as `needRoomFor` assumes.
    cancel(id);
    auto o = std::make_unique<Outgoing>();
    o->handle = handle;
    o->size = size;
    out_[id] = std::move(o);
    Message begin{{"t", "dl.begin"}, {"id", id}, {"name", name}, {"size", size}};
    addMIME(begin, name);
    send_(begin);
    log_("sending a file to the phone");
    pump(id);
}

// Flushes once after the whole window rather than after each chunk.
void FileSender::pump(std::int64_t id) {
    sendChunks(id);
    if (flush_) flush_();
}

void FileSender::sendChunks(std::int64_t id) {
    auto it = out_.find(id);
    if (it == out_.end()) return;
    Outgoing& o = *it->second;
    // Where this window's chunks are read from the file: one buffer for all of them, never
    // cleared, since every byte sent from it was read first.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(DownloadsRules::chunkBytes);
    // Counts the chunks in flight: with `nextSeq` 5 and `acked` 1, chunks 2, 3 and 4 are out,
    // which makes 3.
    while (o.nextSeq - o.acked - 1 < static_cast<std::int64_t>(DownloadsRules::window)) {
        const std::int64_t remaining = o.size - o.sent;
        // Reached at once for an empty file, which gets its "dl.end" straight after "dl.begin". If
        // the last chunk filled the window, the end waits for the next acknowledgement.
        if (remaining == 0) {
            const Bytes digest = o.hash.finish();
            // Destroys `o` and closes the file, so the digest has to be taken before this.
            out_.erase(it);
            send_({{"t", "dl.end"}, {"id", id}, {"sha256", hexEncode(digest)}});
            return;
        }
        // Only the last chunk may be shorter: with chunks of 1000 bytes, a file of 2500 goes out
        // as 1000, 1000 and 500.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, DownloadsRules::chunkBytes));
        // A view of the shared buffer, which the next round overwrites, so `sendEncoded_` has to
        // run its callback before it returns.
        const std::span<const std::uint8_t> bytes(buffer.get(), n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(o.handle, buffer.get() + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        // The file ended before its announced size or a read failed. The partial chunk is
        // discarded and the download ends with an error instead of a digest.
        if (got < n) {
            out_.erase(it);
            send_({{"t", "err"}, {"id", id}, {"code", "failed"}, {"msg", "The file changed while it was being sent"}});
            return;
        }
        o.hash.update(bytes.data(), n);
        o.sent += static_cast<std::int64_t>(n);
        // Written directly: the same bytes the general writer makes of the message.
        if (sendEncoded_)
            sendEncoded_(Messages::downloadChunkSize(id, o.nextSeq, n),
                         [&](std::uint8_t* out) { Messages::encodeDownloadChunkInto(id, o.nextSeq, bytes, out); });
        else
            send_({{"t", "dl.chunk"}, {"id", id}, {"seq", o.nextSeq}, {"data", ContentBase64::encode(bytes)}});
        ++o.nextSeq;
    }
}

}  // namespace corvane
