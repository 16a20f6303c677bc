#include "CorvaneConsoleMac/app/AppDelegate.h"

#include <chrono>
#include <cstdio>

#include "CorvaneConsoleMac/link/DataFolder.h"
#include "CorvaneCore/link/Identifiers.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/ProcessInfo.h"

namespace corvane {

AppDelegate::AppDelegate(Config cfg) : cfg_(std::move(cfg)) {}
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    dataDir_ = chooseDataFolder(platform::applicationSupportDirectory());
    store_ = std::make_unique<Store>(dataDir_, keychainService, [this](const std::string& line) { log(line); });
    logFile_ = std::make_unique<LogFile>(dataDir_ + "/log.txt");

    log("Corvane Remote " + cfg_.appVersion + " starting on macOS " +
        platform::ProcessInfo::shared().operatingSystemVersionString());
    if (const auto& problem = store_->loadProblem()) {
        log(*problem);
        DispatchQueue::main().asyncAfter(seconds(1.0), [this, text = *problem] {
            warn("Couldn't read your saved devices", text);
        });
    }
    log("computer ID " + deviceID(store_->identityPublicKey()) + "; identity key in " + store_->keyStorageNote());
    if (cfg_.dryRun) log("DRY RUN: nothing on this Mac will be controlled");
}

void AppDelegate::applicationWillTerminate() {
    log("Corvane Remote quitting");
    if (logFile_) logFile_->flush();
}

void AppDelegate::log(const std::string& line) {
    std::string text = LogFile::escapeControls(line);
    std::printf("[%s] %s\n", LogFile::timeStamp(std::chrono::system_clock::now()).c_str(), text.c_str());
    if (logFile_) logFile_->write(line);
}

void AppDelegate::warn(const std::string& title, const std::string&) { log("warning shown: " + title); }

}  // namespace corvane
