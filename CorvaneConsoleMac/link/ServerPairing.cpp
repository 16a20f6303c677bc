// Pairing: the plain key request and the pairing reveal. Until pairing is built, a connection
// that asks for either is turned away.
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane {

void Server::keyRequest(const std::shared_ptr<Conn>& conn) {
    uncount(*conn);
    conn->close("closed by this Mac");
}

void Server::pairReveal(const std::shared_ptr<Conn>& conn, const Message&) { conn->close("closed by this Mac"); }

void Server::closePairing() { pairing.reset(); }

}  // namespace corvane
