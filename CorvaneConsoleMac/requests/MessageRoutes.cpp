/*
 * Decides whether a message may reach its handler and keeps the table that leads there. A caller
 * finds the route by type, tests its gates with closedGate, then calls the handler.
 */
#include "CorvaneConsoleMac/requests/MessageRoutes.h"

#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneCore/requests/Replies.h"

namespace corvane {

void Request::err(const std::string& code, const std::optional<std::string>& detail,
                  const std::optional<std::string>& message) const {
    conn.send(Replies::error(code, id, detail, message));
}

void Request::errWithID(const std::string& code) const {
    if (id) err(code);
}

std::optional<Gate> closedGate(const ServerServices& server, Gate gates, const std::function<bool()>& passesLock) {
    if (server.approvalOnScreen()) {
        if (gates & Gate::approvalDrops) return Gate::approvalDrops;
        if (gates & Gate::approvalRefuses) return Gate::approvalRefuses;
    }
    // The lock rule is asked only while the Mac is locked. A message it lets through still has to
    // pass the pause gates below.
    if ((gates & Gate::locked) && server.locked() && !(passesLock && passesLock())) return Gate::locked;
    if ((gates & Gate::paused) && server.paused()) return Gate::paused;
    if ((gates & Gate::pausedAnswered) && server.paused()) return Gate::pausedAnswered;
    return std::nullopt;
}

void MessageRoutes::add(std::string type, Gate gates, Handler handler, LockRule passesLock) {
    routes_[std::move(type)] = Route{gates, std::move(handler), std::move(passesLock)};
}

const MessageRoutes::Route* MessageRoutes::find(std::string_view type) const {
    auto it = routes_.find(type);
    return it == routes_.end() ? nullptr : &it->second;
}

// Empties the slots that the handlers share, so later calls throw NotSupported instead of reaching
// an area that is gone. It must run before the areas are destroyed.
void MessageRoutes::withdraw() {
    for (const auto& leave : withdrawals_) leave();
    withdrawals_.clear();
}

}  // namespace corvane
