// The status item's menu, built afresh each time it opens from the live state, and its actions.
#include <algorithm>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneCore/requests/Characters.h"
#include "CorvaneCore/requests/TransferLimits.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Foundation/RelativeDateTimeFormatter.h"

namespace corvane {

using platform::MenuItem;

namespace {

// Without a handler the item is plain: the caller adds a submenu, an action or the disabled state.
MenuItem item(std::string title, std::function<void(const MenuItem&)> handler = nullptr) {
    MenuItem m;
    m.title = std::move(title);
    m.handler = std::move(handler);
    return m;
}

MenuItem disabled(std::string title) {
    auto m = item(std::move(title));
    m.enabled = false;
    return m;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

// The title holds the same words as plain text, while the view draws them in two styles, with a
// bold name and a paler version.
MenuItem header(const std::string& version) {
    auto m = item("Corvane Remote v" + version);
    auto name = std::make_shared<platform::Label>("Corvane Remote");
    name->weight = platform::FontWeight::bold;
    auto shown = std::make_shared<platform::Label>("  v" + version);
    shown->color = platform::TextColor::secondary;
    auto row = std::make_shared<platform::StackView>(platform::Orientation::horizontal,
                                                     std::vector<std::shared_ptr<platform::View>>{name, shown});
    row->alignment = platform::StackAlignment::firstBaseline;
    row->spacing = 0;
    row->width = 200;
    row->height = 26;
    row->insets[1] = 14;
    row->insets[3] = 14;
    m.view = row;
    return m;
}

}  // namespace

// Builds the menu from top to bottom and works without a store or a server, whose parts then show
// as empty or disabled. Items about one phone or TV carry its pid or cert in `representedObject`,
// and the action looks it up again on the click, because the menu may be out of date by then.
std::vector<MenuItem> AppDelegate::menuNeedsUpdate() {
    std::vector<MenuItem> menu;
    menu.push_back(header(cfg_.appVersion));
    menu.push_back(MenuItem::separatorItem());

    // Read once, so both "Allow control" entries in this menu go by the same answer. The upper one
    // is also left out in test mode; the lower one depends on the trust alone.
    const bool trusted = platform::Accessibility::isProcessTrusted();
    if (!trusted && !cfg_.dryRun) {
        auto allow = item("Allow control of this Mac…", [this](const MenuItem&) { showControlWindow(); });
        allow.symbol = "exclamationmark.triangle.fill";
        allow.symbolDescription = "Needs attention";
        menu.push_back(std::move(allow));
        menu.push_back(MenuItem::separatorItem());
    }

    menu.push_back(disabled(ui_->connected().empty() ? "No device connected" : "Connected: " + joined(ui_->connected())));
    if (cfg_.dryRun) menu.push_back(disabled("Test mode: nothing is controlled"));

    menu.push_back(MenuItem::separatorItem());
    auto pause = item("Pause control", [this](const MenuItem&) { togglePause(); });
    pause.checked = ui_->paused();
    menu.push_back(std::move(pause));
    menu.push_back(item("Add device…", [this](const MenuItem&) { showPairing(); }));

    auto devices = item("Devices");
    // Sorting works on this local list, and without a store it is empty and the submenu says "None
    // yet".
    std::vector<PairedPhone> phones = store_ ? store_->phones() : std::vector<PairedPhone>{};
    // Code-point order of the composed names: capitals before small letters, and an accent
    // typed either way sorts the same. Equal names keep the order in which they were paired.
    std::stable_sort(phones.begin(), phones.end(), [](const PairedPhone& a, const PairedPhone& b) {
        // By this order "Tablet" comes before "phone", since the capital T has the lower code
        // point.
        return Characters::canonical(a.displayName()) < Characters::canonical(b.displayName());
    });
    // One moment for the whole list, so the "Last used" times of all phones are measured against
    // the same clock reading.
    const auto now = platform::Date::fromWallTime(app_.queue().clock().wallNow());
    for (const auto& phone : phones) {
        auto entry = item(phone.displayName());
        std::string used = phone.lastSeen
                               ? platform::RelativeDateTimeFormatter().localizedString(*phone.lastSeen, now)
                               : std::string("never");
        entry.submenu.push_back(disabled("Last used " + used));
        auto rename = item("Rename…", [this](const MenuItem& m) { renamePhone(m); });
        // The pid, not the name, identifies the phone, as two phones may show the same name.
        rename.representedObject = phone.pid;
        entry.submenu.push_back(std::move(rename));
        auto remove = item("Remove", [this](const MenuItem& m) { removePhone(m); });
        remove.representedObject = phone.pid;
        entry.submenu.push_back(std::move(remove));
        devices.submenu.push_back(std::move(entry));
    }
    if (phones.empty()) devices.submenu.push_back(disabled("None yet"));
    menu.push_back(std::move(devices));

    // The brand list acts as the switch for TV control: when it is empty, saved TVs aren't listed
    // either.
    if (server_ && !server_->tvBrands().empty()) {
        auto tvs = item("TVs");
        const auto saved = store_ ? store_->tvs() : std::vector<SavedTV>{};
        for (const auto& tv : saved) {
            auto entry = item(tv.name);
            auto remove = item("Remove…", [this](const MenuItem& m) { removeTV(m); });
            // The cert is what the store's TVs are matched by when the item is chosen.
            remove.representedObject = tv.cert;
            entry.submenu.push_back(std::move(remove));
            tvs.submenu.push_back(std::move(entry));
        }
        if (saved.empty()) {
            tvs.submenu.push_back(disabled("None yet"));
            tvs.submenu.push_back(disabled("Add one from a TV's Edit sheet on your phone"));
        }
        menu.push_back(std::move(tvs));
    }

    menu.push_back(item("Change computer nickname", [this](const MenuItem&) { renameComputer(); }));
    menu.push_back(item("Streaming apps…", [this](const MenuItem&) { showStreaming(); }));

    // One phone connected: the item acts at once; several: it opens a list of them.
    menu.push_back(MenuItem::separatorItem());
    // Asked once and used for both send entries, so they offer the same phones. The question is
    // synchronous on the server queue, so each further call would make the menu wait again.
    const auto active = server_ ? server_->activePhones() : std::vector<ServerControls::ActivePhone>{};
    // Adds one send entry for the phones in `active`. `ending` is put after each phone's name in
    // the submenu, and `action` is the method that gets the chosen item.
    auto toPhones = [&](std::string title, const std::string& ending, void (AppDelegate::*action)(const MenuItem&)) {
        auto m = item(std::move(title));
        m.enabled = !active.empty();
        // Captures by value, because the handler runs after this function and its locals are gone.
        auto handler = [this, action](const MenuItem& chosen) { (this->*action)(chosen); };
        // One phone puts its pid on the entry itself, so a click acts directly. Two phones give a
        // submenu with two entries, each with its own pid. With none the loop adds nothing and the
        // entry stays disabled.
        if (active.size() == 1) {
            m.handler = handler;
            m.representedObject = active.front().pid;
        } else {
            for (const auto& phone : active) {
                auto entry = item(phone.name + ending, handler);
                entry.representedObject = phone.pid;
                m.submenu.push_back(std::move(entry));
            }
        }
        menu.push_back(std::move(m));
    };
    // The dots mark the item that opens the file panel. With two phones the title is "Send file"
    // and the entries read like "Tablet…"; with one or none the title keeps the dots. Sending the
    // clipboard opens no panel, so it has none.
    toPhones(active.size() >= 2 ? "Send file" : "Send file…", "…", &AppDelegate::sendToPhone);
    toPhones("Send clipboard", "", &AppDelegate::sendClipboard);

    if (!trusted) {
        menu.push_back(MenuItem::separatorItem());
        menu.push_back(item("Allow control of this Mac…", [this](const MenuItem&) { askAccessibility(); }));
    }

    menu.push_back(MenuItem::separatorItem());
    menu.push_back(item("Open log", [this](const MenuItem&) { openLog(); }));
    auto quit = item("Quit Corvane Remote");
    // Quitting goes through AppKit's standard terminate action instead of a handler of this class.
    quit.action = "terminate:";
    quit.keyEquivalent = "q";
    menu.push_back(std::move(quit));
    return menu;
}

// Shows a one-line text question. `done` gets the text on Save and nothing on any other answer, so
// callers can tell a cancelled question from a field left empty on purpose.
void AppDelegate::ask(const std::string& title, const std::string& message, const std::string& initial,
                      std::function<void(std::optional<std::string>)> done) {
    platform::Alert alert;
    alert.messageText = title;
    alert.informativeText = message;
    alert.buttons = {"Save", "Cancel"};
    alert.textField = initial;
    // A question, not a warning: it looks as the Mac's own prompts do.
    alert.style = platform::AlertStyle::informational;
    app_.activate();
    app_.runAlert(std::move(alert), [done = std::move(done)](const platform::AlertAnswer& answer) {
        if (answer.response == platform::ModalResponse::firstButton)
            done(answer.text);
        else
            done(std::nullopt);
    });
}

namespace {

// The paired phone that a menu item names, when it is still paired.
std::optional<PairedPhone> phoneOf(const Store* store, const MenuItem& menuItem) {
    // An item without an id matches no phone, so the caller does nothing.
    if (!store || menuItem.representedObject.empty()) return std::nullopt;
    for (auto& phone : store->phones())
        if (phone.pid == menuItem.representedObject) return phone;
    return std::nullopt;
}

}  // namespace

// Looks the phone up again and stops quietly if it was removed after the menu was built.
void AppDelegate::renamePhone(const MenuItem& menuItem) {
    auto it = phoneOf(store_.get(), menuItem);
    if (!it) return;
    // A copy for the handler, which must not depend on the local `it` once this function has
    // returned.
    const std::string pid = it->pid;
    // The title shows the device's own name, not the nickname, because that is the name an empty
    // field goes back to.
    ask("Rename " + Characters::shown(it->name),
        "A nickname only used in Corvane Remote on this Mac. Leave empty to use the device's own name.",
        it->nickname.value_or(""), [this, pid](std::optional<std::string> text) {
            // No text means the question was cancelled. The server is checked now, when the answer
            // arrives, not when the question was shown.
            if (!text || !server_) return;
            // An empty field becomes no nickname at all, which clears the stored one, so an empty
            // string is never passed on as a name.
            server_->setPhoneNickname(pid, text->empty() ? std::nullopt : std::move(text));
        });
}

// Asks before removing. Only the first button, "Remove", goes through to the server; any other
// answer leaves the phone paired.
void AppDelegate::removePhone(const MenuItem& menuItem) {
    auto it = phoneOf(store_.get(), menuItem);
    if (!it) return;
    const std::string pid = it->pid;
    platform::Alert alert;
    alert.messageText = "Remove " + it->displayName() + "?";
    alert.informativeText = "It will be disconnected at once and can't control this Mac until it's paired again.";
    alert.buttons = {"Remove", "Cancel"};
    app_.activate();
    app_.runAlert(std::move(alert), [this, pid](const platform::AlertAnswer& answer) {
        if (answer.response == platform::ModalResponse::firstButton && server_) server_->removePhone(pid);
    });
}

// The server is needed from the start here, as the question includes the computer's name.
void AppDelegate::removeTV(const MenuItem& menuItem) {
    if (!store_ || !server_ || menuItem.representedObject.empty()) return;
    const auto saved = store_->tvs();
    auto tv = std::find_if(saved.begin(), saved.end(), [&](const SavedTV& t) { return t.cert == menuItem.representedObject; });
    if (tv == saved.end()) return;
    // `tv` points into the local list `saved`, so the cert is copied out for the handler to keep.
    const std::string cert = tv->cert;
    platform::Alert alert;
    alert.messageText = "Stop " + server_->computerName() + " controlling " + tv->name + "?";
    alert.informativeText = "Its timers stop too. To control it again, use the TV's Edit sheet on your phone.";
    alert.buttons = {"Remove", "Cancel"};
    app_.activate();
    app_.runAlert(std::move(alert), [this, cert](const platform::AlertAnswer& answer) {
        if (answer.response == platform::ModalResponse::firstButton && server_) server_->removeTV(cert);
    });
}

// The store supplies the current nickname to start from, while the change itself goes through the
// server, which is checked when the answer comes.
void AppDelegate::renameComputer() {
    if (!store_) return;
    ask("Change computer nickname",
        "Only changes the name inside Corvane Remote. Your Mac's own name in System Settings stays the same. Leave "
        "empty to use the Mac's own name.",
        store_->nickname().value_or(""), [this](std::optional<std::string> text) {
            if (!text || !server_) return;
            server_->setComputerNickname(text->empty() ? std::nullopt : std::move(text));
        });
}

void AppDelegate::sendToPhone(const MenuItem& menuItem) {
    if (menuItem.representedObject.empty() || !server_) return;
    const std::string pid = menuItem.representedObject;
    // The phone may have left since the menu opened; the server then says so when offering.
    std::string name = "the phone";
    // Only finds a name for the panel's texts. The files go by pid, so a phone that isn't found
    // still leads to an offer.
    for (const auto& phone : server_->activePhones())
        if (phone.pid == pid) name = phone.name;
    platform::OpenPanel panel;
    panel.title = "Send to " + name;
    panel.prompt = "Send";
    panel.message = "Choose files to send to " + name + ". They're saved in Corvane Remote on the phone.";
    panel.canChooseFiles = true;
    panel.canChooseDirectories = false;
    panel.allowsMultipleSelection = true;
    app_.activate();
    app_.runOpenPanel(std::move(panel), [this, pid](std::optional<std::vector<std::string>> chosen) {
        // A cancelled panel and an empty choice both send nothing.
        if (chosen && !chosen->empty() && server_) server_->offer(std::move(*chosen), pid);
    });
}

void AppDelegate::sendClipboard(const MenuItem& menuItem) {
    if (menuItem.representedObject.empty() || !server_) return;
    auto text = platform::Pasteboard::general().string();
    // A clipboard without text, such as one with only an image, and one with an empty string get
    // the same warning.
    if (!text || text->empty()) {
        warn("The clipboard has no text", "Copy some text or a link on this Mac, then choose Send clipboard again.");
        return;
    }
    // The text is cut to the clipboard limit before it leaves, and the flag travels with it so
    // that the server side knows whether something was cut off.
    auto limited = ClipText::limit(*text);
    server_->sendText(std::move(limited.text), limited.truncated, menuItem.representedObject);
}

void AppDelegate::openLog() {
    if (!logFile_) return;
    // Lines still held in the buffer must be in the file before another app opens it.
    logFile_->flush();
    platform::Workspace::shared().openFile(logFile_->path());
}

}  // namespace corvane
