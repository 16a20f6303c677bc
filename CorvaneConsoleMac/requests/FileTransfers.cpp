#include "CorvaneConsoleMac/requests/FileTransfers.h"

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/requests/FileReceiver.h"
#include "CorvaneConsoleMac/requests/FileSender.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

// One connection's file work. Its receiver and sender are used only on its queue.
struct FileTransfers::Transfers {
    DispatchQueue queue;
    std::shared_ptr<FileReceiver> receiver;
    std::shared_ptr<FileSender> sender;

    Transfers(LinkServices& link, const std::weak_ptr<Conn>& conn)
        : queue("corvaneconsole.files", link.queue().clock()),
          receiver(std::make_shared<FileReceiver>(link.config().dryRun, link.logFunction())),
          sender(std::make_shared<FileSender>([ref = LinkRef(link), conn](const Message& msg) { ref.send(conn, msg); },
                                              link.logFunction(), link.queue().clock())) {}
};

FileTransfers::FileTransfers(LinkServices& link) : link_(link) {}

FileTransfers::~FileTransfers() {
    // Connections still open when the server goes end their file work as a close would.
    auto all = std::move(transfers_);
    for (auto& [conn, t] : all) {
        t->queue.async([t] {
            t->receiver->dropAll();
            t->sender->abort(std::nullopt);
        });
    }
}

FileTransfers::Transfers& FileTransfers::of(Conn& conn) {
    auto& slot = transfers_[&conn];
    if (!slot) slot = std::make_shared<Transfers>(link_, conn.weak_from_this());
    return *slot;
}

void FileTransfers::work(Conn& conn, const Message& msg,
                         std::function<void(FileReceiver&, FileSender&, const Reply&)> work) {
    const auto id = Fields::id(msg);
    auto& t = of(conn);
    LinkRef link(link_);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    t.queue.async([id, link, weakConn, receiver = t.receiver, sender = t.sender, work = std::move(work)] {
        const Reply reply = [&](const Message& m) { link.send(weakConn, m); };
        try {
            work(*receiver, *sender, reply);
        } catch (const std::exception&) {
            if (id) reply(Replies::error(Replies::failureOf(std::current_exception(), "failed"), id));
        }
    });
}

void FileTransfers::upload(Conn& conn, const Message& msg) {
    work(conn, msg, [msg](FileReceiver& files, FileSender&, const Reply& reply) { files.handle(msg, reply); });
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
    for (const auto& [conn, t] : transfers_) t->queue.async([sender = t->sender, code] { sender->abort(code); });
}

void FileTransfers::offer(std::vector<std::string> paths, const std::string& pid) {
    LinkRef(link_).async([this, paths = std::move(paths), pid](LinkServices& link) {
        auto session = sessionForUser(link, pid);
        if (!session) return;
        auto& conn = *session;
        const std::string name = conn.phone->displayName();
        auto& t = of(conn);
        LinkRef ref(link);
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
