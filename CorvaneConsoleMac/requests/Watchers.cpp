/*
 * Tells the phones about the Mac's screen lock, its accessibility permission and the app in front.
 * The permission is polled by a timer on the server queue. The lock follows system notifications
 * there, backed by a direct look when watching starts and after each wake. App changes arrive on
 * the main thread and hop to the server queue to be pushed. start sets up the timer, startWatching
 * the observers, and stop ends both.
 */
#include "CorvaneConsoleMac/requests/Watchers.h"

#include "CorvaneCore/link/ScreenLock.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"

namespace corvane {

namespace {
constexpr double permissionInterval = 2.0;
}

// Overrides neither period nor read: its messages come through changed when the system reports a
// new app in front.
class Watchers::FrontApp final : public LiveTopic {
public:
    FrontApp() : LiveTopic("front_app") {}
    void changed(const Message& msg) const { push(msg); }
};

Watchers::Watchers(ServerServices& server, FamilyOf familyOf)
    : server_(server), familyOf_(std::move(familyOf)), frontApp_(std::make_shared<FrontApp>()),
      // A permission granted before the watcher's first look is still reported once.
      lastTrusted_(platform::Accessibility::isProcessTrusted()) {}

// Hands out the very object that frontAppChanged pushes through; a new one made here would never
// hear of a change.
std::vector<std::shared_ptr<LiveTopic>> Watchers::topics() { return {frontApp_}; }

void Watchers::start() {
    // A tick after the server has gone does nothing, and the locked pointer keeps the server alive
    // during the check.
    permissionTimer_.emplace(server_.queue(), seconds(permissionInterval), [this, weak = server_.weakServer()] {
        if (auto server = weak.lock()) checkPermission();
    });
}

void Watchers::checkPermission() {
    const bool trusted = platform::Accessibility::isProcessTrusted();
    // Only a change is logged and broadcast, so a steady permission costs one query per tick and
    // no messages.
    if (trusted == lastTrusted_) return;
    lastTrusted_ = trusted;
    server_.log(std::string("accessibility ") + (trusted ? "allowed" : "not allowed"));
    server_.broadcast({{"t", "state"}, {"permissions", {{"accessibility", trusted}, {"automation_finder", nullptr}}}});
}

void Watchers::startWatching() {
    ServerRef ref(server_);
    // Notifications tell only of changes, so a screen that is already locked now has to be looked
    // up.
    ref.async([this](ServerServices&) { checkScreenLock(); });
    // Each lock notification is applied as it comes, even when it repeats the last one: a second
    // lock must release keys pressed since, and an unlock must reach phones that missed one.
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    auto weak = server_.weakServer();
    distributedObservers_.push_back(center.addObserver("com.apple.screenIsLocked", server_.queue(), [weak] {
        if (auto server = weak.lock()) server->setLocked(true);
    }));
    distributedObservers_.push_back(center.addObserver("com.apple.screenIsUnlocked", server_.queue(), [weak] {
        if (auto server = weak.lock()) server->setLocked(false);
    }));

    auto& workspace = platform::Workspace::shared();
    // Looking again after a wake corrects the server's state if a lock notification didn't arrive
    // around the sleep.
    workspaceObservers_.push_back(
        workspace.observeDidWake([this, ref] { ref.async([this](ServerServices&) { checkScreenLock(); }); }));
    workspaceObservers_.push_back(workspace.observeDidActivateApplication(
        [this, ref, weak](const std::optional<platform::RunningApplication>& app) {
            // The family is read here, on the main thread, while the server (and so this area) lives.
            auto server = weak.lock();
            if (!app || !server) return;
            std::string appID = app->bundleIdentifier.value_or("");
            std::string name = app->localizedName.value_or("");
            std::optional<std::string> family = familyOf_ ? familyOf_(appID) : std::nullopt;
            ref.async([this, appID = std::move(appID), name = std::move(name), family = std::move(family)](ServerServices&) {
                frontAppChanged(appID, name, family);
            });
        }));
}

// The observers are removed before the lists are cleared, since the lists hold what removal needs.
// A second call finds no timer and empty lists.
void Watchers::stop() {
    permissionTimer_.reset();
    for (auto observer : distributedObservers_)
        platform::DistributedNotificationCenter::defaultCenter().removeObserver(observer);
    for (auto observer : workspaceObservers_) platform::Workspace::shared().removeObserver(observer);
    distributedObservers_.clear();
    workspaceObservers_.clear();
}

void Watchers::checkScreenLock() {
    const bool now = ScreenLock::isLocked(platform::CoreGraphics::copyCurrentSessionDictionary());
    server_.log(std::string("screen is ") + (now ? "locked" : "unlocked"));
    // Unlike a notification, a look that finds the state unchanged isn't applied again.
    if (now != server_.locked()) server_.setLocked(now);
}

void Watchers::frontAppChanged(const std::string& appID, const std::string& name,
                               const std::optional<std::string>& family) {
    Message msg{{"t", "front_app"}, {"app_id", appID}, {"name", name}};
    // "family" is present in each message, as null when none is known. Both branches are spelled
    // as Message because a bare nullptr beside a string would be converted to a string.
    msg["family"] = family ? Message(*family) : Message(nullptr);
    frontApp_->changed(msg);
}

}  // namespace corvane
