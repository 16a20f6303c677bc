// Clipboard text that the user sends from the Mac's menu to one phone, and the phone turning it
// down. Every outcome the user must see is a warning; success shows only in the log.
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Fields.h"

namespace corvane {

namespace {

// The first active session of this phone.
std::shared_ptr<Conn> activeConnection(const std::map<const Conn*, std::shared_ptr<Conn>>& conns,
                                       const std::string& pid) {
    // The map is ordered by pointer, so "first" says nothing about age. That hardly matters, as
    // activate turns away a phone's older sessions.
    for (const auto& [key, conn] : conns)
        if (conn->state == Conn::State::active && conn->phone && conn->phone->pid == pid) return conn;
    return nullptr;
}

}  // namespace

// Can be called off the server queue: the lookup, the version check and the send happen together
// in one block there, so the session can't change between them.
void Server::sendText(std::string text, bool truncated, const std::string& pid) {
    queue.async([weak = weak_from_this(), text = std::move(text), truncated, pid] {
        auto s = weak.lock();
        if (!s) return;
        auto conn = activeConnection(s->conns, pid);
        if (!conn) {
            s->tellUI([](ServerUI& ui) {
                ui.warn("The phone isn't connected", "Open Corvane Remote on the phone, then try again.");
            });
            return;
        }
        // Copied out because the warning is shown later on the main queue, where the connection
        // must not be read.
        const std::string name = conn->phone->displayName();
        if (!Spec::versionIsAtLeast(conn->protoVersion, Spec::clipPushVersion)) {
            s->tellUI([name](ServerUI& ui) {
                ui.warn("Update Corvane Remote on " + name,
                        "This version of the phone app can't receive text yet. Update it from the App Store or "
                        "Google Play, then try again.");
            });
            return;
        }
        const std::int64_t push = conn->nextTextPush++;
        // Noted before the send, so that a refusal naming this number is recognised. Numbers are
        // counted per connection.
        conn->textPushes.insert(push);
        conn->send({{"t", "clip.push"}, {"push", push}, {"text", text}, {"truncated", truncated}});
        s->log("sent clipboard text to " + name);
    });
}

void Server::textDeclined(Conn& conn, const Message& msg) {
    auto push = Fields::integer(msg, "push");
    // Erasing makes each push good for one refusal: a second one, or a number never sent on this
    // connection, finds nothing and shows no warning.
    if (!push || !conn.textPushes.erase(*push) || !conn.phone) return;
    tellUI([name = conn.phone->displayName()](ServerUI& ui) { ui.warn("The text wasn't sent", name + " didn't take it."); });
}

}  // namespace corvane

namespace corvane {

namespace {

// Passes the phone's refusal on to the server, so that request handling needs only the
// TextOfferRequests interface.
class TextOffers final : public TextOfferRequests {
public:
    explicit TextOffers(Server& server) : server_(server) {}
    void declined(Conn& conn, const Message& msg) override { server_.textDeclined(conn, msg); }

private:
    Server& server_;
};

}  // namespace

// The handler keeps a plain reference, so it must not be used after the server is gone.
std::shared_ptr<TextOfferRequests> textOfferRequests(Server& server) { return std::make_shared<TextOffers>(server); }

}  // namespace corvane
