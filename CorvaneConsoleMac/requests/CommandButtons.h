#pragma once
// Command buttons: a phone proposes a command, the user allows or refuses it in an approval
// dialog on the Mac, and only an allowed command is stored, under a key the phone's buttons then
// name. Nothing a phone sends runs by itself: a button names a stored key, never a command text.
// A phone has at most one proposal on screen; a further one is answered "busy".
#include <set>
#include <string>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class CommandButtons final : public CommandRequests {
public:
    explicit CommandButtons(ServerServices& server) : server_(server) {}

    // "cmd.propose" and "cmd.list".
    void propose(Conn& conn, const Message& msg) override;
    void list(Conn& conn, const Message& msg) override;

private:
    ServerServices& server_;
    std::set<std::string> proposing_;  // the phones whose proposal is on screen
};

}  // namespace corvane
