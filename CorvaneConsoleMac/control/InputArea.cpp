/*
 * Checks the holds on the server queue, where the held maps live, and releases a phone when a
 * session's last renewal is over a second old. A closed connection releases its own phone only. A
 * stop of control or an approval releases every phone.
 */
#include "CorvaneConsoleMac/control/InputArea.h"

#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Conn.h"

namespace corvane {

void InputArea::declare(MessageRoutes& routes) { InputRequests::addRoutes(routes, routes.serve<InputRequests>(input_)); }

void InputArea::start() {
    // The weak pointer keeps a tick from using a server that has gone.
    leaseTimer_.emplace(server_.queue(), seconds(leaseCheckInterval), [this, weak = server_.weakServer()] {
        if (weak.lock()) checkLeases();
    });
}

void InputArea::checkLeases() {
    const TimePoint now = server_.queue().clock().now();
    // Copied out first, because releaseAll erases from both maps.
    std::set<std::string> holding;
    for (const auto& [pid, keys] : input_.heldKeys) holding.insert(pid);
    for (const auto& [pid, buttons] : input_.heldButtons) holding.insert(pid);
    for (const auto& pid : holding) {
        if (!input_.holdsAnything(pid)) continue;
        for (const auto& conn : server_.sessions(pid))
            if (now - conn->lastHeld > seconds(holdLease)) {
                server_.log("hold lease expired; releasing");
                input_.releaseAll(pid);
                break;
            }
    }
}

void InputArea::connectionClosed(Conn& conn) {
    if (conn.phone) input_.releaseAll(conn.phone->pid);
}

void InputArea::controlStopped(const std::string&) { input_.releaseEveryone(); }

void InputArea::approvalShown() { input_.releaseEveryone(); }

}  // namespace corvane
