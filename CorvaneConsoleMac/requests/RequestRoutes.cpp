// The message types of the request interfaces in this folder, with their gates.
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "CorvaneCore/requests/Fields.h"

namespace corvane {

// The lock rule asks present() first because calling through an empty `runs` throws NotSupported
// in the middle of the gate test. With false, a locked Mac simply refuses the run as "locked".
void RunRequests::addRoutes(MessageRoutes& routes, Served<RunRequests> runs) {
    routes.add(
        "run", Gate::approvalRefuses | Gates::standard, [runs](Request& r) { runs->run(r.conn, r.msg); },
        // Without runs installed, nothing counts as safe while locked.
        [runs](const Request& r) { return runs.present() && runs->mayRunWhileLocked(Fields::objects(r.msg, "steps")); });
}

void TimerRequests::addRoutes(MessageRoutes& routes, Served<TimerRequests> timers) {
    routes.add("timer.cancel", Gates::atOnce, [timers](Request& r) { timers->cancel(r.conn, r.msg); });
}

void CommandRequests::addRoutes(MessageRoutes& routes, Served<CommandRequests> commands) {
    routes.add("cmd.propose", Gates::standard, [commands](Request& r) { commands->propose(r.conn, r.msg); });
    routes.add("cmd.list", Gates::standard, [commands](Request& r) { commands->list(r.conn, r.msg); });
}

void MacRequests::addRoutes(MessageRoutes& routes, Served<MacRequests> mac) {
    routes.add("phone.info", Gates::atOnce, [mac](Request& r) { mac->phoneInfo(r.conn, r.msg); });
    routes.add("wake.send", Gates::network, [mac](Request& r) { mac->wakeSend(r.conn, r.msg); });
    routes.add("apps.list", Gates::standard, [mac](Request& r) { mac->appsList(r.conn, r.msg); });
    routes.add("clip.set", Gates::standard, [mac](Request& r) { mac->clipSet(r.conn, r.msg); });
    routes.add("clip.get", Gates::standard, [mac](Request& r) { mac->clipGet(r.conn, r.msg); });
    routes.add("shortcuts.list", Gates::standard, [mac](Request& r) { mac->shortcutsList(r.conn, r.msg); });
}

void FileRequests::addRoutes(MessageRoutes& routes, Served<FileRequests> files) {
    routes.add("dl.ack", Gates::atOnce, [files](Request& r) { files->ack(r.conn, r.msg); });
    routes.add("file.decline", Gates::atOnce, [files](Request& r) { files->decline(r.conn, r.msg); });
    // Without an "id" there is no transfer to name, so the message is dropped here, even after the
    // area has left.
    routes.add("file.cancel", Gates::atOnce, [files](Request& r) {
        if (r.id) files->cancel(r.conn, *r.id);
    });
    // The three types share one handler, which is not given the type separately and has to tell
    // them apart from the message.
    for (const char* type : {"file.begin", "file.chunk", "file.end"})
        routes.add(type, Gates::standard, [files](Request& r) { files->upload(r.conn, r.msg); });
    routes.add("files.list", Gates::standard, [files](Request& r) { files->list(r.conn, r.msg); });
    routes.add("file.get", Gates::standard, [files](Request& r) { files->get(r.conn, r.msg); });
    routes.add("file.take", Gates::standard, [files](Request& r) { files->take(r.conn, r.msg); });
}

void TextOfferRequests::addRoutes(MessageRoutes& routes, Served<TextOfferRequests> offers) {
    routes.add("clip.decline", Gates::atOnce, [offers](Request& r) { offers->declined(r.conn, r.msg); });
}

void LiveStateRequests::addRoutes(MessageRoutes& routes, Served<LiveStateRequests> live) {
    routes.add("sub", Gates::atOnce, [live](Request& r) { live->sub(r.conn, r.msg); });
}

// ---- who subscribes to what -------------------------------------------------------------------

const std::set<std::string>& LiveStateRequests::topicsOf(const Conn& conn) const {
    // Static, because the method returns a reference that must outlive the call. A reference to a
    // session's own topics lasts only until that session is forgotten, and its contents change
    // with the next "sub".
    static const std::set<std::string> none;
    auto it = sessions_.find(&conn);
    return it == sessions_.end() ? none : it->second.topics;
}

// The order is that of the map's keys, the connection addresses, so it stays the same between
// calls while the sessions do. The returned pointers keep the connections alive for the caller.
std::vector<std::shared_ptr<Conn>> LiveStateRequests::subscribers(const std::string& topic) const {
    std::vector<std::shared_ptr<Conn>> out;
    for (const auto& [key, session] : sessions_) {
        auto conn = session.conn.lock();
        // A session can still be listed after its connection has gone or before it is active, so
        // both are checked here. Expired entries are skipped, not erased; forget() does that.
        if (conn && conn->state == Conn::State::active && session.topics.contains(topic)) out.push_back(conn);
    }
    return out;
}

// Replaces the topics instead of adding to them: a session on {a, b} that sends {b, c} ends with
// {b, c}, and `added` is {c}. An empty list drops every topic, and duplicates collapse in the set.
void LiveStateRequests::sub(Conn& conn, const Message& msg) {
    auto listed = Fields::strings(msg, "topics");
    std::set<std::string> topics(listed.begin(), listed.end());
    // Creates the entry on the first "sub". The key is a bare address that a later connection may
    // reuse, so forget() has to be called when a connection closes, or the new one would inherit
    // old topics.
    Session& session = sessions_[&conn];
    session.conn = conn.weak_from_this();
    std::set<std::string> added;
    for (const auto& topic : topics)
        if (!session.topics.contains(topic)) added.insert(topic);
    // Only after the comparison above, which needs the old topics, and before subscribed(), so
    // that topicsOf() and subscribers() already give the new ones there. The hook is called even
    // when nothing was added.
    session.topics = std::move(topics);
    subscribed(conn, added);
}

}  // namespace corvane
