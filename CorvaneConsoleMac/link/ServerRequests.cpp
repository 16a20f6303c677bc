// The streaming push. Requests of active sessions are dispatched in requests/ServerDispatch.cpp,
// and the watchers live in ServerWatchers.cpp.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::pollStreaming() {}

}  // namespace corvane
