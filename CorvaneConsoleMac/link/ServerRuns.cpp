// Runs: a phone's button steps, carried out by the action engine.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::installRunRequests() {}

}  // namespace corvane
