#pragma once
// The "Add device" window: the pairing link as a QR code, and the address and code for phones
// that cannot scan. Opening it opens a pairing on the server; closing it, however that happens,
// closes the pairing. Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/app/ServerControls.h"
#include "CorvaneConsoleMac/app/ServerUserInterface.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class PairingWindowController {
public:
    // The port that the shown address leaves out.
    static constexpr const char* defaultPortSuffix = ":47317";

    PairingWindowController(platform::Application& app, ServerUserInterface& ui);
    ~PairingWindowController();

    // Closes the open window, opens a pairing on the server and shows a new window for it.
    void show(ServerControls& server);
    // The Close button: closes the window; its close handling ends the pairing.
    void close();
    // The window on screen for the open pairing, or none.
    std::shared_ptr<platform::Window> window() const { return ui_.pairWindow; }
    // Whether the window's permission step is still waiting for the Accessibility trust.
    bool polling() const { return permissionTimer_ && permissionTimer_->active(); }

    // The QR code (byte mode, correction level M) of the text as SVG, with a quiet zone of four
    // modules and eight points per module; an empty image when no code can be made.
    static platform::Image qr(const std::string& text);
    static std::string shownAddress(const std::vector<std::string>& addresses);
    static std::string shownCode(const std::string& code);

private:
    platform::Application& app_;
    ServerUserInterface& ui_;
    std::shared_ptr<RepeatingTimer> permissionTimer_;
    // Close handling queued on a window must not reach a controller that is gone.
    std::shared_ptr<PairingWindowController*> alive_;
};

}  // namespace corvane
