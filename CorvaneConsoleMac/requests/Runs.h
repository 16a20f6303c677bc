#pragma once
// Runs: a phone's button steps, checked on the server queue, carried out by the action engine on
// the main queue, and answered from the server queue. The steps after a timer step become a
// button timer of the phone, armed once the steps before it have run.
//
// The area also hooks the action engine into the server when it is built: the engine reads the lock
// from it and its power timers reach the phones as "state". After a run that set app volumes it
// has the live pushes read the mixer again at once.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"

namespace corvane {

class Actions;
class ButtonTimers;
class LivePolls;

class Runs final : public Area, public RunRequests {
public:
    Runs(ServerServices& server, Actions& actions, ButtonTimers& timers, std::weak_ptr<LivePolls> live = {});

    void run(Conn& conn, const Message& msg) override;
    bool mayRunWhileLocked(const std::vector<Message>& steps) override;

    // The catalogue's version and the actions the engine can't perform.
    void addToWelcome(Message& welcome) override;
    // The power timers.
    void addToStartingState(const PairedPhone& phone, Message& state) override;
    // The runs of a connection that ends stop before their next step.
    void connectionClosed(Conn& conn) override;

    struct Underway;
    struct Lines;

private:
    ServerServices& server_;
    Actions& actions_;
    ButtonTimers& timers_;
    const std::weak_ptr<LivePolls> live_;
    // The runs under way, by connection (server queue), and each phone's line of runs (main queue).
    std::shared_ptr<Underway> underway_;
    std::shared_ptr<Lines> lines_;
};

}  // namespace corvane
