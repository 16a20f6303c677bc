/*
 * Reaches a phone's connection for other areas: a queued send, dropped if the connection has gone
 * by then, and a session lookup that warns the user and returns null when the phone has none.
 */
#include "CorvaneConsoleMac/link/ServerServices.h"

#include "CorvaneConsoleMac/link/Conn.h"

namespace corvane {

void ServerRef::send(std::weak_ptr<Conn> conn, Message msg) const {
    async([conn = std::move(conn), msg = std::move(msg)](ServerServices&) {
        if (auto c = conn.lock()) c->send(msg);
    });
}

std::shared_ptr<Conn> sessionForUser(ServerServices& server, const std::string& pid) {
    auto sessions = server.sessions(pid);
    if (!sessions.empty()) return sessions.front();
    server.tellUI([](ServerUI& ui) { ui.warn("The phone isn't connected", "Open Corvane Remote on the phone, then try again."); });
    return nullptr;
}

}  // namespace corvane
