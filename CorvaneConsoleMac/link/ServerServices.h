#pragma once
// What a feature area may ask of the server. The server implements it; an area gets it when
// it is built and never sees the server itself, so it cannot reach the server's state, nor another
// area's, other than through these calls.
//
// Unless said otherwise, every call is made on the server queue.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/ServerUI.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Conn;
class Store;

class ServerServices {
public:
    virtual ~ServerServices() = default;

    // The server queue. Every area keeps its state on it, and its clock times everything the
    // areas do. Any thread.
    virtual DispatchQueue& queue() = 0;
    virtual const Config& config() const = 0;
    virtual Store& store() = 0;
    // One line of the program's log. Any thread.
    virtual void log(const std::string& line) = 0;
    virtual LogFunction logFunction() const = 0;
    // Runs `work` on the main queue with the user interface, if there is one by then. Any thread.
    virtual void tellUI(std::function<void(ServerUI&)> work) = 0;
    // What a block on another queue may hold: it lets go of the server once that is gone.
    virtual std::weak_ptr<ServerServices> weakServer() = 0;

    // ---- sessions ------------------------------------------------------------------------------
    // The active sessions of one phone, in no particular order.
    virtual std::vector<std::shared_ptr<Conn>> sessions(const std::string& pid) const = 0;
    // To every active session.
    virtual void broadcast(const Message& msg) = 0;
    // The list of connected phones in the menu changes (a phone told its new name).
    virtual void connectionsChanged() = 0;

    // ---- the gates -------------------------------------------------------------------------------
    // Any thread.
    virtual bool paused() const = 0;
    // Any thread.
    virtual bool locked() const = 0;
    // The screen-lock watcher's findings: applied at once, even when they repeat the last one.
    virtual void setLocked(bool locked) = 0;
    virtual bool approvalOnScreen() const = 0;
    // Puts an approval on screen. While it is there runs are refused and input is dropped, so
    // every held key and button is let go first. `done` runs on the server queue with the
    // user's answer, exactly once, and only while the server exists.
    virtual void askApproval(const std::string& title, const std::string& detail, const std::string& allow,
                             std::function<void(bool allowed)> done) = 0;
};

// The first active session of the phone, for something the user sends it from the menu; when it
// has none, the user is told that the phone isn't connected.
std::shared_ptr<Conn> sessionForUser(ServerServices& server, const std::string& pid);

// The server as a block on another queue holds it: every call does nothing once it is gone.
class ServerRef {
public:
    explicit ServerRef(ServerServices& server) : weak_(server.weakServer()) {}

    // Runs `work` on the server queue, if the server still exists then.
    void async(std::function<void(ServerServices&)> work) const {
        auto server = weak_.lock();
        if (!server) return;
        server->queue().async([weak = weak_, work = std::move(work)] {
            if (auto l = weak.lock()) work(*l);
        });
    }

    // Sends `msg` on the connection from the server queue, if both still exist then.
    void send(std::weak_ptr<Conn> conn, Message msg) const;

    void log(const std::string& line) const {
        if (auto server = weak_.lock()) server->log(line);
    }

    void tellUI(std::function<void(ServerUI&)> work) const {
        if (auto server = weak_.lock()) server->tellUI(std::move(work));
    }

private:
    std::weak_ptr<ServerServices> weak_;
};

}  // namespace corvane
