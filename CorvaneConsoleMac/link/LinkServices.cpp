/*
 * Hands a message over to run with the link services, and picks the session a user's action goes
 * to, warning the user when the phone has none.
 */
#include "CorvaneConsoleMac/link/LinkServices.h"

#include "CorvaneConsoleMac/link/Conn.h"

namespace corvane {

void LinkRef::send(std::weak_ptr<Conn> conn, Message msg) const {
    async([conn = std::move(conn), msg = std::move(msg)](LinkServices&) {
        // A connection that is gone by now drops its message silently.
        if (auto c = conn.lock()) c->send(msg);
    });
}

std::shared_ptr<Conn> sessionForUser(LinkServices& link, const std::string& pid) {
    auto sessions = link.sessions(pid);
    if (!sessions.empty()) return sessions.front();
    link.tellUI([](ServerUI& ui) { ui.warn("The phone isn't connected", "Open Corvane Remote on the phone, then try again."); });
    return nullptr;
}

}  // namespace corvane
