#pragma once
// What tests look at and set up of the link's own state, which the program keeps private to the
// server. Call only on the server queue (or before the server starts).
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane::test {

class ServerProbe {
public:
    explicit ServerProbe(Server& server) : server_(server) {}

    auto& conns() { return server_.conns; }
    auto& pairing() { return server_.pairing; }
    auto& gates() { return server_.gates; }
    auto& attempts() { return server_.attempts; }
    auto& keyAsks() { return server_.keyAsks; }
    auto& bluetooth() { return server_.bluetooth; }
    auto& listener() { return server_.listener; }

private:
    Server& server_;
};

}  // namespace corvane::test
