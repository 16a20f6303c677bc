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

class Watchers::FrontApp final : public LiveTopic {
public:
    FrontApp() : LiveTopic("front_app") {}
    void changed(const Message& msg) const { push(msg); }
};

Watchers::Watchers(LinkServices& link, FamilyOf familyOf)
    : link_(link), familyOf_(std::move(familyOf)), frontApp_(std::make_shared<FrontApp>()),
      // A permission granted before the watcher's first look is still reported once.
      lastTrusted_(platform::Accessibility::isProcessTrusted()) {}

std::vector<std::shared_ptr<LiveTopic>> Watchers::topics() { return {frontApp_}; }

void Watchers::start() {
    permissionTimer_.emplace(link_.queue(), seconds(permissionInterval), [this, weak = link_.weakLink()] {
        if (auto link = weak.lock()) checkPermission();
    });
}

void Watchers::checkPermission() {
    const bool trusted = platform::Accessibility::isProcessTrusted();
    if (trusted == lastTrusted_) return;
    lastTrusted_ = trusted;
    link_.log(std::string("accessibility ") + (trusted ? "allowed" : "not allowed"));
    link_.broadcast({{"t", "state"}, {"permissions", {{"accessibility", trusted}, {"automation_finder", nullptr}}}});
}

void Watchers::startWatching() {
    LinkRef ref(link_);
    ref.async([this](LinkServices&) { checkScreenLock(); });
    // Each lock notification is applied as it comes, even when it repeats the last one: a second
    // lock must release keys pressed since, and an unlock must reach phones that missed one.
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    auto weak = link_.weakLink();
    distributedObservers_.push_back(center.addObserver("com.apple.screenIsLocked", link_.queue(), [weak] {
        if (auto link = weak.lock()) link->setLocked(true);
    }));
    distributedObservers_.push_back(center.addObserver("com.apple.screenIsUnlocked", link_.queue(), [weak] {
        if (auto link = weak.lock()) link->setLocked(false);
    }));

    auto& workspace = platform::Workspace::shared();
    workspaceObservers_.push_back(
        workspace.observeDidWake([this, ref] { ref.async([this](LinkServices&) { checkScreenLock(); }); }));
    workspaceObservers_.push_back(workspace.observeDidActivateApplication(
        [this, ref, weak](const std::optional<platform::RunningApplication>& app) {
            // The family is read here, on the main thread, while the server (and so this area) lives.
            auto link = weak.lock();
            if (!app || !link) return;
            std::string appID = app->bundleIdentifier.value_or("");
            std::string name = app->localizedName.value_or("");
            std::optional<std::string> family = familyOf_ ? familyOf_(appID) : std::nullopt;
            ref.async([this, appID = std::move(appID), name = std::move(name), family = std::move(family)](LinkServices&) {
                frontAppChanged(appID, name, family);
            });
        }));
}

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
    link_.log(std::string("screen is ") + (now ? "locked" : "unlocked"));
    if (now != link_.locked()) link_.setLocked(now);
}

void Watchers::frontAppChanged(const std::string& appID, const std::string& name,
                               const std::optional<std::string>& family) {
    Message msg{{"t", "front_app"}, {"app_id", appID}, {"name", name}};
    msg["family"] = family ? Message(*family) : Message(nullptr);
    frontApp_->changed(msg);
}

}  // namespace corvane
