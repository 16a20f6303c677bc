#pragma once
// File transfers between phones and the Mac: each connection's receiver (uploads) and sender
// (listing, downloads and the files the user offers from the menu), and the connection's own
// serial file queue that takes their work off the server queue.
//
// The dispatcher's file slot, the menu's "Send file…", and the downloads that pausing and locking
// end all come through here.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class FileReceiver;
class FileSender;

class FileTransfers final : public Area, public FileRequests {
public:
    explicit FileTransfers(ServerServices& server);
    ~FileTransfers() override;

    void upload(Conn& conn, const Message& msg) override;
    void list(Conn& conn, const Message& msg) override;
    void get(Conn& conn, const Message& msg) override;
    void take(Conn& conn, const Message& msg) override;
    void ack(Conn& conn, const Message& msg) override;
    void decline(Conn& conn, const Message& msg) override;
    void cancel(Conn& conn, std::int64_t id) override;

    // From the main thread, with the files the user chose for a phone: each is offered to its
    // session, in order, on the connection's file queue; every problem is a warning.
    void offer(std::vector<std::string> paths, const std::string& pid);

    // As the program quits, from any thread: the temporary files of every open upload go.
    static void removeTemporaryFiles();

    // Sweeps away what a killed run of the program left in the temporary folder.
    void start() override;
    // The uploads are dropped at once, with the chunks still waiting for the disk, and the
    // downloads end without a message.
    void connectionClosed(Conn& conn) override;
    // Every download of every connection ends with {"t":"err","id":id,"code":code}.
    void controlStopped(const std::string& code) override;
    // Takes a chunk to the connection's file queue while neither the lock nor the pause stops it;
    // otherwise the dispatcher answers it as it answers any upload message.
    LinkEvents::ChunkShortcut chunkShortcut(Conn& conn) override;

private:
    struct Transfers;
    using Reply = std::function<void(const Message&)>;

    // The connection's transfers, made on first use.
    Transfers& of(Conn& conn);
    // Runs `work` on the connection's file queue with a reply function that sends from the server
    // queue, in the order the file queue replies. A failure it throws is answered when the request
    // had an "id".
    void work(Conn& conn, const Message& msg, std::function<void(FileReceiver&, FileSender&, const Reply&)> work);
    // The same, from any thread, on transfers already made.
    static void work(Transfers& t, std::optional<std::int64_t> id,
                     std::function<void(FileReceiver&, FileSender&, const Reply&)> work);

    ServerServices& server_;
    std::map<const Conn*, std::shared_ptr<Transfers>> transfers_;
    // Deletes files for the server queue, which never waits for the disk, and for connections
    // whose file queues are busy writing.
    std::shared_ptr<DispatchQueue> cleanup_;
};

}  // namespace corvane
