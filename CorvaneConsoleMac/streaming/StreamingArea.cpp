#include "CorvaneConsoleMac/streaming/StreamingArea.h"

#include <cstdlib>
#include <mutex>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

std::mutex environmentMutex;
std::optional<StreamingEnvironment> testEnvironment;

}  // namespace

void setStreamingEnvironment(std::optional<StreamingEnvironment> environment) {
    std::lock_guard lock(environmentMutex);
    testEnvironment = std::move(environment);
}

std::string obsSettingsFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base = xdg && *xdg == '/' ? std::string(xdg) : platform::homeDirectory() + "/.config";
    return base + "/obs-studio";
}

StreamingArea::StreamingArea(LinkServices& link, Actions& actions) : linkRef_(link) {
    StreamingEnvironment environment;
    {
        std::lock_guard lock(environmentMutex);
        if (testEnvironment) environment = *testEnvironment;
    }
    Streaming::Options options;
    options.dryRun = link.config().dryRun;
    options.log = link.logFunction();
    options.clock = &link.queue().clock();
    options.apps = environment.apps ? environment.apps : systemStreamingApps(*options.clock);
    options.obsFolder = environment.obsFolder.value_or(obsSettingsFolder());
    options.passwords = environment.passwords ? environment.passwords
                                              : std::make_shared<StreamPasswords>(link.store().dir(),
                                                                                  platform::Keychain::shared());
    options.streamlabsPort = environment.streamlabsPort;
    streaming_ = Streaming::make(std::move(options));

    std::weak_ptr<Streaming> weak = streaming_;
    actions.streamingApp = [weak](const std::string& id, const Message& action, const Message& params, bool hasKeys,
                                  bool locked) {
        auto streaming = weak.lock();
        if (!streaming) {
            if (!hasKeys) throw RunFailure("not_connected", std::nullopt, "Open OBS or Streamlabs on this Mac first.");
            if (locked) throw RunFailure("locked");
            return false;
        }
        return streaming->run(id, action, params, hasKeys, locked);
    };
    actions.streamingGoesToApp = [weak](const Message* action) {
        auto streaming = weak.lock();
        return streaming && streaming->goesToApp(action);
    };
}

StreamingArea::~StreamingArea() = default;

void StreamingArea::start() {
    DispatchQueue::main().async([streaming = streaming_] { streaming->start(); });
}

void StreamingArea::stop() {
    DispatchQueue::main().async([streaming = streaming_] { streaming->stop(); });
}

}  // namespace corvane
