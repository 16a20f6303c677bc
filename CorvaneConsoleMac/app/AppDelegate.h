#pragma once
#include <memory>
#include <string>

#include "CorvaneConsoleMac/link/Config.h"
#include "CorvaneConsoleMac/link/LogFile.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "Platform/AppKit/Application.h"

namespace corvane {

class AppDelegate : public platform::ApplicationDelegate {
public:
    // The keychain service of the identity and discovery keys; older versions used it too.
    static constexpr const char* keychainService = "Corvane Console identity";

    explicit AppDelegate(Config cfg);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // The one log funnel: standard output with the time of day, and the log file.
    void log(const std::string& line);

    // A modal warning: the title as the message, the text below it. Until the user
    // interface is in place this only notes the title in the log (the text is logged by
    // whoever raised the warning).
    virtual void warn(const std::string& title, const std::string& text);

    const Config& config() const { return cfg_; }
    const std::string& dataFolder() const { return dataDir_; }
    Store* store() const { return store_.get(); }
    LogFile* logFile() const { return logFile_.get(); }

private:
    Config cfg_;
    std::string dataDir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LogFile> logFile_;  // set once during launch, before anything logs from another thread
};

}  // namespace corvane
