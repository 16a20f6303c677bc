/*
 * Answers a phone's one-off requests. A handler reads the fields it needs at once, then leaves the
 * slow part, or the part tied to the main thread, to another queue, and the block there sends the
 * reply. These blocks hold a ServerRef and a weak connection rather than the Conn, so a waiting
 * request doesn't keep a closed connection alive. appsPage and shortcutsReply build their replies
 * from plain lists within a size budget and touch no shared state.
 */
#include "CorvaneConsoleMac/requests/SmallRequests.h"

#include <algorithm>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Shortcuts.h"
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/tv/TVNetwork.h"
#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/Replies.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

namespace {

constexpr std::size_t maxPhoneNameCharacters = 60;

// Work that may block for a while (it runs a tool or waits on the network), shared by the
// requests that need it so that none of it holds the server or the main queue. Never destroyed:
// work may still be queued on it while the program exits.
DispatchQueue& backgroundQueue() {
    // Built on the first call, and only once even when two threads get here together, as C++
    // promises for a local static.
    static auto* queue = new DispatchQueue("corvaneconsole.background");
    return *queue;
}

}  // namespace

// Fills the page until the next app would pass the budget, and gives that app's index as "next",
// where a later request goes on. With apps whose two texts take 100 bytes together, each costs
// 130: 90 of them bring the count from 200 to 11900, the 91st would make 12030, so a page from
// offset 0 ends with "next" 90.
Message SmallRequests::appsPage(const std::vector<std::pair<std::string, std::string>>& apps, std::int64_t offset,
                                   std::int64_t id) {
    Message page = Message::array();
    std::size_t used = appsPageStart;
    // A negative offset becomes 0 before the cast, which would turn -1 into a huge index. An
    // offset at or past the end skips the loop and gives an empty page without "next".
    std::size_t next = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    for (; next < apps.size(); ++next) {
        // The system's names reach the phone mended where they are not UTF-8.
        const std::string appID = Characters::validUTF8(apps[next].first), name = Characters::validUTF8(apps[next].second);
        const std::size_t cost = Messages::encodedTextSize(appID) + Messages::encodedTextSize(name) + appsPerAppCost;
        if (used + cost > appsPageBudget) break;
        page.push_back({{"app_id", appID}, {"name", name}});
        used += cost;
    }
    Message reply{{"t", "apps"}, {"id", id}, {"apps", std::move(page)}};
    if (next < apps.size()) reply["next"] = static_cast<std::int64_t>(next);
    return reply;
}

void SmallRequests::phoneInfo(Conn& conn, const Message& msg) {
    auto given = Fields::string(msg, "name");
    if (!given || !conn.phone) return;
    // Trimming comes before the cut so that leading spaces don't use up the 60 characters. The cut
    // name is also the one stored and compared, so a longer name sent again counts as unchanged.
    std::string name(Characters::firstCharacters(Characters::trimmed(*given), maxPhoneNameCharacters));
    // Phones repeat their name on every connect; only a real change touches the store.
    if (name.empty() || name == conn.phone->name) return;
    // The connection's copy changes along with the store because the next comparison reads it. The
    // report comes last, when both hold the new name.
    server_.store().setPhoneName(conn.phone->pid, name);
    conn.phone->name = name;
    server_.connectionsChanged();
}

void SmallRequests::appsList(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    const std::int64_t offset = std::max<std::int64_t>(Fields::integer(msg, "offset").value_or(0), 0);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    // The engine lives as long as the program; the reply goes only while the server does.
    DispatchQueue::main().async([server = ServerRef(server_), actions = &actions_, weakConn, id, offset] {
        // A phone that left while this waited in the queue is dropped before the app list is read.
        if (weakConn.expired()) return;
        server.send(weakConn, appsPage(actions->installedApps(), offset, id));
    });
}

void SmallRequests::shortcutsList(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    backgroundQueue().async([server = ServerRef(server_), weakConn, id] {
        if (weakConn.expired()) return;
        auto names = Shortcuts::list();
        // Only a missing list is a failure. A user without shortcuts gets the normal reply with an
        // empty array.
        if (!names) {
            server.send(weakConn, Replies::error("failed", id, std::nullopt, "Couldn't read your shortcuts"));
            return;
        }
        server.send(weakConn, shortcutsReply(std::move(*names), id));
    });
}

// Keeps the names in order up to the first one over a limit, even if a shorter one further on
// would still fit. Names of 97 bytes cost 100 each, so 150 of them fill the 15000 exactly and the
// 151st ends the list; names of 10 bytes cost 13 and stop at the 500 count instead.
Message SmallRequests::shortcutsReply(std::vector<std::string> names, std::int64_t id) {
    Message list = Message::array();
    std::size_t used = 0;
    for (auto& name : names) {
        if (list.size() == maxShortcuts) break;
        name = Characters::validUTF8(name);
        used += Messages::encodedTextSize(name) + 3;
        if (used > shortcutsBudget) break;
        list.push_back(std::move(name));
    }
    return {{"t", "shortcuts"}, {"id", id}, {"shortcuts", std::move(list)}};
}

void SmallRequests::wakeSend(Conn& conn, const Message& msg) {
    const auto given = Fields::id(msg);
    // Gives the raw field, or null when the message lacks it, so WakeFor judges a missing field
    // and a malformed one in the same place.
    auto field = [&](const char* key) -> const Message* {
        auto it = msg.find(key);
        return it == msg.end() ? nullptr : &*it;
    };
    auto macs = WakeFor::macs(field("macs"));
    // This refusal carries an id only if the phone gave one; the replies after the send fall back
    // to 0.
    if (!macs) return conn.send(Replies::error("bad_request", given));
    auto hosts = WakeFor::hosts(field("hosts"));
    const std::int64_t id = given.value_or(0);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    // Sending blocks for about half a second, on the TV side's network queue.
    tvNetworkQueue().async([server = ServerRef(server_), weakConn, id, macs = std::move(*macs), hosts = std::move(hosts)] {
        // The connection isn't looked at first, so the signal goes out even if the phone has left
        // by now. An "ok" means that at least one packet was sent, not that the device woke.
        const int n = WakeSender::send(macs, hosts);
        server.log("sent the wake signal for a phone: " + std::to_string(n) + " packet" + (n == 1 ? "" : "s"));
        server.send(weakConn, n <= 0 ? Replies::error("failed", id, std::nullopt, "This Mac couldn't send the wake signal.")
                                   : Replies::ok(id));
    });
}

void SmallRequests::clipSet(Conn& conn, const Message& msg) {
    auto text = Fields::string(msg, "text");
    if (!text) throw RunFailure("bad_request");
    // The limit counts bytes, not characters, and a text of exactly maxBytes passes. Both refusals
    // leave as a RunFailure for the caller, before anything is queued.
    if (text->size() > ClipText::maxBytes) throw RunFailure("too_large");
    const std::int64_t id = Fields::id(msg).value_or(0);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    DispatchQueue::main().async([server = ServerRef(server_), weakConn, text = std::move(*text), id,
                                 dryRun = server_.config().dryRun] {
        if (!dryRun) {
            auto& pasteboard = platform::Pasteboard::general();
            // AppKit wants the pasteboard cleared before a write: this drops the old contents in
            // all their types and makes this program the owner.
            pasteboard.clearContents();
            pasteboard.setString(text);
        }
        server.send(weakConn, Replies::ok(id));
    });
}

void SmallRequests::clipGet(Conn& conn, const Message& msg) {
    const std::int64_t id = Fields::id(msg).value_or(0);
    std::weak_ptr<Conn> weakConn = conn.weak_from_this();
    DispatchQueue::main().async([server = ServerRef(server_), weakConn, id] {
        // A pasteboard without text, such as one holding only an image, is answered with an empty
        // text and not with an error.
        auto limited = ClipText::limit(platform::Pasteboard::general().string().value_or(""));
        server.send(weakConn, {{"t", "clip"}, {"id", id}, {"text", limited.text}, {"truncated", limited.truncated}});
    });
}

}  // namespace corvane
