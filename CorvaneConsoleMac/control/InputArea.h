#pragma once
// Phones' pointer and keyboard input as a feature area: it routes the input types to the
// injector, and lets go of what a phone holds when its hold lease runs out (no "held" nor key or
// button going down for a second), when its connection closes, when control stops and before an
// approval comes on screen.
#include <optional>

#include "CorvaneConsoleMac/control/InputRequests.h"
#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Input;

class InputArea final : public Area, public Requests {
public:
    // How long what a phone holds stays down without a renewal.
    static constexpr double holdLease = 1;
    // How often the leases are looked at.
    static constexpr double leaseCheckInterval = 0.25;

    // `input` outlives the server.
    InputArea(ServerServices& server, Input& input) : server_(server), input_(input) {}

    void declare(MessageRoutes& routes) override;
    void start() override;
    void stop() override { leaseTimer_.reset(); }
    void connectionClosed(Conn& conn) override;
    void controlStopped(const std::string& code) override;
    void approvalShown() override;

private:
    void checkLeases();

    ServerServices& server_;
    Input& input_;
    std::optional<RepeatingTimer> leaseTimer_;
};

}  // namespace corvane
