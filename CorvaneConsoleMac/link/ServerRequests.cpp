// Requests of active sessions, the watchers and the streaming push. Until the dispatcher is
// built, an active session's messages go unanswered.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::handle(const std::shared_ptr<Conn>&, const Message&) {}

void Server::watchPermission() {}

void Server::watchLockAndApps() {}

void Server::pollStreaming() {}

}  // namespace corvane
