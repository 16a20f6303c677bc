/*
 * Answers the phone's requests for the app list, the shortcuts and the clipboard, and turns down
 * the wake signal. The handlers read the message on the server queue, pass the slow or main-queue
 * part to another queue and return at once. Those blocks hold the connection weakly, and their
 * replies go back through the server queue. A RunFailure has to be thrown before that hop, while
 * the dispatcher can still catch it; after it, an error must be sent as a reply.
 */
#include "CorvaneConsoleMac/requests/MacSmallRequests.h"

#include <algorithm>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Shortcuts.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

namespace {

// Sends `reply` to the connection from the server queue, when both are still there.
void replyFromServerQueue(Conn& conn, Message reply) {
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    auto server = conn.server.lock();
    if (!server) return;
    server->queue.async([weakConn, reply = std::move(reply)] {
        if (auto c = weakConn.lock()) c->send(reply);
    });
}

// Work that may block for a while (it runs a tool or waits on the network), shared by the
// requests that need it so that none of it holds the server or the main queue. Never destroyed:
// work may still be queued on it while the program exits.
DispatchQueue& backgroundQueue() {
    static auto* queue = new DispatchQueue("corvaneconsole.background");
    return *queue;
}

}  // namespace

// Fills a page from index `offset` until the next app would push the estimated size over the
// budget. With 120 apps, an offset of 50 and room for 40 of them, entries 50 to 89 go out and
// "next" is 90. An offset past the end gives an empty page without "next".
Message MacSmallRequests::appsPage(const std::vector<std::pair<std::string, std::string>>& apps, std::int64_t offset,
                                   std::int64_t id) {
    Message page = Message::array();
    std::size_t used = appsPageStart;
    std::size_t next = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    for (; next < apps.size(); ++next) {
        const auto& [appID, name] = apps[next];
        const std::size_t cost = appID.size() + name.size() + appsPerAppCost;
        if (used + cost > appsPageBudget) break;
        page.push_back({{"app_id", appID}, {"name", name}});
        used += cost;
    }
    Message reply{{"t", "apps"}, {"id", id}, {"apps", std::move(page)}};
    if (next < apps.size()) reply["next"] = static_cast<std::int64_t>(next);
    return reply;
}

void MacSmallRequests::appsList(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    const std::int64_t offset = std::max<std::int64_t>(Fields::integer(msg, "offset").value_or(0), 0);
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    std::weak_ptr<Server> weakServer = conn.server;
    DispatchQueue::main().async([weakConn, weakServer, id, offset] {
        auto server = weakServer.lock();
        auto c = weakConn.lock();
        if (!server || !c) return;
        // `offset` is an index into the list as installedApps() returns it now, not as it was for
        // the page before.
        replyFromServerQueue(*c, appsPage(server->actions.installedApps(), offset, id));
    });
}

void MacSmallRequests::shortcutsList(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    backgroundQueue().async([weakConn, id] {
        auto names = Shortcuts::list();
        // Locked only after the list is read, so a slow read does not keep a closed connection
        // alive.
        auto c = weakConn.lock();
        if (!c) return;
        if (!names) {
            replyFromServerQueue(*c, {{"t", "err"}, {"id", id}, {"code", "failed"}, {"msg", "Couldn't read your shortcuts"}});
            return;
        }
        // The size test matters: resize() on a shorter list would pad it with empty names.
        if (names->size() > maxShortcuts) names->resize(maxShortcuts);
        replyFromServerQueue(*c, {{"t", "shortcuts"}, {"id", id}, {"shortcuts", std::move(*names)}});
    });
}

void MacSmallRequests::wakeSend(Conn&, const Message&) { throw RunFailure("not_supported", std::string("wake.send")); }

void MacSmallRequests::clipSet(Conn& conn, const Message& msg) {
    auto text = Fields::string(msg, "text");
    if (!text) throw RunFailure("bad_request");
    // Counted in bytes, and refused whole, where clipGet shortens its text instead.
    if (text->size() > ClipText::maxBytes) throw RunFailure("too_large");
    const std::int64_t id = Fields::id(msg).value_or(0);
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    // `dryRun_` is copied so that the block never reaches through `this`, which may be gone when
    // it runs.
    DispatchQueue::main().async([weakConn, text = std::move(*text), id, dryRun = dryRun_] {
        if (!dryRun) {
            auto& pasteboard = platform::Pasteboard::general();
            // The pasteboard has to be cleared before new text is written to it.
            pasteboard.clearContents();
            pasteboard.setString(text);
        }
        if (auto c = weakConn.lock()) replyFromServerQueue(*c, {{"t", "ok"}, {"id", id}});
    });
}

void MacSmallRequests::clipGet(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    std::weak_ptr<Conn> weakConn = conn.shared_from_this();
    DispatchQueue::main().async([weakConn, id] {
        // A pasteboard without text is answered with an empty string, not an error.
        auto limited = ClipText::limit(platform::Pasteboard::general().string().value_or(""));
        if (auto c = weakConn.lock())
            replyFromServerQueue(*c, {{"t", "clip"}, {"id", id}, {"text", limited.text}, {"truncated", limited.truncated}});
    });
}

}  // namespace corvane
