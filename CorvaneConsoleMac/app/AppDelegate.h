#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>

#include "CorvaneConsoleMac/app/ControlWindow.h"
#include "CorvaneConsoleMac/app/PairingWindow.h"
#include "CorvaneConsoleMac/app/ServerControls.h"
#include "CorvaneConsoleMac/app/ServerUserInterface.h"
#include "CorvaneConsoleMac/app/WelcomePopover.h"
#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/LogFile.h"
#include "CorvaneConsoleMac/link/Server.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneConsoleMac/streaming/StreamingWindow.h"
#include "Platform/AppKit/Application.h"

namespace corvane {

class AppDelegate : public platform::ApplicationDelegate {
public:
    // The keychain service of the identity and discovery keys; older versions used it too.
    static constexpr const char* keychainService = "Corvane Console identity";

    explicit AppDelegate(Config cfg);
    // A delegate of another application object, for tests.
    AppDelegate(Config cfg, platform::Application& app);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // The one log funnel: standard output with the time of day, and the log file.
    void log(const std::string& line);

    // A warning alert: the title as the message, the text below it.
    virtual void warn(const std::string& title, const std::string& text);

    // The server's user interface; the server holds it weakly.
    const std::shared_ptr<ServerUserInterface>& serverUI() const { return ui_; }
    // The phone server as the menu sees it; not owned. Launch plugs in the real server; tests may
    // plug in another afterwards.
    void setServerControls(ServerControls* server) { server_ = server; }
    Server* phoneServer() const { return phoneServer_.get(); }

    // The status menu, rebuilt each time it opens.
    std::vector<platform::MenuItem> menuNeedsUpdate();
    // The menu's actions on one phone (by its pid) and on this Mac.
    void renamePhone(const platform::MenuItem& item);
    void removePhone(const platform::MenuItem& item);
    void removeTV(const platform::MenuItem& item);
    void renameComputer();
    // "Send file…": an open panel for files to offer to the item's phone.
    void sendToPhone(const platform::MenuItem& item);
    // "Send clipboard": the pasteboard's text, within the clipboard limit, to the item's phone.
    void sendClipboard(const platform::MenuItem& item);
    void openLog();
    // A prompt with a text field holding `initial`: "Save" hands the text as typed, "Cancel" nothing.
    void ask(const std::string& title, const std::string& message, const std::string& initial,
             std::function<void(std::optional<std::string>)> done);
    void togglePause();
    // "Add device…": a new pairing in a new window, in place of the open one.
    void showPairing();
    PairingWindowController& pairing() { return *pairing_; }
    // The welcome popover under the status item, offering "Add device…" until a phone is paired.
    void showWelcome();
    WelcomePopover& welcome() { return *welcome_; }
    // "Allow control of this Mac…" at the top of the menu, and the server's nudge.
    void showControlWindow();
    ControlWindowController& controlWindow() { return *controlWindow_; }
    // "Streaming apps…": the state of OBS or Streamlabs, and their password and token.
    void showStreaming();
    StreamingWindow& streamingWindow() { return *streamingWindow_; }
    // "Allow control of this Mac…" at the bottom of the menu: the system's own prompt.
    void askAccessibility();

    const Config& config() const { return cfg_; }
    const std::string& dataFolder() const { return dataDir_; }
    Store* store() const { return store_.get(); }
    LogFile* logFile() const { return logFile_.get(); }

private:
    platform::Application& app_;
    Config cfg_;
    std::shared_ptr<ServerUserInterface> ui_;
    std::unique_ptr<PairingWindowController> pairing_;
    std::unique_ptr<WelcomePopover> welcome_;
    std::unique_ptr<ControlWindowController> controlWindow_;
    std::unique_ptr<StreamingWindow> streamingWindow_;
    ServerControls* server_ = nullptr;
    std::string dataDir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LogFile> logFile_;  // set once during launch, before anything logs from another thread
    void writeLine(const std::string& line);
    // What the log functions handed to the store, the engine and the server hold instead of the
    // delegate: a queue that logs after the delegate has gone finds the gate closed.
    struct LogGate {
        std::mutex mutex;  // one line at a time, in the same order on standard output and in the file
        AppDelegate* delegate = nullptr;
    };
    std::shared_ptr<LogGate> logGate_;
    LogFunction logFunction() const;
    bool quitting_ = false;
    std::unique_ptr<Input> input_;
    std::unique_ptr<Actions> actions_;
    std::shared_ptr<Server> phoneServer_;
    std::unique_ptr<ServerControls> serverControls_;
};

}  // namespace corvane
