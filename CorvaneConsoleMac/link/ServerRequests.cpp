// The watchers and the streaming push. Requests of active sessions are dispatched in
// requests/ServerDispatch.cpp.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::watchPermission() {}

void Server::watchLockAndApps() {}

void Server::pollStreaming() {}

}  // namespace corvane
