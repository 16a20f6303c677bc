#pragma once
// The TV requests a phone sends. "tv.find" and "tv.add" reach out onto the network, so pausing
// stops them, which the phone always hears of; "tv.remove" is taken at once. Its handler is
// reached only for a well-formed certificate of a saved TV, after "ok" has gone to the phone.
#include <string>

#include "CorvaneConsoleMac/requests/MessageRoutes.h"
#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;

class TVRequests : public virtual Requests {
public:
    virtual void find(Conn& conn, const Message& msg) = 0;
    virtual void add(Conn& conn, const Message& msg) = 0;
    virtual void removeTV(const std::string& cert) = 0;
    void declare(MessageRoutes& routes) override { addRoutes(routes, routes.serve<TVRequests>(*this)); }
    // With no TV area serving them (`tvs` empty), the types are still checked as above and then
    // answered "not_supported".
    static void addRoutes(MessageRoutes& routes, Served<TVRequests> tvs);
};

}  // namespace corvane
