#pragma once
// The feature areas as the server holds them. An area is one class that owns its state and
// serves the dispatcher through the request interfaces it implements (RequestHandlers.h); the
// table puts it in the slot of each of those interfaces. An area that must follow the link's
// life (a session starting, a connection closing, a phone removed, control paused) also derives
// from `Area` and gets the hooks below.
//
// Every hook runs on the server queue.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;
struct PairedPhone;

class Area {
public:
    virtual ~Area() = default;

    // When the server starts, before it listens (for example, hooks into the action engine).
    virtual void start() {}
    // When the server listens and its housekeeping runs (for example, the watchers of the Mac).
    virtual void startWatching() {}
    // When the server goes.
    virtual void stop() {}

    // What the area adds to a session's welcome and to its first "state".
    virtual void addToWelcome(Message& /*welcome*/) {}
    virtual void addToStartingState(const PairedPhone& /*phone*/, Message& /*state*/) {}

    // A connection ended, after its last message; the area forgets what it kept for it.
    virtual void connectionClosed(Conn& /*conn*/) {}
    // The user removed a paired phone.
    virtual void phoneRemoved(const std::string& /*pid*/) {}
    // Control was paused or the Mac locked (`code` is "paused" or "locked").
    virtual void controlStopped(const std::string& /*code*/) {}
};

class AreaTable {
public:
    // Keeps the area and puts it in the slot of every request interface it implements.
    template <class A>
    std::shared_ptr<A> install(std::shared_ptr<A> area) {
        if constexpr (std::is_base_of_v<Area, A>) areas_.push_back(area);
        if constexpr (std::is_base_of_v<RunRequests, A>) handlers_.runs = area;
        if constexpr (std::is_base_of_v<TimerRequests, A>) handlers_.timers = area;
        if constexpr (std::is_base_of_v<CommandRequests, A>) handlers_.commands = area;
        if constexpr (std::is_base_of_v<MacRequests, A>) handlers_.mac = area;
        if constexpr (std::is_base_of_v<FileRequests, A>) handlers_.files = area;
        if constexpr (std::is_base_of_v<TextOfferRequests, A>) handlers_.textOffers = area;
        if constexpr (std::is_base_of_v<LiveStateRequests, A>) handlers_.liveState = area;
        if constexpr (std::is_base_of_v<TVRequests, A>) handlers_.tvs = area;
        if constexpr (std::is_base_of_v<InputRequests, A>) handlers_.input = area;
        if constexpr (std::is_base_of_v<PermissionState, A>) handlers_.permission = area;
        return area;
    }

    const RequestHandlers& handlers() const { return handlers_; }

    template <class F>
    void each(F&& hook) const {
        for (const auto& area : areas_) hook(*area);
    }

    // Stops every area, then drops them, last installed first.
    void clear() {
        for (const auto& area : areas_) area->stop();
        while (!areas_.empty()) areas_.pop_back();
        handlers_ = {};
    }

private:
    std::vector<std::shared_ptr<Area>> areas_;
    RequestHandlers handlers_;
};

}  // namespace corvane
