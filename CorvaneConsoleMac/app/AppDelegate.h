#pragma once
#include <string>

#include "CorvaneConsoleMac/link/Config.h"
#include "Platform/AppKit/Application.h"

namespace corvane {

class AppDelegate : public platform::ApplicationDelegate {
public:
    explicit AppDelegate(Config cfg);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // The one log funnel: standard output with the time of day, and the log file.
    void log(const std::string& line);

    const Config& config() const { return cfg_; }

private:
    Config cfg_;
};

}  // namespace corvane
