#pragma once
// The request interfaces of the areas in this folder. Each one declares the message types it
// handles, with their gates (`declare`, from `Requests`): an area that implements it is routed
// those types when it is installed. An area implementing several overrides `declare` and calls
// each interface's.
//
// A type whose area has left the table (it was cleared) is answered
// {"t":"err","id":id,"code":"not_supported","detail":type} when it carries an "id", and met with
// silence otherwise.
//
// All calls come on the server queue, after the type's gates, in the order the phone sent its
// messages. A handler that works on another queue hops back to the server queue before it replies
// through `Conn::send`. Errors: a `RunFailure` or any other exception thrown here is answered by
// the dispatcher (with "id" only when the request had one; "bad_request" for non-`RunFailure`s).
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/requests/MessageRoutes.h"
#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;

// "run", with the rule that lets some runs past the lock.
class RunRequests : public virtual Requests {
public:
    virtual void run(Conn& conn, const Message& msg) = 0;
    // Whether these steps may run while the screen is locked; `steps` is empty when the
    // request's "steps" is absent or not a list of objects.
    virtual bool mayRunWhileLocked(const std::vector<Message>& steps) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<RunRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<RunRequests> runs);
};

// "timer.cancel" (taken at once).
class TimerRequests : public virtual Requests {
public:
    virtual void cancel(Conn& conn, const Message& msg) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<TimerRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<TimerRequests> timers);
};

// "cmd.propose" and "cmd.list".
class CommandRequests : public virtual Requests {
public:
    virtual void propose(Conn& conn, const Message& msg) = 0;
    virtual void list(Conn& conn, const Message& msg) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<CommandRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<CommandRequests> commands);
};

// The small requests: "apps.list", "clip.set", "clip.get", "shortcuts.list" (gated), "wake.send"
// (stopped by pausing alone) and "phone.info" (taken at once).
class MacRequests : public virtual Requests {
public:
    virtual void phoneInfo(Conn& conn, const Message& msg) = 0;
    virtual void appsList(Conn& conn, const Message& msg) = 0;
    virtual void clipSet(Conn& conn, const Message& msg) = 0;
    virtual void clipGet(Conn& conn, const Message& msg) = 0;
    virtual void shortcutsList(Conn& conn, const Message& msg) = 0;
    virtual void wakeSend(Conn& conn, const Message& msg) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<MacRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<MacRequests> mac);
};

// File transfer in both directions. "dl.ack", "file.decline" and "file.cancel" are taken at once;
// the rest are gated. `cancel` gets only requests that carry an "id".
class FileRequests : public virtual Requests {
public:
    // "file.begin", "file.chunk", "file.end".
    virtual void upload(Conn& conn, const Message& msg) = 0;
    virtual void list(Conn& conn, const Message& msg) = 0;     // "files.list"
    virtual void get(Conn& conn, const Message& msg) = 0;      // "file.get"
    virtual void take(Conn& conn, const Message& msg) = 0;     // "file.take"
    virtual void ack(Conn& conn, const Message& msg) = 0;      // "dl.ack"
    virtual void decline(Conn& conn, const Message& msg) = 0;  // "file.decline"
    virtual void cancel(Conn& conn, std::int64_t id) = 0;      // "file.cancel"
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<FileRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<FileRequests> files);
};

// "clip.decline" (taken at once): the phone turned down a clipboard-text offer.
class TextOfferRequests : public virtual Requests {
public:
    virtual void declined(Conn& conn, const Message& msg) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<TextOfferRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<TextOfferRequests> offers);
};

// "sub" (taken at once), and who subscribes to what: a session's topics are those of its last
// "sub" until its connection closes.
class LiveStateRequests : public virtual Requests {
public:
    // The topics of the session's last "sub"; none before its first.
    const std::set<std::string>& topicsOf(const Conn& conn) const;
    // The active sessions subscribed to `topic`, in a steady order.
    std::vector<std::shared_ptr<Conn>> subscribers(const std::string& topic) const;
    bool hasSubscriber(const std::string& topic) const { return !subscribers(topic).empty(); }

    // Replaces the session's topics with those of its "sub", then calls `subscribed`.
    void sub(Conn& conn, const Message& msg);

    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<LiveStateRequests>(*this)); }
    static void addRoutes(MessageRoutes& routes, Served<LiveStateRequests> live);

protected:
    // After a "sub" replaced the session's topics; `added` are those this very message added.
    virtual void subscribed(Conn& conn, const std::set<std::string>& added) = 0;
    // The connection closed: its topics go.
    void forget(const Conn& conn) { sessions_.erase(&conn); }

private:
    struct Session {
        std::weak_ptr<Conn> conn;
        std::set<std::string> topics;
    };
    std::map<const Conn*, Session> sessions_;
};

// What the dispatcher reads of the permission watcher: the Accessibility trust at its last look,
// which decides whether input from a phone nudges the user to allow control.
class PermissionState {
public:
    virtual ~PermissionState() = default;
    virtual bool trusted() const = 0;
};

}  // namespace corvane
