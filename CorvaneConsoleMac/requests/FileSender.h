#pragma once
// Files from the Mac to a phone, for one connection: the phone lists the ordinary files of the
// Downloads folder page by page and fetches one by name, or takes a file the user offered from the
// Mac. A file travels as "dl.begin", "dl.chunk"s paced by the phone's "dl.ack"s (at most 64 in
// flight) and "dl.end" with the SHA-256 of what was sent.
//
// Every call runs on the connection's serial file queue; `send` hands each message on, in order.
// A phone may only ever get an ordinary file straight inside Downloads, or a file the user chose.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"

namespace corvane {

class FileSender {
public:
    using Send = std::function<void(const Message&)>;

    // How long an offer may be taken.
    static constexpr double offerLifetime = 120;
    // A "files" page: a fixed part, and per entry its name's bytes and this much more.
    static constexpr std::size_t pageBudget = 13000;
    static constexpr std::size_t pageBase = 200;
    static constexpr std::size_t entryCost = 60;

    struct Entry {
        std::string name;
        std::int64_t size = 0;
        std::int64_t modified = 0;
    };

    // A chunk's message, `size` bytes that `write` writes where they are sent from, so they are
    // neither copied nor cleared first; sent in order with what `send` sends. The chunks of one
    // burst may wait for `Flush`, which follows every burst.
    using Write = std::function<void(std::uint8_t*)>;
    using SendEncoded = std::function<void(std::size_t size, const Write& write)>;
    using Flush = std::function<void()>;

    // `clock` dates the offers. Chunks go through `sendEncoded` when there is one.
    FileSender(Send send, LogFunction log, Clock& clock, SendEncoded sendEncoded = {}, Flush flush = {});
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    void list(const Message& msg);
    // "file.get" and "file.take"; throw `RunFailure` ("busy" while the connection has
    // DownloadsRules::maxDownloads others under way).
    void get(const Message& msg);
    void take(const Message& msg);
    void decline(const Message& msg);
    void ack(const Message& msg);
    // Stops one download without a word.
    void cancel(std::int64_t id);
    // Ends every download; each gets {"t":"err","id":id,"code":code} when a code is given.
    void abort(const std::optional<std::string>& code);
    // Offers a file of the Mac to the phone; throws `RunFailure` with a sentence naming the file.
    void offer(const std::string& path);

    // Called with the file's name when the phone turns an offer down.
    std::function<void(const std::string& name)> onDeclined;

    std::size_t downloads() const { return out_.size(); }

    // The ordinary files of Downloads, newest first, equal times by name.
    static std::vector<Entry> listing();
    // The entry's properties when it is an ordinary file: regular, no link or alias, not hidden,
    // not a package.
    static std::optional<platform::FileProperties> ordinary(const std::string& path);

private:
    struct Outgoing;
    struct Offer {
        std::string path;
        std::string name;
        std::int64_t size = 0;
        TimePoint expires;
    };

    // Throws "busy" when the connection has as many downloads under way as it may have.
    void needRoomFor(std::int64_t id) const;
    void start(std::int64_t id, int handle, const std::string& name, std::int64_t size);
    void pump(std::int64_t id);
    void sendChunks(std::int64_t id);

    std::map<std::int64_t, std::unique_ptr<Outgoing>> out_;
    Send send_;
    SendEncoded sendEncoded_;
    Flush flush_;
    LogFunction log_;
    std::map<std::int64_t, Offer> offers_;
    std::int64_t nextPush_ = 1;
    Clock& clock_;
};

}  // namespace corvane
