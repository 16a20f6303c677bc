/*
 * Pushes text to a phone's session and remembers the number of each push that was sent, so that a
 * refusal can be matched to it. sendText returns before the outcome is known: its work runs on the
 * server queue, and warnings go back through tellUI. A number waits until the phone declines it or
 * the connection closes.
 */
#include "CorvaneConsoleMac/requests/TextOffers.h"

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneCore/link/Spec.h"
#include "CorvaneCore/requests/Fields.h"

namespace corvane {

void TextOffers::sendText(std::string text, bool truncated, const std::string& pid) {
    ServerRef(server_).async([this, text = std::move(text), truncated, pid](ServerServices& server) {
        auto session = sessionForUser(server, pid);
        if (!session) return;
        auto& conn = *session;
        const std::string name = conn.phone->displayName();
        if (!Spec::versionIsAtLeast(conn.protoVersion, Spec::clipPushVersion)) {
            server.tellUI([name](ServerUI& ui) {
                ui.warn("Update Corvane Remote on " + name,
                        "This version of the phone app can't receive text yet. Update it from the App Store or "
                        "Google Play, then try again.");
            });
            return;
        }
        auto& offers = offers_[&conn];
        // The number is used up even when the send fails: after a failed push 1 the next is 2.
        const std::int64_t push = offers.next++;
        if (!conn.trySend({{"t", "clip.push"}, {"push", push}, {"text", text}, {"truncated", truncated}})) {
            server.tellUI([name](ServerUI& ui) { ui.warn("The text wasn't sent", "It couldn't be sent to " + name + "."); });
            return;
        }
        offers.waiting.insert(push);
        server.log("sent clipboard text to " + name);
    });
}

void TextOffers::declined(Conn& conn, const Message& msg) {
    auto push = Fields::integer(msg, "push");
    auto it = offers_.find(&conn);
    // erase finds nothing for an unknown number or one already declined, so a repeated refusal
    // warns only once.
    if (!push || it == offers_.end() || !it->second.waiting.erase(*push) || !conn.phone) return;
    server_.tellUI([name = conn.phone->displayName()](ServerUI& ui) { ui.warn("The text wasn't sent", name + " didn't take it."); });
}

}  // namespace corvane
