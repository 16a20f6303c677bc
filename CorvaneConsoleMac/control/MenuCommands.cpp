// Menu commands: an action chooses an item from the front app's menus the way a user would,
// walking the menu bar through the Accessibility interface level by level.
#include "CorvaneConsoleMac/control/AccessibilityReads.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneCore/control/MenuPath.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"

namespace corvane {

namespace AX = platform::Accessibility;

void Actions::chooseMenu(const std::vector<std::vector<std::string>>& path) {
    const std::string described = MenuPath::describe(path);
    say("menu " + described);
    // A dry run ends after the log line, so it needs neither the permission nor an app in front.
    if (dryRun) return;
    if (!AX::isProcessTrusted()) throw RunFailure("needs_permission", std::string("accessibility"));
    auto front = platform::Workspace::shared().frontmostApplication();
    if (!front) throw RunFailure("failed", std::nullopt, "No app in front");
    const std::string name = front->localizedName && !front->localizedName->empty() ? *front->localizedName : "The app";

    auto menuBar = AccessibilityReads::element(AX::createApplication(front->processIdentifier), "AXMenuBar");
    if (!menuBar) throw RunFailure("failed", std::nullopt, name + "'s menus can't be reached");
    std::vector<AX::Element> items = AccessibilityReads::children(*menuBar);
    for (std::size_t level = 0; level < path.size(); ++level) {
        const AX::Element* match = nullptr;
        for (const auto& item : items)
            if (MenuPath::matches(AccessibilityReads::string(item, "AXTitle").value_or(""), path[level])) {
                // Points into `items`, so it holds only until `items` is replaced for the next
                // level.
                match = &item;
                break;
            }
        // The message names the whole path, whichever level had no match.
        if (!match) throw RunFailure("not_supported", std::nullopt, name + " has no " + described + " in its menus here");
        // With a path of three levels, levels 0 and 1 only look up the next items; level 2 alone
        // is checked and pressed. No menu is opened on the way.
        if (level + 1 < path.size()) {
            // An item's only child is its menu; the menu's children are the next level's items.
            std::vector<AX::Element> next;
            // Collected apart from `items`, because `match` still points into that vector while
            // its children are read.
            for (const auto& menu : AccessibilityReads::children(*match))
                for (auto& child : AccessibilityReads::children(menu)) next.push_back(std::move(child));
            items = std::move(next);
            continue;
        }
        AX::Value enabled;
        // Only an item that clearly reports false is refused. If the attribute can't be read or
        // isn't a boolean, the press below is tried anyway and its own result decides.
        if (AX::copyAttributeValue(*match, "AXEnabled", enabled) == AX::Error::success && enabled.boolean() &&
            !*enabled.boolean())
            throw RunFailure("failed", std::nullopt,
                             described + " is greyed out in " + name + ": select what it should act on first");
        if (AX::performAction(*match, "AXPress") != AX::Error::success)
            throw RunFailure("failed", std::nullopt, name + " didn't take " + described);
    }
}

}  // namespace corvane
