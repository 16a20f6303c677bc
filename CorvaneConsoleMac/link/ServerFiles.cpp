// File transfers between phones and the Mac.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::installFileRequests() {}

}  // namespace corvane
