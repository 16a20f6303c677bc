#pragma once
// The request dispatcher: every message of an active session passes here, on the server queue.
// "ping", "held" and "bye" are the link's own; every other type goes through the gates its area
// declared (an approval on screen, the lock, pausing) to its handler. A type no area declared
// passes the standard gates and is answered "unknown_type".
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"

namespace corvane {

class Dispatcher {
public:
    Dispatcher(ServerServices& server, const AreaTable& areas) : server_(server), areas_(areas) {}

    void handle(Conn& conn, const Message& msg);

private:
    ServerServices& server_;
    const AreaTable& areas_;
};

}  // namespace corvane
