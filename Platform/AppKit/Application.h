#pragma once
// The application object: activation policy, main menu, delegate, the event loop (the main
// dispatch queue), the status item and its menu, alerts, windows and the popover.
//
// Nothing here blocks: an alert is shown and answered later through its completion, which
// keeps the main queue running while it is on screen (as a modal session on the Mac does).
// Whoever shows the screen (the web front, a test's fake front) reads `snapshot()` or the
// typed accessors and reports the user's clicks through the "front" calls. Every call is made
// on the application's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/AppKit/Views.h"

namespace corvane {
class DispatchQueue;
}

namespace corvane::platform {

enum KeyModifier : unsigned { command = 1, shift = 2, option = 4, control = 8 };

struct MenuItem {
    std::string title;
    std::string keyEquivalent;
    unsigned keyModifiers = command;
    // The standard action an item without handler sends: to the first responder ("undo:",
    // "paste:", ...) or to the application ("terminate:").
    std::string action;
    bool separator = false;
    bool enabled = true;
    bool checked = false;
    std::string representedObject;
    std::string symbol;             // the name of a system symbol shown as the item's image
    std::string symbolDescription;  // its accessibility description
    std::shared_ptr<View> view;     // a custom view in place of the title
    std::function<void(const MenuItem&)> handler;
    std::vector<MenuItem> submenu;

    static MenuItem separatorItem();
};

enum class ActivationPolicy { regular, accessory, prohibited };

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillTerminate() {}
};

enum class AlertStyle { warning, informational, critical };

struct Alert {
    std::string messageText;
    std::string informativeText;
    AlertStyle style = AlertStyle::warning;
    std::vector<std::string> buttons;  // none: the single default button "OK"
    // An editable text field as accessory view, holding this initial value.
    std::optional<std::string> textField;
    double fieldWidth = 256;
    double fieldHeight = 24;
};

using AlertID = std::uint64_t;

enum class ModalResponse : int { firstButton = 1000, secondButton = 1001, thirdButton = 1002, abort = -1001 };

struct AlertAnswer {
    ModalResponse response = ModalResponse::abort;
    std::string text;  // the accessory field's text, when the alert has one
};

struct ShownAlert {
    AlertID id;
    Alert alert;
};

// A panel that lets the user choose files (and folders, when allowed) to open.
struct OpenPanel {
    std::string title;
    std::string prompt;   // the title of the confirming button
    std::string message;  // the line of text above the file list
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
};

using PanelID = std::uint64_t;

struct ShownOpenPanel {
    PanelID id;
    OpenPanel panel;
    // Why the panel's last choice could not be made, shown in the panel; empty before that.
    std::string problem = {};
};

// A link, file or folder the program opened, shown on the page where this machine has no
// desktop to open it: a file in a viewer that reads it from the page's server, a link and a
// folder as text.
struct OpenedItem {
    enum class Kind { link, file, folder };
    Kind kind = Kind::link;
    std::string target;  // the link, or the file's or folder's path
    bool operator==(const OpenedItem&) const = default;
};

using OpenedID = std::uint64_t;

struct ShownOpenedItem {
    OpenedID id;
    OpenedItem item;
};

// The menu currently open under the status item; `generation` tells one opening from the next.
struct OpenMenu {
    std::uint64_t generation;
    std::vector<MenuItem> items;
};

class Application;

class StatusItem {
public:
    explicit StatusItem(Application& app) : app_(app) {}
    // A status item of variable length always has its button here.
    bool hasButton() const { return true; }
    void setImage(Image image);
    const Image& image() const { return image_; }
    void setToolTip(std::string toolTip);
    const std::string& toolTip() const { return toolTip_; }
    // Fills the menu each time it is about to open.
    std::function<std::vector<MenuItem>()> menuNeedsUpdate;

private:
    Application& app_;
    Image image_;
    std::string toolTip_;
};

class Application {
public:
    // The application of the program, on the main queue.
    static Application& shared();
    // An application on another queue, for tests.
    explicit Application(DispatchQueue& queue);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    DispatchQueue& queue() const { return queue_; }

    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activationPolicy() const { return policy_; }
    void setMainMenu(std::vector<MenuItem> menu);
    const std::vector<MenuItem>& mainMenu() const { return mainMenu_; }
    // Not owned: the program entry keeps its delegate for the whole process.
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // Main application only: shows the screen (the web front), then runs the main queue until
    // terminated; the delegate hears of launch once the loop runs.
    void run();
    // Tells the delegate, then ends the event loop. Safe from any thread.
    void terminate();
    // Brings the program to the front even when another program is active.
    void activate();
    std::uint64_t activationCount() const { return activations_; }

    // The status item, made on first use.
    StatusItem& statusItem();
    bool hasStatusItem() const { return statusItem_ != nullptr; }

    // Shows an alert on top of the others and returns at once. `done` runs exactly once, when
    // the alert is answered or aborted; an alert still on screen when the application goes
    // away is dropped.
    AlertID runAlert(Alert alert, std::function<void(const AlertAnswer&)> done);
    // Ends that alert with `ModalResponse::abort`; false when it is no longer on screen.
    bool abortAlert(AlertID id);
    const std::vector<ShownAlert>& alerts() const { return alerts_; }

    // Shows an open panel on top and returns at once. `done` runs exactly once: with the chosen
    // paths when the user confirms, with nothing when the panel is cancelled; a panel still on
    // screen when the application goes away is dropped.
    PanelID runOpenPanel(OpenPanel panel, std::function<void(std::optional<std::vector<std::string>>)> done);
    const std::vector<ShownOpenPanel>& openPanels() const { return panels_; }

    // Shows the window (again, when it was closed) and makes it key.
    void orderFront(const std::shared_ptr<Window>& window);
    // Closes the window, running its close handling; closing a closed window does nothing.
    void close(const std::shared_ptr<Window>& window);
    bool isVisible(const Window& window) const;
    // Sets the window's content size to its content's fitting size (after views were shown or
    // hidden); the front lays the content out.
    void fitToContent(const std::shared_ptr<Window>& window);
    const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }

    // Shows the popover under the status item, closing one that is shown.
    void showPopover(std::shared_ptr<Popover> popover);
    void closePopover();
    const std::shared_ptr<Popover>& popover() const { return popover_; }

    // Shows what was opened on top of the other viewers. The same item opened again comes back
    // under a new id, so its viewer reads it afresh; the oldest of more than `maxOpenedItems` goes.
    OpenedID showOpened(OpenedItem item);
    const std::vector<ShownOpenedItem>& openedItems() const { return opened_; }
    static constexpr std::size_t maxOpenedItems = 16;

    // ---- What the front reports. Each returns false when the target is gone or stale.
    void openStatusMenu();
    void closeStatusMenu();
    const std::optional<OpenMenu>& openMenu() const { return openMenu_; }
    // Chooses the item at `path` (indices from the top level down) of the open menu.
    bool chooseMenuItem(std::uint64_t generation, const std::vector<std::size_t>& path);
    // Answers an alert with its button number (0 is the first button).
    bool answerAlert(AlertID id, std::size_t button, std::string text = {});
    bool clickView(ViewID id);
    bool setViewText(ViewID id, const std::string& text);
    bool closeWindow(WindowID id);
    bool closeOpened(OpenedID id);
    // Confirms an open panel with these paths. As on the Mac, only what the panel allows can be
    // chosen: false (and the panel stays, saying why) for no path, a path that does not exist, a
    // folder where only files may be chosen, a file where only folders may, or several where one may.
    bool chooseInOpenPanel(PanelID id, std::vector<std::string> paths);
    bool cancelOpenPanel(PanelID id);
    // A click outside a transient popover.
    void dismissPopover();
    // The Return key: presses the default button of the popover, else of the key window.
    bool pressReturn();

    // ---- What the front shows.
    nlohmann::json snapshot() const;
    // Grows with every change that the front should show.
    std::uint64_t version() const { return version_; }
    // Tells the front that views on screen have changed.
    void setNeedsDisplay();
    // Called on the application's queue after every change.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    std::shared_ptr<View> findOnScreen(ViewID id) const;
    bool endOpenPanel(PanelID id, std::optional<std::vector<std::string>> chosen);

    DispatchQueue& queue_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::vector<MenuItem> mainMenu_;
    ApplicationDelegate* delegate_ = nullptr;
    std::uint64_t activations_ = 0;
    std::unique_ptr<StatusItem> statusItem_;
    std::optional<OpenMenu> openMenu_;
    std::uint64_t menuGeneration_ = 0;
    std::vector<ShownAlert> alerts_;
    std::vector<std::function<void(const AlertAnswer&)>> alertDone_;  // beside alerts_
    AlertID nextAlert_ = 1;
    std::vector<ShownOpenPanel> panels_;
    std::vector<std::function<void(std::optional<std::vector<std::string>>)>> panelDone_;  // beside panels_
    PanelID nextPanel_ = 1;
    std::vector<std::shared_ptr<Window>> windows_;
    std::shared_ptr<Popover> popover_;
    std::vector<ShownOpenedItem> opened_;
    OpenedID nextOpened_ = 1;
    std::uint64_t version_ = 1;
    std::function<void()> observer_;
};

}  // namespace corvane::platform
