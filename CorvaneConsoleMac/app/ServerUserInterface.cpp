/*
 * Keeps the state behind the server's dialogs and the status item. Each approval lives in a map
 * from its id to its alert, callback and clock, and every way of answering goes through `finish`,
 * which removes the entry first so that later answers find nothing. Blocks that may run late check
 * the shared `alive_` slot before they touch the object.
 */
#include "CorvaneConsoleMac/app/ServerUserInterface.h"

#include <cmath>

namespace corvane {

ServerUserInterface::ServerUserInterface(platform::Application& app)
    : app_(app), alive_(std::make_shared<ServerUserInterface*>(this)) {}

// Clearing the slot turns blocks that are still queued into no-ops, since they hold their own
// reference to it.
ServerUserInterface::~ServerUserInterface() {
    *alive_ = nullptr;
    for (auto& [id, pending] : approvals_) pending.timeout.cancel();
}

void ServerUserInterface::warn(const std::string& title, const std::string& text) {
    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = text;
    alert.style = platform::AlertStyle::warning;
    app_.activate();
    app_.runAlert(std::move(alert), nullptr);
}

void ServerUserInterface::askApproval(ApprovalID id, const std::string& title, const std::string& detail,
                                      const std::string& allow, double timeoutSeconds,
                                      std::function<void(bool)> done) {
    // The same id asked again replaces the earlier request, which is refused.
    if (auto it = approvals_.find(id); it != approvals_.end()) {
        // The alert's id is copied because `finish` erases the entry. Finishing before aborting
        // means that the aborted alert's handler no longer finds a matching request.
        auto alert = it->second.alert;
        finish(id, false);
        app_.abortAlert(alert);
    }

    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = detail;
    alert.style = platform::AlertStyle::warning;
    alert.buttons = {allow, "Don't Allow"};

    Pending pending;
    pending.done = std::move(done);
    approvals_[id] = std::move(pending);

    app_.activate();
    // The handler is made before the alert has an id, so it reads the id from this shared slot,
    // filled in just below.
    auto shown = std::make_shared<platform::AlertID>(0);
    auto alertID = app_.runAlert(std::move(alert), [this, id, shown, alive = alive_](const platform::AlertAnswer& answer) {
        if (!*alive) return;
        auto it = approvals_.find(id);
        // A dismissal or a replacement has already answered this one.
        if (it == approvals_.end() || it->second.alert != *shown) return;
        finish(id, answer.response == platform::ModalResponse::firstButton);
    });
    *shown = alertID;
    approvals_[id].alert = alertID;

    // Each approval keeps its own clock: its time-out ends this dialog, whichever is in front.
    if (std::isfinite(timeoutSeconds) && timeoutSeconds > 0) {
        // Zero, negative, infinite or NaN seconds set no clock. This block doesn't call `finish`:
        // it only aborts the alert and leaves the answer to the alert's handler.
        approvals_[id].timeout = app_.queue().asyncAfter(seconds(timeoutSeconds), [this, id, alertID, alive = alive_] {
            if (!*alive) return;
            auto it = approvals_.find(id);
            if (it == approvals_.end() || it->second.alert != alertID) return;
            app_.abortAlert(alertID);
        });
    }
}

void ServerUserInterface::finish(ApprovalID id, bool allowed) {
    auto it = approvals_.find(id);
    if (it == approvals_.end()) return;
    // The entry is moved out and erased before `done` runs, so `done` may ask again under the same
    // id without disturbing this one.
    auto pending = std::move(it->second);
    approvals_.erase(it);
    pending.timeout.cancel();
    if (pending.done) pending.done(allowed);
}

void ServerUserInterface::dismissApproval(ApprovalID id) {
    auto it = approvals_.find(id);
    if (it == approvals_.end()) return;
    auto alert = it->second.alert;
    finish(id, false);
    app_.abortAlert(alert);
}

void ServerUserInterface::needsPermission() {
    if (isTrusted && isTrusted()) return;
    if (controlWindow) return;
    if (pairWindow && app_.isVisible(*pairWindow)) return;
    auto now = app_.queue().clock().now();
    // With a prompt at 0 s, a request at 599 s is dropped and one at 600 s gets through. Requests
    // stopped by the checks above don't restart the interval.
    if (lastPermissionPrompt_ && now - *lastPermissionPrompt_ < permissionPromptInterval) return;
    lastPermissionPrompt_ = now;
    if (showControlWindow) showControlWindow();
}

void ServerUserInterface::connectionsChanged(std::vector<std::string> names) {
    connected_ = std::move(names);
    updateIcon();
}

void ServerUserInterface::pairingEnded() {
    if (!pairWindow || staleEndMarkers > 0) return;
    // The member is emptied before the window closes, so code that runs on closing already sees no
    // open pairing window.
    auto window = std::move(pairWindow);
    pairWindow.reset();
    app_.close(window);
}

MenuBarIcon::Look ServerUserInterface::look() const {
    // Pause wins over connected phones in the icon, while the tooltip goes on listing them.
    if (paused_) return MenuBarIcon::Look::paused;
    return connected_.empty() ? MenuBarIcon::Look::idle : MenuBarIcon::Look::connected;
}

void ServerUserInterface::updateIcon() {
    if (!app_.hasStatusItem()) return;
    auto& item = app_.statusItem();
    if (!item.hasButton()) return;
    item.setImage(MenuBarIcon::image(look(), 16));
    std::string tip = "Corvane Remote";
    if (!connected_.empty()) {
        tip = "Connected: ";
        for (std::size_t i = 0; i < connected_.size(); ++i) tip += (i ? ", " : "") + connected_[i];
    }
    item.setToolTip(tip);
}

}  // namespace corvane
