// Which app or browser site a catalogue action is meant for: the site in the front browser tab,
// the app in front, or an app of the action's family brought to the front, with a document open
// where the family needs one.
#include <map>
#include <set>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/AppWindows.h"
#include "CorvaneConsoleMac/control/BrowserTab.h"
#include "CorvaneCore/control/Sites.h"
#include "CorvaneCore/requests/Fields.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreGraphics/WindowList.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

constexpr const char* finder = "com.apple.finder";

}  // namespace

// Gives the catalogue key of the app in front. The first entry with its identifier decides, even
// when another family lists the app too; an app that isn't in the catalogue, or has no bundle
// identifier, gives nothing.
std::optional<std::string> Actions::frontFamilyKey() const {
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front || !front->bundleIdentifier) return std::nullopt;
    for (const auto& [family, entries] : catalogue.families)
        for (const auto& entry : entries)
            if (Fields::string(entry, "app_id") == *front->bundleIdentifier) return Fields::string(entry, "key");
    return std::nullopt;
}

// Matches the address in the front browser tab against the sites of `among`. With `keys` null
// every entry that has both a key and a site takes part; otherwise only those whose key is found
// in `keys`.
std::optional<std::string> Actions::frontSite(const std::vector<Message>& among, const Message* keys) const {
    std::vector<std::pair<std::string, std::string>> sites;
    for (const auto& entry : among) {
        auto key = Fields::string(entry, "key");
        auto site = Fields::string(entry, "site");
        if (key && site && (!keys || keys->contains(*key))) sites.emplace_back(*key, *site);
    }
    // Actions without site variants never touch the browser.
    if (sites.empty()) return std::nullopt;
    auto tab = BrowserTab::shared().frontAddress();
    // An open permission question is thrown, not returned as "no site", so that the caller can't
    // mistake it for a tab that matches nothing and go on to another target.
    if (tab.kind == BrowserTab::Read::Kind::asking) throw RunFailure("approval_on_screen");
    if (tab.kind == BrowserTab::Read::Kind::nothing) return std::nullopt;
    return Sites::match(tab.address, sites);
}

// Picks the app of `family` to act on, brings it to the front and returns its catalogue key. A
// running app is preferred; with none, the family's first entry is opened if `openIfNeeded` allows
// it. Otherwise, and for a family the catalogue doesn't know, it throws "target_not_running". The
// pauses hold up the calling thread.
std::optional<std::string> Actions::bringFamilyToFront(const std::string& family, bool openIfNeeded, bool needsWindow) {
    auto found = catalogue.families.find(family);
    const std::vector<Message> none;
    const auto& entries = found == catalogue.families.end() ? none : found->second;
    std::map<std::string, std::optional<std::string>> appMap;  // the first entry of an app counts
    for (const auto& entry : entries) {
        auto id = Fields::string(entry, "app_id");
        auto key = Fields::string(entry, "key");
        if (id && key && !appMap.contains(*id)) appMap[*id] = key;
    }
    // Video is watched in whatever app or site is in front; no player is ever started for it.
    if (family == "video") return std::nullopt;

    auto& workspace = platform::Workspace::shared();
    const auto apps = workspace.runningApplications();
    std::set<std::string> running;
    for (const auto& app : apps)
        if (app.bundleIdentifier) running.insert(*app.bundleIdentifier);
    std::vector<std::string> candidates;
    // Recently used apps come first, then all the family's apps by identifier. With B recent and
    // A, B and C in the family, the list is B, A, B, C; if only A and C run, A is chosen. The
    // repeat does no harm, as the first match wins.
    for (const auto& id : recentApps())
        if (appMap.contains(id)) candidates.push_back(id);
    for (const auto& [id, key] : appMap) candidates.push_back(id);  // the map is sorted
    std::vector<std::string> runningCandidates;
    for (const auto& id : candidates)
        if (running.contains(id)) runningCandidates.push_back(id);

    std::optional<std::string> chosen;
    auto noun = catalogue.needsWindow.find(family);
    // The window test applies only to families the catalogue lists in needsWindow. When none of
    // the apps is running it is skipped, and the code further down decides whether to open one.
    if (needsWindow && noun != catalogue.needsWindow.end() && !runningCandidates.empty()) {
        for (const auto& id : runningCandidates) {
            for (const auto& app : apps)
                if (app.bundleIdentifier == id && !app.isTerminated && AppWindows::hasWindow(app)) {
                    chosen = id;
                    break;
                }
            if (chosen) break;
        }
        if (!chosen) {
            // The message names the first running candidate, the one that would have been chosen
            // had no window been needed.
            std::string name = "The app";
            for (const auto& entry : entries)
                if (Fields::string(entry, "app_id") == runningCandidates.front()) {
                    name = Fields::string(entry, "name").value_or("The app");
                    break;
                }
            throw RunFailure("target_not_running", family, name + " has no " + noun->second + " open. Open one first.");
        }
    } else if (!runningCandidates.empty()) {
        chosen = runningCandidates.front();
    }

    if (chosen) {
        // A dry run makes the same choice and returns the same key, but activates nothing and
        // doesn't pause.
        if (!dryRun) {
            if (workspace.activate(*chosen)) pause(seconds(0.25));
            // The file manager runs all the time, often without a window to act on.
            if (*chosen == finder && openIfNeeded && !finderHasWindow()) {
                workspace.selectFile("", platform::homeDirectory());
                pause(seconds(0.3));
            }
        }
        // Every candidate came from appMap, so this lookup doesn't add an entry.
        return appMap[*chosen];
    }

    if (!openIfNeeded || entries.empty()) throw RunFailure("target_not_running", family);
    // The first entry is the family's default app, so the order of entries in the catalogue
    // matters here.
    auto id = Fields::string(entries.front(), "app_id");
    if (!id) throw RunFailure("target_not_running", family);
    if (!dryRun) {
        if (auto url = workspace.urlForApplication(*id)) {
            workspace.openApplication(*url);
            pause(seconds(0.8));
        }
    }
    return Fields::string(entries.front(), "key");
}

bool Actions::finderHasWindow() {
    namespace CG = platform::CoreGraphics;
    for (const auto& window :
         CG::windowListCopyWindowInfo(CG::windowListOptionOnScreenOnly | CG::windowListExcludeDesktopElements))
        if (window.ownerName == "Finder" && window.layer == 0) return true;
    return false;
}

// Opens the first of `ids` that is installed, so callers list the preferred app first. A dry run
// still throws when none is found.
void Actions::openBundle(const std::vector<std::string>& ids) {
    auto& workspace = platform::Workspace::shared();
    for (const auto& id : ids)
        if (auto url = workspace.urlForApplication(id)) {
            if (!dryRun) workspace.openApplication(*url);
            return;
        }
    throw RunFailure("failed", std::nullopt, "App not found");
}

}  // namespace corvane
