// Sessions: the phone's hello and the screen-lock state. Until sessions are built, a hello is
// turned away and the screen reads as unlocked.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::hello(const std::shared_ptr<Conn>& conn, const Message&) { conn->close("closed by this Mac"); }

bool Server::screenIsLockedNow() { return false; }

void Server::setLocked(bool value) { locked = value; }

}  // namespace corvane
