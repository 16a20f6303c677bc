#include "CorvaneConsoleMac/app/AppDelegate.h"

#include <cstdio>
#include <ctime>

namespace corvane {

AppDelegate::AppDelegate(Config cfg) : cfg_(std::move(cfg)) {}
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    log("Corvane Remote " + cfg_.appVersion + " starting");
    if (cfg_.dryRun) log("DRY RUN: nothing on this Mac will be controlled");
}

void AppDelegate::applicationWillTerminate() { log("Corvane Remote quitting"); }

void AppDelegate::log(const std::string& line) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::printf("[%s] %s\n", stamp, line.c_str());
}

}  // namespace corvane
