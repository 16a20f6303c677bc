// File transfers between phones and the Mac: the connection's receiver and sender and the runner
// that takes their work off the server queue, the dispatcher's file slot, the files the user
// offers from the menu, and the downloads that pausing and locking end.
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/requests/FileReceiver.h"
#include "CorvaneConsoleMac/requests/FileSender.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// Sends on the connection from the server queue, if both still exist by then. Called on the file
// queue, which never holds the connection itself.
void sendFromServerQueue(const std::weak_ptr<Server>& server, const std::weak_ptr<Conn>& conn, Message msg) {
    auto s = server.lock();
    if (!s) return;
    s->queue.async([conn, msg = std::move(msg)] {
        if (auto c = conn.lock()) c->send(msg);
    });
}

}  // namespace

// ---- the connection's file work ------------------------------------------------------------------

std::shared_ptr<FileReceiver> Conn::files() {
    std::lock_guard lock(fileMutex_);
    if (!files_) {
        auto s = server.lock();
        files_ = std::make_shared<FileReceiver>(s && s->cfg.dryRun, s ? s->log : LogFunction([](const std::string&) {}));
    }
    return files_;
}

std::shared_ptr<FileSender> Conn::sender() {
    std::lock_guard lock(fileMutex_);
    if (!sender_) {
        auto s = server.lock();
        std::weak_ptr<Server> weakServer = s;
        std::weak_ptr<Conn> weakConn = weak_from_this();
        sender_ = std::make_shared<FileSender>(
            [weakServer, weakConn](const Message& msg) { sendFromServerQueue(weakServer, weakConn, msg); },
            s ? s->log : LogFunction([](const std::string&) {}), queue_.clock());
    }
    return sender_;
}

void Conn::fileWork(const Message& msg, std::function<void(const FileReply&)> work) {
    const auto id = Fields::id(msg);
    std::weak_ptr<Server> weakServer = server;
    std::weak_ptr<Conn> weakConn = weak_from_this();
    fileQueue().async([id, weakServer, weakConn, work = std::move(work)] {
        const FileReply reply = [&](const Message& m) { sendFromServerQueue(weakServer, weakConn, m); };
        try {
            work(reply);
        } catch (const RunFailure& failure) {
            if (id) reply(Replies::error(failure, id));
        } catch (const std::exception&) {
            if (id) reply(Replies::error("failed", id));
        }
    });
}

void Conn::endFileWork() {
    std::shared_ptr<FileReceiver> receiver;
    std::shared_ptr<FileSender> outgoing;
    {
        std::lock_guard lock(fileMutex_);
        receiver = files_;
        outgoing = sender_;
    }
    if (!receiver && !outgoing) return;
    // Should the queue go with the connection before this runs, the receiver's and the sender's
    // own ends still delete the partial files and close what is open.
    fileQueue().async([receiver, outgoing] {
        if (receiver) receiver->dropAll();
        if (outgoing) outgoing->abort(std::nullopt);
    });
}

// ---- the dispatcher's file slot --------------------------------------------------------------------

namespace {

class FileTransfers final : public FileRequests {
public:
    void upload(Conn& conn, const Message& msg) override {
        conn.fileWork(msg, [files = conn.files(), msg](const Conn::FileReply& reply) { files->handle(msg, reply); });
    }
    void list(Conn& conn, const Message& msg) override {
        conn.fileWork(msg, [sender = conn.sender(), msg](const Conn::FileReply&) { sender->list(msg); });
    }
    void get(Conn& conn, const Message& msg) override {
        conn.fileWork(msg, [sender = conn.sender(), msg](const Conn::FileReply&) { sender->get(msg); });
    }
    void take(Conn& conn, const Message& msg) override {
        conn.fileWork(msg, [sender = conn.sender(), msg](const Conn::FileReply&) { sender->take(msg); });
    }
    void ack(Conn& conn, const Message& msg) override {
        conn.fileQueue().async([sender = conn.sender(), msg] { sender->ack(msg); });
    }
    void decline(Conn& conn, const Message& msg) override {
        conn.fileQueue().async([sender = conn.sender(), msg] { sender->decline(msg); });
    }
    void cancel(Conn& conn, std::int64_t id) override {
        conn.fileQueue().async([sender = conn.sender(), files = conn.files(), id] {
            sender->cancel(id);
            files->drop(id);
        });
    }
};

}  // namespace

void Server::installFileRequests() { requests.files = std::make_shared<FileTransfers>(); }

// ---- files offered from the Mac --------------------------------------------------------------------

void Server::offer(std::vector<std::string> paths, const std::string& pid) {
    queue.async([weak = weak_from_this(), paths = std::move(paths), pid] {
        auto s = weak.lock();
        if (!s) return;
        std::shared_ptr<Conn> conn;
        for (const auto& [key, c] : s->conns)
            if (!conn && c->state == Conn::State::active && c->phone && c->phone->pid == pid) conn = c;
        if (!conn) {
            s->tellUI([](ServerUI& ui) {
                ui.warn("The phone isn't connected", "Open Corvane Remote on the phone, then try again.");
            });
            return;
        }
        const std::string name = conn->phone->displayName();
        auto sender = conn->sender();
        // Installed on the file queue, before the offers, because the sender reads it there.
        conn->fileQueue().async([sender, weak, name] {
            sender->onDeclined = [weak, name](const std::string& file) {
                if (auto server = weak.lock())
                    server->tellUI([file, name](ServerUI& ui) {
                        ui.warn("\u201C" + file + "\u201D wasn't sent", name + " didn't take the file.");
                    });
            };
        });
        for (const auto& path : paths)
            conn->fileQueue().async([sender, weak, path] {
                try {
                    sender->offer(path);
                } catch (const RunFailure& failure) {
                    if (auto server = weak.lock())
                        server->tellUI([text = failure.msg().value_or("It can't be read.")](ServerUI& ui) {
                            ui.warn("Couldn't send the file", text);
                        });
                }
            });
    });
}

void Server::abortDownloads(const std::string& code) {
    for (const auto& [key, conn] : conns)
        conn->fileQueue().async([sender = conn->sender(), code] { sender->abort(code); });
}

}  // namespace corvane
