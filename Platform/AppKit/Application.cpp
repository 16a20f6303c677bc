/*
 * Keeps what a Mac application would show (status item and its menu, alerts, open panels, windows,
 * popover, opened items) as plain state and describes it as one JSON snapshot. The application
 * puts things up and gets an id or a callback; the front answers by id, through methods that
 * return false when the answer no longer fits. setNeedsDisplay raises the version the snapshot
 * carries and calls the observer. Callbacks run after the state has been updated, so they may put
 * up the next thing. run needs the main queue and lasts until terminate stops it.
 */
#include "Platform/AppKit/Application.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/WebFront/WebFront.h"

namespace corvane::platform {

namespace {

// A separator keeps its place in the array, so a position here is the index chooseMenuItem
// expects: in a menu of one item, a separator and another item, the last is chosen with path [2].
nlohmann::json describeMenu(const std::vector<MenuItem>& items) {
    auto out = nlohmann::json::array();
    for (const auto& item : items) {
        if (item.separator) {
            out.push_back({{"separator", true}});
            continue;
        }
        nlohmann::json d{{"title", item.title}, {"enabled", item.enabled}, {"checked", item.checked}};
        if (!item.keyEquivalent.empty()) {
            d["key"] = item.keyEquivalent;
            d["shift"] = (item.keyModifiers & shift) != 0;
        }
        if (!item.symbol.empty()) d["symbol"] = {{"name", item.symbol}, {"description", item.symbolDescription}};
        if (item.view) d["view"] = item.view->describe();
        if (!item.submenu.empty()) d["submenu"] = describeMenu(item.submenu);
        // The front says the program has ended, rather than that it stopped answering.
        if (item.action == "terminate:") d["quits"] = true;
        out.push_back(std::move(d));
    }
    return out;
}

const char* styleName(AlertStyle s) {
    switch (s) {
        case AlertStyle::informational: return "informational";
        case AlertStyle::critical: return "critical";
        default: return "warning";
    }
}

}  // namespace

MenuItem MenuItem::separatorItem() {
    MenuItem item;
    item.separator = true;
    return item;
}

void StatusItem::setImage(Image image) {
    image_ = std::move(image);
    app_.setNeedsDisplay();
}

void StatusItem::setToolTip(std::string toolTip) {
    toolTip_ = std::move(toolTip);
    app_.setNeedsDisplay();
}

Application& Application::shared() {
    static Application* app = new Application(DispatchQueue::main());  // lives for the whole process
    return *app;
}

Application::Application(DispatchQueue& queue) : queue_(queue) {}
Application::~Application() = default;

void Application::setMainMenu(std::vector<MenuItem> menu) { mainMenu_ = std::move(menu); }

void Application::run() {
    auto& main = DispatchQueue::main();
    if (&queue_ != &main) throw std::logic_error("only the main application runs the event loop");
    boost::asio::signal_set signals(main.context(), SIGINT, SIGTERM);
    // Waits for one signal. A cancelled wait, as when the signal set is destroyed, arrives with an
    // error code and must not end the application.
    signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) terminate();
    });
    // The screen of this machine is a page on the loopback address. Its address carries the
    // launch's secret, so it goes to the person at the terminal only, never to the log.
    std::unique_ptr<WebFront> front;
    // The front is made before the delegate hears of the launch, so it exists by the time the
    // delegate puts anything up. Capturing front by reference works because it is a local of run,
    // which is still inside main.run() when the block runs.
    main.async([this, &front] {
        front = std::make_unique<WebFront>(*this);
        std::printf("Menu bar: open %s in a browser on this computer\n", front->address().c_str());
        // Standard output is buffered when it is not a terminal, so without the flush the line
        // could stay unseen for as long as the program runs.
        std::fflush(stdout);
        if (delegate_) delegate_->applicationDidFinishLaunching();
    });
    main.run();
    front.reset();
}

// Queued rather than done on the spot, so the handler that asked can finish first. The delegate is
// told before the queue stops. An Application on another queue only tells its delegate and leaves
// that queue running.
void Application::terminate() {
    queue_.async([this] {
        if (delegate_) delegate_->applicationWillTerminate();
        if (&queue_ == &DispatchQueue::main()) queue_.stop();
    });
}

void Application::activate() {
    // A counter rather than a flag, so a reader that saw 3 and then sees 5 knows of both
    // activations.
    ++activations_;
    setNeedsDisplay();
}

// Made on first use; until then the snapshot has null for it and openStatusMenu does nothing.
StatusItem& Application::statusItem() {
    if (!statusItem_) {
        statusItem_ = std::make_unique<StatusItem>(*this);
        setNeedsDisplay();
    }
    return *statusItem_;
}

// Returns at once; the answer comes later through done. alerts_ and alertDone_ are parallel lists,
// so an alert and its callback share an index and must be added and erased together. An alert
// without buttons gets "OK", since answerAlert needs a button index that exists.
AlertID Application::runAlert(Alert alert, std::function<void(const AlertAnswer&)> done) {
    if (alert.buttons.empty()) alert.buttons.push_back("OK");
    AlertID id = nextAlert_++;
    alerts_.push_back({id, std::move(alert)});
    alertDone_.push_back(std::move(done));
    setNeedsDisplay();
    return id;
}

namespace {

// Takes the callback out and erases both entries before calling it, so done may run another alert
// without upsetting the indexes used here, and a second answer to the same id finds nothing and
// returns false.
template <class Done>
bool endAlert(std::vector<ShownAlert>& alerts, std::vector<Done>& dones, AlertID id, AlertAnswer answer,
              Application& app) {
    for (std::size_t i = 0; i < alerts.size(); ++i) {
        if (alerts[i].id != id) continue;
        auto done = std::move(dones[i]);
        alerts.erase(alerts.begin() + static_cast<std::ptrdiff_t>(i));
        dones.erase(dones.begin() + static_cast<std::ptrdiff_t>(i));
        app.setNeedsDisplay();
        if (done) done(answer);
        return true;
    }
    return false;
}

}  // namespace

// An abort still calls done, with the abort response and an empty text, so whoever ran the alert
// hears of its end either way.
bool Application::abortAlert(AlertID id) { return endAlert(alerts_, alertDone_, id, {ModalResponse::abort, {}}, *this); }

bool Application::answerAlert(AlertID id, std::size_t button, std::string text) {
    for (const auto& shown : alerts_) {
        if (shown.id != id) continue;
        // Only the first three buttons can be answered, with responses counted from 1000: button 0
        // gives 1000, button 1 gives 1001 and button 2 gives 1002. A refused index leaves the
        // alert up.
        if (button >= shown.alert.buttons.size() || button > 2) return false;
        AlertAnswer answer{static_cast<ModalResponse>(1000 + static_cast<int>(button)),
                           shown.alert.textField ? std::move(text) : std::string()};
        return endAlert(alerts_, alertDone_, id, std::move(answer), *this);
    }
    return false;
}

// panels_ and panelDone_ run in parallel like the alert lists. The third value is the panel's
// problem text, empty until a choice is refused.
PanelID Application::runOpenPanel(OpenPanel panel, std::function<void(std::optional<std::vector<std::string>>)> done) {
    PanelID id = nextPanel_++;
    panels_.push_back({id, std::move(panel), {}});
    panelDone_.push_back(std::move(done));
    setNeedsDisplay();
    return id;
}

namespace {

// Why the panel cannot take these paths, or nothing when it can. On the Mac the panel lists only
// what may be chosen; here the paths are typed, so the panel says what is wrong with them.
std::optional<std::string> refusedChoice(const OpenPanel& panel, const std::vector<std::string>& paths) {
    if (paths.empty()) return panel.canChooseFiles ? "Type the path of a file." : "Type the path of a folder.";
    if (paths.size() > 1 && !panel.allowsMultipleSelection) return std::string("Choose only one.");
    for (const auto& path : paths) {
        const std::string named = "\u201C" + path + "\u201D";
        std::error_code ec;
        auto status = std::filesystem::status(path, ec);
        // Tested before ec, because a missing path can set ec as well and would then be reported
        // as unreadable.
        if (status.type() == std::filesystem::file_type::not_found) return named + " doesn't exist.";
        if (ec || !std::filesystem::exists(status)) return named + " can't be read.";
        // status follows symbolic links, so a link to a folder counts as a folder.
        const bool folder = std::filesystem::is_directory(status);
        if (folder && !panel.canChooseDirectories) return named + " is a folder. Choose files only.";
        if (!folder && !panel.canChooseFiles) return named + " isn't a folder. Choose a folder.";
    }
    return std::nullopt;
}

}  // namespace

bool Application::chooseInOpenPanel(PanelID id, std::vector<std::string> paths) {
    return endOpenPanel(id, std::move(paths));
}

bool Application::cancelOpenPanel(PanelID id) { return endOpenPanel(id, std::nullopt); }

// The shared end of choosing and cancelling: an empty optional means cancelled and skips the check
// of the paths. False stands for an unknown id as well as for a refused choice.
bool Application::endOpenPanel(PanelID id, std::optional<std::vector<std::string>> chosen) {
    for (std::size_t i = 0; i < panels_.size(); ++i) {
        if (panels_[i].id != id) continue;
        if (chosen) {
            if (auto problem = refusedChoice(panels_[i].panel, *chosen)) {
                // A refused choice keeps the panel and its callback in place with the problem to
                // show, so the person can correct the path and try again.
                panels_[i].problem = std::move(*problem);
                setNeedsDisplay();
                return false;
            }
        }
        auto done = std::move(panelDone_[i]);
        panels_.erase(panels_.begin() + static_cast<std::ptrdiff_t>(i));
        panelDone_.erase(panelDone_.begin() + static_cast<std::ptrdiff_t>(i));
        setNeedsDisplay();
        if (done) done(std::move(chosen));
        return true;
    }
    return false;
}

void Application::orderFront(const std::shared_ptr<Window>& window) {
    if (!window) return;
    // Erasing first moves a window that is already shown to the end instead of listing it twice.
    // pressReturn relies on this order to find the key window.
    std::erase(windows_, window);
    windows_.push_back(window);  // the key window is the last one
    setNeedsDisplay();
}

void Application::close(const std::shared_ptr<Window>& window) {
    // A window that is not shown is left alone, so closing it twice runs onWillClose once.
    if (!window || std::find(windows_.begin(), windows_.end(), window) == windows_.end()) return;
    // Gone from the list before onWillClose runs, so isVisible is already false inside the
    // callback and a nested close does nothing.
    std::erase(windows_, window);
    setNeedsDisplay();
    if (window->onWillClose) window->onWillClose();
}

bool Application::isVisible(const Window& window) const {
    for (const auto& w : windows_)
        if (w.get() == &window) return true;
    return false;
}

void Application::fitToContent(const std::shared_ptr<Window>& window) {
    if (!window) return;
    window->height = 0;
    ++window->fittings;
    setNeedsDisplay();
}

void Application::showPopover(std::shared_ptr<Popover> popover) {
    // The old popover goes first, and its onClose runs before the new one is stored.
    closePopover();
    popover_ = std::move(popover);
    setNeedsDisplay();
}

void Application::closePopover() {
    // Moved into a local, which keeps the popover alive while its onClose runs and lets a nested
    // closePopover find nothing to close.
    auto shown = std::move(popover_);
    popover_.reset();
    if (!shown) return;
    setNeedsDisplay();
    if (shown->onClose) shown->onClose();
}

void Application::openStatusMenu() {
    if (!statusItem_) return;
    if (popover_ && popover_->transient) closePopover();
    std::vector<MenuItem> items;
    // The items are asked for at each opening, so they fit the moment; without a callback the menu
    // opens empty.
    if (statusItem_->menuNeedsUpdate) items = statusItem_->menuNeedsUpdate();
    // A new generation for each opening lets chooseMenuItem tell this menu from an earlier one
    // whose items may have stood in other places.
    openMenu_ = OpenMenu{++menuGeneration_, std::move(items)};
    setNeedsDisplay();
}

void Application::closeStatusMenu() {
    if (!openMenu_) return;
    openMenu_.reset();
    setNeedsDisplay();
}

// The path holds one index per level: [2, 0] is the first entry in the submenu of the third item.
// A generation other than the open menu's is refused, so a late click cannot land on whatever now
// has that index.
bool Application::chooseMenuItem(std::uint64_t generation, const std::vector<std::size_t>& path) {
    if (!openMenu_ || openMenu_->generation != generation || path.empty()) return false;
    const std::vector<MenuItem>* level = &openMenu_->items;
    const MenuItem* item = nullptr;
    for (std::size_t index : path) {
        if (!level || index >= level->size()) return false;
        item = &(*level)[index];
        // Checked at every level, so a disabled parent also blocks the items of its submenu.
        if (item->separator || !item->enabled) return false;
        level = &item->submenu;
    }
    // An item that opens a submenu is not itself a choice. The path was not empty, so item is set
    // by now.
    if (!item->submenu.empty()) return false;
    MenuItem chosen = *item;  // choosing closes the menu, which owns the item
    closeStatusMenu();
    // A handler takes precedence: "terminate:" ends the application only for an item that has
    // none.
    if (chosen.handler)
        chosen.handler(chosen);
    else if (chosen.action == "terminate:")
        terminate();
    return true;
}

// Searches the windows and then the popover, so a view that has been taken down can no longer be
// clicked or typed into, even if its id is still known.
std::shared_ptr<View> Application::findOnScreen(ViewID id) const {
    for (const auto& w : windows_)
        if (auto v = findView(w->content, id)) return v;
    if (popover_)
        if (auto v = findView(popover_->content, id)) return v;
    return nullptr;
}

bool Application::clickView(ViewID id) {
    auto view = findOnScreen(id);
    if (!view) return false;
    // The local shared pointer keeps the view alive even if its click closes the window that holds
    // it.
    view->click();
    setNeedsDisplay();
    return true;
}

bool Application::setViewText(ViewID id, const std::string& text) {
    auto view = findOnScreen(id);
    if (!view) return false;
    view->setTextFromFront(text);
    return true;
}

bool Application::closeWindow(WindowID id) {
    for (const auto& w : windows_) {
        if (w->id() != id) continue;
        // This binds the front only; the application can still call close on such a window.
        if (!w->closable) return false;
        // A copy is passed because close takes a reference and erases the entry from windows_.
        // With w itself, the reference would be to the very element being erased.
        close(std::shared_ptr<Window>(w));
        return true;
    }
    return false;
}

void Application::dismissPopover() {
    if (popover_ && popover_->transient) closePopover();
}

// Return goes to the popover when there is one, even if it has no default button, and otherwise to
// the last window, which is the key one. A disabled default button is not pressed.
bool Application::pressReturn() {
    std::shared_ptr<View> root;
    if (popover_)
        root = popover_->content;
    else if (!windows_.empty())
        root = windows_.back()->content;
    auto button = findDefaultButton(root);
    if (!button || !button->enabled) return false;
    button->click();
    setNeedsDisplay();
    return true;
}

// Every top-level key is written each time, with null or an empty array for what is absent, so a
// reader need not tell a missing key from nothing shown.
nlohmann::json Application::snapshot() const {
    nlohmann::json out{{"version", version_}, {"activations", activations_}};
    if (statusItem_) {
        out["statusItem"] = {{"image", describeImage(statusItem_->image())}, {"toolTip", statusItem_->toolTip()}};
    } else {
        out["statusItem"] = nullptr;
    }
    if (openMenu_) {
        out["menu"] = {{"generation", openMenu_->generation}, {"items", describeMenu(openMenu_->items)}};
    } else {
        out["menu"] = nullptr;
    }
    auto alerts = nlohmann::json::array();
    for (const auto& [id, alert] : alerts_) {
        nlohmann::json a{{"id", id},
                         {"message", alert.messageText},
                         {"informative", alert.informativeText},
                         {"style", styleName(alert.style)},
                         {"buttons", alert.buttons}};
        if (alert.textField) a["field"] = {{"text", *alert.textField}, {"width", alert.fieldWidth}};
        alerts.push_back(std::move(a));
    }
    out["alerts"] = std::move(alerts);
    auto panels = nlohmann::json::array();
    for (const auto& [id, panel, problem] : panels_)
        panels.push_back({{"id", id},
                          {"title", panel.title},
                          {"prompt", panel.prompt},
                          {"message", panel.message},
                          {"multiple", panel.allowsMultipleSelection},
                          {"problem", problem}});
    out["openPanels"] = std::move(panels);
    auto windows = nlohmann::json::array();
    for (const auto& w : windows_) {
        windows.push_back({{"id", w->id()},
                           {"title", w->title},
                           {"width", w->width},
                           {"height", w->height},
                           {"closable", w->closable},
                           {"content", w->content ? w->content->describe() : nlohmann::json(nullptr)}});
    }
    out["windows"] = std::move(windows);
    auto opened = nlohmann::json::array();
    for (const auto& [id, item] : opened_) {
        const char* kind = item.kind == OpenedItem::Kind::file     ? "file"
                           : item.kind == OpenedItem::Kind::folder ? "folder"
                                                                   : "link";
        // The name is what follows the last slash, so "/tmp/a.txt" shows as "a.txt"; a link keeps
        // its whole target.
        auto slash = item.target.find_last_of('/');
        opened.push_back({{"id", id},
                          {"kind", kind},
                          {"target", item.target},
                          {"name", slash == std::string::npos || item.kind == OpenedItem::Kind::link
                                       ? item.target
                                       : item.target.substr(slash + 1)}});
    }
    out["opened"] = std::move(opened);
    if (popover_ && popover_->content) {
        out["popover"] = {{"content", popover_->content->describe()}, {"transient", popover_->transient}};
    } else {
        out["popover"] = nullptr;
    }
    return out;
}

OpenedID Application::showOpened(OpenedItem item) {
    // A repeated item replaces its earlier entry, under a new id and at the end. This comes before
    // the limit is checked, so a repeat in a full list does not also push out another item.
    std::erase_if(opened_, [&](const ShownOpenedItem& shown) { return shown.item == item; });
    // New entries go at the end, so the first one is the oldest.
    if (opened_.size() >= maxOpenedItems) opened_.erase(opened_.begin());
    OpenedID id = nextOpened_++;
    opened_.push_back({id, std::move(item)});
    setNeedsDisplay();
    return id;
}

bool Application::closeOpened(OpenedID id) {
    if (!std::erase_if(opened_, [&](const ShownOpenedItem& shown) { return shown.id == id; })) return false;
    setNeedsDisplay();
    return true;
}

void Application::setNeedsDisplay() {
    // Raised before the observer is called, so a snapshot taken from inside it already carries the
    // new version.
    ++version_;
    if (observer_) observer_();
}

}  // namespace corvane::platform
