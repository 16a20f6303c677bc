// Which app or browser site an action is meant for.
#include <map>
#include <set>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane {

namespace {

std::optional<std::string> text(const Message& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> Actions::frontFamilyKey() const {
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front || !front->bundleIdentifier) return std::nullopt;
    for (const auto& [family, entries] : catalogue.families)
        for (const auto& entry : entries)
            if (text(entry, "app_id") == *front->bundleIdentifier) return text(entry, "key");
    return std::nullopt;
}

std::optional<std::string> Actions::frontSite(const std::vector<Message>& among, const Message* keys) const {
    bool anySite = false;
    for (const auto& entry : among) {
        auto key = text(entry, "key");
        if (key && text(entry, "site") && (!keys || keys->contains(*key))) anySite = true;
    }
    if (!anySite) return std::nullopt;
    // The front browser tab can't be read in this build, so no site is ever in front.
    return std::nullopt;
}

std::optional<std::string> Actions::bringFamilyToFront(const std::string& family, bool openIfNeeded, bool needsWindow) {
    auto found = catalogue.families.find(family);
    const std::vector<Message> none;
    const auto& entries = found == catalogue.families.end() ? none : found->second;
    std::map<std::string, std::optional<std::string>> appMap;
    for (const auto& entry : entries) {
        auto id = text(entry, "app_id");
        auto key = text(entry, "key");
        if (id && key && !appMap.contains(*id)) appMap[*id] = key;
    }
    if (family == "video") return std::nullopt;

    auto& workspace = platform::Workspace::shared();
    std::set<std::string> running;
    for (const auto& app : workspace.runningApplications())
        if (app.bundleIdentifier) running.insert(*app.bundleIdentifier);
    std::vector<std::string> candidates;
    for (const auto& id : recentApps())
        if (appMap.contains(id)) candidates.push_back(id);
    for (const auto& [id, key] : appMap) candidates.push_back(id);  // the map is sorted
    std::vector<std::string> runningCandidates;
    for (const auto& id : candidates)
        if (running.contains(id)) runningCandidates.push_back(id);

    if (!runningCandidates.empty()) {
        // The windows of other apps can't be read in this build: an app that runs counts as having
        // one, as it does when the program may not look.
        (void)needsWindow;
        const std::string& chosen = runningCandidates.front();
        if (!dryRun && workspace.activate(chosen)) pause(seconds(0.25));
        return appMap[chosen];
    }

    if (openIfNeeded && !entries.empty()) {
        auto id = text(entries.front(), "app_id");
        if (!id) throw RunFailure("target_not_running", family);
        if (!dryRun) {
            if (auto url = workspace.urlForApplication(*id)) {
                workspace.openApplication(*url);
                pause(seconds(0.8));
            }
        }
        return text(entries.front(), "key");
    }
    throw RunFailure("target_not_running", family);
}

}  // namespace corvane
