#pragma once
// The watchers that keep the server in step with the Mac: the Accessibility permission (every 2 s),
// the screen lock (locking, unlocking, waking) and the app in front, which goes to the phones
// that subscribed to "front_app" with its catalogue family.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/link/ServerServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/requests/RequestHandlers.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Watchers final : public Area, public PermissionState {
public:
    // The action catalogue's family that lists an app identifier; called on the main thread.
    using FamilyOf = std::function<std::optional<std::string>(const std::string& appID)>;

    Watchers(ServerServices& server, FamilyOf familyOf);

    // The Accessibility watcher starts with the server; the screen lock is read and the lock, wake
    // and front-app observers installed once it listens.
    void start() override;
    void startWatching() override;
    void stop() override;

    bool trusted() const override { return lastTrusted_; }
    // "front_app", pushed whenever another app comes to the front.
    std::vector<std::shared_ptr<LiveTopic>> topics() override;

private:
    void checkPermission();
    // Reads the screen lock, logs it and follows it when it changed (at start and after every wake).
    void checkScreenLock();
    void frontAppChanged(const std::string& appID, const std::string& name, const std::optional<std::string>& family);

    class FrontApp;

    ServerServices& server_;
    FamilyOf familyOf_;
    const std::shared_ptr<FrontApp> frontApp_;
    bool lastTrusted_ = false;  // the trust at the last look
    std::optional<RepeatingTimer> permissionTimer_;
    // Removed only when the server goes.
    std::vector<std::uint64_t> distributedObservers_, workspaceObservers_;
};

}  // namespace corvane
