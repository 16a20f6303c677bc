#include "CorvaneConsoleMac/app/AppDelegate.h"

#include <chrono>
#include <cstdio>

#include "CorvaneConsoleMac/app/Areas.h"
#include "CorvaneConsoleMac/app/ServerMenuControls.h"
#include "CorvaneConsoleMac/facilities/Screens.h"
#include "CorvaneConsoleMac/facilities/SoundFacilities.h"
#include "CorvaneConsoleMac/link/DataFolder.h"
#include "CorvaneConsoleMac/requests/FileTransfers.h"
#include "CorvaneConsoleMac/tv/TVKeys.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/ProcessInfo.h"
#include "Platform/Foundation/UserDefaults.h"

namespace corvane {

AppDelegate::AppDelegate(Config cfg) : AppDelegate(std::move(cfg), platform::Application::shared()) {}
AppDelegate::AppDelegate(Config cfg, platform::Application& app)
    : app_(app), cfg_(std::move(cfg)), ui_(std::make_shared<ServerUserInterface>(app)),
      pairing_(std::make_unique<PairingWindowController>(app, *ui_)),
      welcome_(std::make_unique<WelcomePopover>(app)),
      controlWindow_(std::make_unique<ControlWindowController>(app, *ui_)),
      streamingWindow_(std::make_unique<StreamingWindow>(app)),
      logGate_(std::make_shared<LogGate>()) {
    logGate_->delegate = this;
    ui_->showControlWindow = [this] { showControlWindow(); };
}

AppDelegate::~AppDelegate() {
    // The server's queue may still be in a block that holds the server (a connection accepted, a
    // listener ready): the server stops while the store, the engine and the injector it uses are
    // still here, and what it logs from then on goes nowhere.
    if (phoneServer_) phoneServer_->stop();
    std::lock_guard lock(logGate_->mutex);
    logGate_->delegate = nullptr;
}

LogFunction AppDelegate::logFunction() const {
    return [gate = logGate_](const std::string& line) {
        std::lock_guard lock(gate->mutex);
        if (gate->delegate && !gate->delegate->quitting_) gate->delegate->writeLine(line);
    };
}

void AppDelegate::applicationDidFinishLaunching() {
    dataDir_ = chooseDataFolder(platform::applicationSupportDirectory());
    store_ = std::make_unique<Store>(dataDir_, keychainService, logFunction());
    TVKeys::setFolder(dataDir_);
    logFile_ = std::make_unique<LogFile>(dataDir_ + "/log.txt");

    log("Corvane Remote " + cfg_.appVersion + " starting on macOS " +
        platform::ProcessInfo::shared().operatingSystemVersionString());
    if (const auto& problem = store_->loadProblem()) {
        log(*problem);
        app_.queue().asyncAfter(seconds(1.0), [this, text = *problem] {
            warn("Couldn't read your saved devices", text);
        });
    }
    log("computer ID " + deviceID(store_->identityPublicKey()) + "; identity key in " + store_->keyStorageNote());
    if (cfg_.dryRun) log("DRY RUN: nothing on this Mac will be controlled");

    LogFunction logLine = logFunction();
    input_ = std::make_unique<Input>(cfg_.dryRun, logLine);
    // One microphone, device list and mixer for the whole program: the engine's native actions
    // change them and the server's live pushes read them.
    auto sound = SoundFacilities::make(platform::UserDefaults::standard());
    Actions::Services services;
    services.facilities = sound.services();
    services.facilities.screens = std::make_shared<Screens>();
    actions_ = Actions::createOrStop(*input_, *store_, cfg_.dryRun, logLine, std::move(services));
    sound.mixer->start(cfg_.dryRun, logLine);
    phoneServer_ = Server::create(cfg_, *store_, logLine);
    auto areas = installAreas(*phoneServer_, *input_, *actions_);
    streamingWindow_->attach(areas.streaming);
    phoneServer_->setUI(ui_);
    phoneServer_->start();
    serverControls_ = std::make_unique<ServerMenuControls>(phoneServer_, std::move(areas));
    server_ = serverControls_.get();

    auto& item = app_.statusItem();
    item.menuNeedsUpdate = [this] { return menuNeedsUpdate(); };
    ui_->updateIcon();

    if (!WelcomePopover::hiddenAtLaunch()) app_.queue().asyncAfter(WelcomePopover::launchDelay, [this] { showWelcome(); });
}

void AppDelegate::showWelcome() {
    const bool hasPairedPhone = store_ && !store_->phones().empty();
    welcome_->show(hasPairedPhone, [this] { showPairing(); });
}

void AppDelegate::showControlWindow() { controlWindow_->show(); }

void AppDelegate::showStreaming() { streamingWindow_->show(); }

void AppDelegate::askAccessibility() { platform::Accessibility::isProcessTrustedWithOptions(true); }

void AppDelegate::applicationWillTerminate() {
    {
        // The process ends next: the quitting line is the last one, and lines that other queues
        // log from now on are dropped rather than trailing it.
        std::lock_guard lock(logGate_->mutex);
        writeLine("Corvane Remote quitting");
        quitting_ = true;
    }
    // A run waiting between its steps takes no more steps on the way out.
    if (actions_) actions_->endRuns();
    // Uploads still open cannot finish any more; their partial files must not outlive the program.
    FileTransfers::removeTemporaryFiles();
    if (logFile_) logFile_->flush();
}

void AppDelegate::log(const std::string& line) {
    std::lock_guard lock(logGate_->mutex);
    if (!quitting_) writeLine(line);
}

void AppDelegate::writeLine(const std::string& line) {
    std::string text = LogFile::escapeControls(line);
    std::printf("[%s] %s\n", LogFile::timeStamp(std::chrono::system_clock::now()).c_str(), text.c_str());
    if (logFile_) logFile_->write(line);
}

void AppDelegate::warn(const std::string& title, const std::string& text) { ui_->warn(title, text); }

void AppDelegate::togglePause() {
    bool paused = !ui_->paused();
    ui_->setPaused(paused);
    if (server_) server_->setPaused(paused);
    ui_->updateIcon();
}

void AppDelegate::showPairing() {
    if (server_) pairing_->show(*server_);
}

}  // namespace corvane
