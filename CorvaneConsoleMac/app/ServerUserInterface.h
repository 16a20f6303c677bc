#pragma once
// How the server reaches the user: warnings, approvals with their time-out, the Accessibility
// nudge, the list of connected phones on the status item, and the end of a pairing. Everything
// runs on the application's queue; nothing blocks it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/app/MenuBarIcon.h"
#include "CorvaneConsoleMac/link/ServerUI.h"
#include "Platform/AppKit/Application.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class ServerUserInterface : public ServerUI {
public:
    // The nudge for the Accessibility permission comes at most this often.
    static constexpr Duration permissionPromptInterval = std::chrono::seconds(600);

    explicit ServerUserInterface(platform::Application& app);
    ~ServerUserInterface() override;

    void warn(const std::string& title, const std::string& text) override;
    void askApproval(ApprovalID id, const std::string& title, const std::string& detail, const std::string& allow,
                     double timeoutSeconds, std::function<void(bool)> done) override;
    void dismissApproval(ApprovalID id) override;
    void needsPermission() override;
    void connectionsChanged(std::vector<std::string> names) override;
    void pairingEnded() override;

    // Sets the status item's image and tooltip from `paused` and `connected`.
    void updateIcon();
    MenuBarIcon::Look look() const;

    const std::vector<std::string>& connected() const { return connected_; }
    bool paused() const { return paused_; }
    void setPaused(bool paused) { paused_ = paused; }
    bool hasApproval(ApprovalID id) const { return approvals_.count(id) != 0; }

    // The windows that the nudge and the end of a pairing look at; set by whoever shows them.
    std::shared_ptr<platform::Window> pairWindow;
    std::shared_ptr<platform::Window> controlWindow;
    // Above zero while ends of pairings that were closed before the current one opened may still
    // be queued; those must not close the current window.
    int staleEndMarkers = 0;
    // The Accessibility trust check without prompting, and the "Allow control" window.
    std::function<bool()> isTrusted = platform::Accessibility::isProcessTrusted;
    std::function<void()> showControlWindow;

private:
    struct Pending {
        platform::AlertID alert = 0;
        std::function<void(bool)> done;
        TimerHandle timeout;
    };
    // Ends the approval once: forgets it, stops its clock and reports the answer.
    void finish(ApprovalID id, bool allowed);

    platform::Application& app_;
    std::vector<std::string> connected_;
    bool paused_ = false;
    std::map<ApprovalID, Pending> approvals_;
    std::optional<TimePoint> lastPermissionPrompt_;
    // Blocks left on the queue (a time-out) must not reach an interface that is gone.
    std::shared_ptr<ServerUserInterface*> alive_;
};

}  // namespace corvane
