#pragma once
// What tests look at and set up of the link's own state, which the program keeps private to the
// server. Call only on the server queue (or before the server starts).
#include "CorvaneConsoleMac/link/Server.h"

namespace corvane::test {

class ServerProbe {
public:
    explicit ServerProbe(Server& server) : server_(server) {}

    auto& conns() { return server_.conns; }
    // The open pairing window, if any.
    auto& pairing() { return server_.pairing_.window_; }
    // What a connection that pairs has told: `commit` set means its reveal is awaited.
    auto& pairer(const Conn& conn) { return server_.pairing_.pairers_[&conn]; }
    auto& gates() { return server_.gates; }
    auto& attempts() { return server_.attempts; }
    auto& keyAsks() { return server_.pairing_.keyAsks_; }
    auto& bluetooth() { return server_.bluetooth; }
    auto& listener() { return server_.listener; }
    // Whether an accepted connection waits for a handshake slot.
    bool intakeWaits() const { return server_.waitingForSlot_.has_value(); }

private:
    Server& server_;
};

}  // namespace corvane::test
