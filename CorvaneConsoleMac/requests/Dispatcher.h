#pragma once
// The request dispatcher: every message of an active session passes here, on the server queue.
// A few types are taken at once; the rest pass the gates (an approval on screen, the lock,
// pausing) and go to the area installed for their type. A type whose area is not installed is
// answered "not_supported".
#include "CorvaneConsoleMac/link/LinkServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"

namespace corvane {

class Dispatcher {
public:
    Dispatcher(LinkServices& link, const AreaTable& areas) : link_(link), areas_(areas) {}

    void handle(Conn& conn, const Message& msg);

private:
    LinkServices& link_;
    const AreaTable& areas_;
};

}  // namespace corvane
