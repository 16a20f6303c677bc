// The watchers that keep the server in step with the Mac: the Accessibility permission, the
// screen lock (locking, unlocking, waking) and the app in front.
#include "CorvaneConsoleMac/link/Conn.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"

namespace corvane {

namespace {
constexpr double permissionInterval = 2.0;
}

// Polls on the server queue every permissionInterval seconds, so a change is noticed up to about
// two seconds late.
void Server::watchPermission() {
    std::weak_ptr<Server> weak = shared_from_this();
    // The timer is kept by the server itself, so its block holds only a weak pointer; a shared one
    // would form a cycle and keep the server alive.
    permissionTimer.emplace(queue, seconds(permissionInterval), [weak] {
        auto s = weak.lock();
        if (!s) return;
        const bool trusted = platform::Accessibility::isProcessTrusted();
        // Only a change gets past here. The new value is stored before the broadcast, so the next
        // tick compares against what the phones were last told.
        if (trusted == s->lastTrusted) return;
        s->lastTrusted = trusted;
        s->log(std::string("accessibility ") + (trusted ? "allowed" : "not allowed"));
        s->broadcast({{"t", "state"},
                      {"permissions", {{"accessibility", trusted}, {"automation_finder", nullptr}}}});
    });
}

// Registers the observers whose tokens stopWatching later hands back. Lock and unlock blocks are
// delivered on the server queue; the workspace callbacks take no queue, so they hop to it
// themselves.
void Server::watchLockAndApps() {
    std::weak_ptr<Server> weak = shared_from_this();
    // Each lock notification is applied as it comes, even when it repeats the last one: a second
    // lock must release keys pressed since, and an unlock must reach phones that missed one.
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    distributedObservers.push_back(center.addObserver("com.apple.screenIsLocked", queue, [weak] {
        if (auto s = weak.lock()) s->setLocked(true);
    }));
    distributedObservers.push_back(center.addObserver("com.apple.screenIsUnlocked", queue, [weak] {
        if (auto s = weak.lock()) s->setLocked(false);
    }));

    auto& workspace = platform::Workspace::shared();
    // Waking says nothing about the lock, so the state is read afresh on the server queue.
    workspaceObservers.push_back(workspace.observeDidWake([weak] {
        if (auto s = weak.lock()) s->queue.async([weak] {
            if (auto s = weak.lock()) s->checkScreenLock();
        });
    }));
    workspaceObservers.push_back(
        workspace.observeDidActivateApplication([weak](const std::optional<platform::RunningApplication>& app) {
            auto s = weak.lock();
            if (!s || !app) return;
            std::string appID = app->bundleIdentifier.value_or("");
            std::string name = app->localizedName.value_or("");
            // The lookup runs here in the callback, before the hop; only the finished strings
            // travel to the server queue. With no familyOf set, the family is simply absent.
            std::optional<std::string> family = s->familyOf ? s->familyOf(appID) : std::nullopt;
            s->queue.async([weak, appID = std::move(appID), name = std::move(name), family = std::move(family)] {
                if (auto s = weak.lock()) s->frontAppChanged(appID, name, family);
            });
        }));
}

// Unlike the lock notifications, this acts only on a difference: waking to a screen already known
// to be locked changes nothing.
void Server::checkScreenLock() {
    const bool now = screenIsLockedNow();
    log(std::string("screen is ") + (now ? "locked" : "unlocked"));
    if (now != locked.load()) setLocked(now);
}

// Emptying both lists makes a second call harmless, since no token is removed twice.
void Server::stopWatching() {
    for (auto observer : distributedObservers) platform::DistributedNotificationCenter::defaultCenter().removeObserver(observer);
    for (auto observer : workspaceObservers) platform::Workspace::shared().removeObserver(observer);
    distributedObservers.clear();
    workspaceObservers.clear();
}

void Server::frontAppChanged(const std::string& appID, const std::string& name,
                             const std::optional<std::string>& family) {
    Message msg{{"t", "front_app"}, {"app_id", appID}, {"name", name}};
    // The key is sent even without a family, as null. Only connections subscribed to the
    // "front_app" topic receive the message.
    msg["family"] = family ? Message(*family) : Message(nullptr);
    for (const auto& [key, conn] : conns)
        if (conn->topics.count("front_app")) conn->send(msg);
}

}  // namespace corvane
