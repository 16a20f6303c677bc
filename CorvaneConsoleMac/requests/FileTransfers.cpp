#include "CorvaneConsoleMac/requests/FileTransfers.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/requests/FileReceiver.h"
#include "CorvaneConsoleMac/requests/FileSender.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// An upload message's weight in its connection's backlog, given back once the file queue has
// written it or dropped it.
struct ChunkOnItsWay {
    ChunkOnItsWay(std::shared_ptr<UploadBacklog> b, std::size_t w) : backlog(std::move(b)), weight(w) {}
    ChunkOnItsWay(const ChunkOnItsWay&) = delete;
    ChunkOnItsWay& operator=(const ChunkOnItsWay&) = delete;
    ~ChunkOnItsWay() { backlog->release(weight); }
    const std::shared_ptr<UploadBacklog> backlog;
    const std::size_t weight;
};

// Runs one message's file work; a failure is answered with an error carrying the message's id,
// as the dispatcher's runner would.
template <class Work>
void answeringFailures(std::optional<std::int64_t> id, const std::function<void(const Message&)>& reply, Work&& work) {
    try {
        work();
    } catch (const std::exception&) {
        if (id) reply(Replies::error(Replies::failureOf(std::current_exception(), "failed"), id));
    }
}

}  // namespace

// One connection's file work. Its receiver and sender are used only on its queue.
struct FileTransfers::Transfers {
    DispatchQueue queue;
    std::shared_ptr<FileReceiver> receiver;
    // What the file queue sends it encodes and encrypts itself, in the session's one order.
    const Conn::AnyQueueSend send;
    std::shared_ptr<FileSender> sender;
    // The connection ended: what still waits on the queue for the disk is dropped unwritten.
    const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    Transfers(ServerServices& server, Conn& conn)
        : queue("corvaneconsole.files", server.queue().clock(), QualityOfService::utility),
          receiver(std::make_shared<FileReceiver>(server.config().dryRun, server.logFunction())),
          send(conn.sendFromAnyQueue()),
          sender(std::make_shared<FileSender>(send.message, server.logFunction(), server.queue().clock(), send.encoded,
                                              send.flush)) {}
};

FileTransfers::FileTransfers(ServerServices& server)
    : server_(server), cleanup_(std::make_shared<DispatchQueue>("corvaneconsole.files.cleanup", server.queue().clock(),
                                             QualityOfService::utility)) {}

void FileTransfers::start() {
    cleanup_->async([log = ServerRef(server_)] {
        if (const std::size_t left = FileReceiver::removeLeftovers())
            log.log("removed " + std::to_string(left) + " unfinished " + (left == 1 ? "file" : "files") +
                    " that an earlier run left");
    });
}

void FileTransfers::removeTemporaryFiles() { FileReceiver::removeAllTemporaryFiles(); }

FileTransfers::~FileTransfers() {
    // Connections still open when the server goes end their file work as a close would.
    auto all = std::move(transfers_);
    for (auto& entry : all) {
        auto t = entry.second;
        *t->ended = true;  // no chunk goes to it any more
        t->queue.async([t] {
            t->receiver->dropAll();
            t->sender->abort(std::nullopt);
        });
    }
}

FileTransfers::Transfers& FileTransfers::of(Conn& conn) {
    auto& slot = transfers_[&conn];
    if (!slot) slot = std::make_shared<Transfers>(server_, conn);
    return *slot;
}

void FileTransfers::work(Conn& conn, const Message& msg,
                         std::function<void(FileReceiver&, FileSender&, const Reply&)> work) {
    FileTransfers::work(of(conn), Fields::id(msg), std::move(work));
}

void FileTransfers::work(Transfers& t, std::optional<std::int64_t> id,
                         std::function<void(FileReceiver&, FileSender&, const Reply&)> work) {
    t.queue.async([id, send = t.send, receiver = t.receiver, sender = t.sender, work = std::move(work)] {
        const Reply reply = [&](const Message& m) { send.message(m); };
        answeringFailures(id, reply, [&] { work(*receiver, *sender, reply); });
    });
}

void FileTransfers::upload(Conn& conn, const Message& msg) {
    // A chunk counts against the connection's reading until it is written or dropped.
    const std::size_t weight = UploadBacklog::weight(msg);
    conn.uploads->add(weight);
    auto& t = of(conn);
    auto onItsWay = std::make_shared<ChunkOnItsWay>(conn.uploads, weight);
    work(t, Fields::id(msg), [msg, onItsWay, ended = t.ended](FileReceiver& files, FileSender&, const Reply& reply) {
        if (*ended) return;
        files.handle(msg, reply);
    });
}

namespace {

// The chunks taken since the last were sent, on their way to the file queue, each with its weight
// in its connection's backlog: given back as each is written, or for all left when the batch is
// dropped.
struct ChunkBatch {
    explicit ChunkBatch(std::shared_ptr<UploadBacklog> b) : backlog(std::move(b)) {}
    ChunkBatch(const ChunkBatch&) = delete;
    ChunkBatch& operator=(const ChunkBatch&) = delete;
    ~ChunkBatch() {
        for (std::size_t i = done; i < chunks.size(); ++i) backlog->release(chunks[i].second);
    }
    const std::shared_ptr<UploadBacklog> backlog;
    std::vector<std::pair<Message, std::size_t>> chunks;
    std::size_t done = 0;
};

}  // namespace

LinkEvents::ChunkShortcut FileTransfers::chunkShortcut(Conn& conn) {
    of(conn);
    std::weak_ptr<Transfers> weak = transfers_.at(&conn);
    // Filled and sent on the connection's reading queue only.
    auto taken = std::make_shared<std::unique_ptr<ChunkBatch>>();
    // A batch written, waiting to be freed where its messages were made: freeing them on the file
    // queue would have both threads contend for the allocator's lock. The reading queue frees it as
    // it sends the next; one not yet freed by then goes where it is.
    struct Written {
        std::mutex mutex;
        std::shared_ptr<ChunkBatch> batch;
    };
    auto written = std::make_shared<Written>();
    auto take = [weak, server = server_.weakServer(), uploads = conn.uploads, taken](Message& msg, std::size_t weight) {
        // The gates of "file.chunk", which the dispatcher answers.
        auto s = server.lock();
        if (!s || s->locked() || s->paused()) return false;
        auto t = weak.lock();
        if (!t || *t->ended) return false;
        if (!*taken) *taken = std::make_unique<ChunkBatch>(uploads);
        (*taken)->chunks.emplace_back(std::move(msg), weight);
        return true;
    };
    auto send = [weak, taken, written] {
        std::shared_ptr<ChunkBatch> freed;
        {
            std::lock_guard lock(written->mutex);
            freed = std::move(written->batch);
        }
        freed.reset();
        if (!*taken) return;
        std::shared_ptr<ChunkBatch> batch = std::move(*taken);
        auto t = weak.lock();
        if (!t) return;  // the batch goes, and its weight with it
        t->queue.async([batch, written, send = t->send, receiver = t->receiver, ended = t->ended]() mutable {
            const Reply reply = [&](const Message& m) { send.message(m); };
            for (const auto& [chunk, weight] : batch->chunks) {
                const Message& message = chunk;  // a name the lambda below may capture
                if (!*ended) answeringFailures(Fields::id(message), reply, [&] { receiver->handle(message, reply); });
                batch->backlog->release(weight);  // written or dropped
                ++batch->done;
            }
            std::shared_ptr<ChunkBatch> older;
            {
                std::lock_guard lock(written->mutex);
                older = std::exchange(written->batch, std::move(batch));
            }
        });
    };
    return {std::move(take), std::move(send), FileReceiver::maxChunkText};
}

void FileTransfers::list(Conn& conn, const Message& msg) {
    work(conn, msg, [msg](FileReceiver&, FileSender& sender, const Reply&) { sender.list(msg); });
}

void FileTransfers::get(Conn& conn, const Message& msg) {
    work(conn, msg, [msg](FileReceiver&, FileSender& sender, const Reply&) { sender.get(msg); });
}

void FileTransfers::take(Conn& conn, const Message& msg) {
    work(conn, msg, [msg](FileReceiver&, FileSender& sender, const Reply&) { sender.take(msg); });
}

void FileTransfers::ack(Conn& conn, const Message& msg) {
    auto& t = of(conn);
    t.queue.async([sender = t.sender, msg] { sender->ack(msg); });
}

void FileTransfers::decline(Conn& conn, const Message& msg) {
    auto& t = of(conn);
    t.queue.async([sender = t.sender, msg] { sender->decline(msg); });
}

void FileTransfers::cancel(Conn& conn, std::int64_t id) {
    auto& t = of(conn);
    t.queue.async([sender = t.sender, receiver = t.receiver, id] {
        sender->cancel(id);
        receiver->drop(id);
    });
}

void FileTransfers::connectionClosed(Conn& conn) {
    auto it = transfers_.find(&conn);
    if (it == transfers_.end()) return;
    auto t = std::move(it->second);
    transfers_.erase(it);
    // The partial files go now, not after the chunks the disk has not taken yet.
    *t->ended = true;
    cleanup_->async([receiver = t->receiver] { receiver->removeTemporaryFiles(); });
    // The last block on the file queue holds the queue itself, so the queue goes from its own
    // thread once its work is done and the server queue never waits for it. (Should that block
    // finish before this function returns, the queue goes here instead, with nothing left to run.)
    t->queue.async([t]() mutable {
        t->receiver->dropAll();
        t->sender->abort(std::nullopt);
        t.reset();
    });
}

void FileTransfers::controlStopped(const std::string& code) {
    // After this block, which tells the sessions of the pause or the lock first: the phone hears
    // of it before its downloads end.
    std::vector<std::shared_ptr<Transfers>> all;
    for (const auto& [conn, t] : transfers_) all.push_back(t);
    ServerRef(server_).async([all = std::move(all), code](ServerServices&) {
        for (const auto& t : all) t->queue.async([sender = t->sender, code] { sender->abort(code); });
    });
}

void FileTransfers::offer(std::vector<std::string> paths, const std::string& pid) {
    ServerRef(server_).async([this, paths = std::move(paths), pid](ServerServices& server) {
        auto session = sessionForUser(server, pid);
        if (!session) return;
        auto& conn = *session;
        const std::string name = conn.phone->displayName();
        auto& t = of(conn);
        ServerRef ref(server);
        // Installed on the file queue, before the offers, because the sender reads it there.
        t.queue.async([sender = t.sender, ref, name] {
            sender->onDeclined = [ref, name](const std::string& file) {
                ref.tellUI([file, name](ServerUI& ui) {
                    ui.warn("\u201C" + file + "\u201D wasn't sent", name + " didn't take the file.");
                });
            };
        });
        for (const auto& path : paths)
            t.queue.async([sender = t.sender, ref, path] {
                try {
                    sender->offer(path);
                } catch (const RunFailure& failure) {
                    ref.tellUI([text = failure.msg().value_or("It can't be read.")](ServerUI& ui) {
                        ui.warn("Couldn't send the file", text);
                    });
                }
            });
    });
}

}  // namespace corvane
