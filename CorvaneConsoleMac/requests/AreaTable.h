#pragma once
// The feature areas, as the server tells them of its events (`LinkEvents`). An area is one class
// that owns its state. When it is installed, the table
// - routes to it the message types it declares (`Requests::declare`, RequestHandlers.h and
//   MessageRoutes.h),
// - hands the live-state topics it provides (`Area::topics`) to the live state,
// - and, when it must follow the server's life (a session starting, a connection closing, a phone
//   removed, control paused), gives it the hooks of `Area`.
//
// Every hook runs on the server queue, except `start` and `startWatching` (the main thread, as
// the server starts).
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "CorvaneConsoleMac/link/LinkEvents.h"
#include "CorvaneConsoleMac/requests/LiveTopic.h"
#include "CorvaneConsoleMac/requests/MessageRoutes.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "CorvaneCore/link/Messages.h"

namespace corvane {

class Conn;
class Dispatcher;
class ServerServices;
struct PairedPhone;

class Area {
public:
    virtual ~Area() = default;

    // The live-state topics this area feeds; asked once, when it is installed.
    virtual std::vector<std::shared_ptr<LiveTopic>> topics() { return {}; }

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
    // The area that writes uploads takes a busy session's chunks off its reading queue
    // (`LinkEvents::chunkShortcut`).
    virtual LinkEvents::ChunkShortcut chunkShortcut(Conn& /*conn*/) { return {}; }
    // The user removed a paired phone.
    virtual void phoneRemoved(const std::string& /*pid*/) {}
    // Control was paused or the Mac locked (`code` is "paused" or "locked").
    virtual void controlStopped(const std::string& /*code*/) {}
    // An approval is about to come on screen; while it is there input is dropped.
    virtual void approvalShown() {}
};

// Where the table hands every installed area's topics: the live state.
class LiveTopics {
public:
    virtual ~LiveTopics() = default;
    // Before the server starts, on the thread that installs the areas.
    virtual void install(std::shared_ptr<LiveTopic> topic) = 0;
};

class AreaTable final : public LinkEvents {
public:
    // The table of a server; messages go through its dispatcher to the areas' routes.
    explicit AreaTable(ServerServices& server);
    ~AreaTable() override;
    AreaTable(const AreaTable&) = delete;
    AreaTable& operator=(const AreaTable&) = delete;

    // Keeps the area, routes it its message types and hands on its topics.
    template <class A>
    std::shared_ptr<A> install(std::shared_ptr<A> area) {
        held_.push_back(area);
        if constexpr (std::is_base_of_v<Requests, A>) area->declare(routes_);
        if constexpr (std::is_base_of_v<PermissionState, A>) permission_ = area.get();
        if constexpr (std::is_base_of_v<LiveTopics, A>) {
            live_ = area.get();
            for (const auto& topic : topics_) live_->install(topic);
        }
        if constexpr (std::is_base_of_v<Area, A>) {
            areas_.push_back(area);
            for (auto& topic : area->topics()) {
                topics_.push_back(topic);
                if (live_) live_->install(topic);
            }
        }
        return area;
    }

    const MessageRoutes& routes() const { return routes_; }
    // The permission watcher, when one is installed.
    const PermissionState* permission() const { return permission_; }

    template <class F>
    void each(F&& hook) const {
        for (const auto& area : areas_) hook(*area);
    }

    // ---- LinkEvents ----------------------------------------------------------------------------
    void start() override { each([](Area& area) { area.start(); }); }
    void startWatching() override { each([](Area& area) { area.startWatching(); }); }
    void stop() override { clear(); }
    void message(Conn& conn, const Message& msg) override;
    void addToWelcome(Message& welcome) override { each([&](Area& area) { area.addToWelcome(welcome); }); }
    void addToStartingState(const PairedPhone& phone, Message& state) override {
        each([&](Area& area) { area.addToStartingState(phone, state); });
    }
    void connectionClosed(Conn& conn) override { each([&](Area& area) { area.connectionClosed(conn); }); }
    ChunkShortcut chunkShortcut(Conn& conn) override;
    void phoneRemoved(const std::string& pid) override { each([&](Area& area) { area.phoneRemoved(pid); }); }
    void controlStopped(const std::string& code) override { each([&](Area& area) { area.controlStopped(code); }); }
    void approvalShown() override { each([](Area& area) { area.approvalShown(); }); }

    // Stops every area, then drops them, last installed first. Their message types stay declared
    // and are answered "not_supported".
    void clear() {
        for (const auto& area : areas_) area->stop();
        routes_.withdraw();
        permission_ = nullptr;
        live_ = nullptr;
        topics_.clear();
        while (!areas_.empty()) areas_.pop_back();
        while (!held_.empty()) held_.pop_back();
    }

private:
    const std::unique_ptr<Dispatcher> dispatcher_;
    std::vector<std::shared_ptr<Area>> areas_;
    std::vector<std::shared_ptr<void>> held_;
    MessageRoutes routes_;
    const PermissionState* permission_ = nullptr;
    LiveTopics* live_ = nullptr;
    std::vector<std::shared_ptr<LiveTopic>> topics_;
};

}  // namespace corvane
