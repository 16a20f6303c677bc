#pragma once
// The streaming apps as a feature area: it makes the one streaming controller, hands it the
// "stream." actions of the engine and the lock rule's question, starts it with the server and
// stops it when the server goes.
#include <memory>
#include <optional>
#include <string>

#include "CorvaneConsoleMac/link/LinkServices.h"
#include "CorvaneConsoleMac/requests/AreaTable.h"
#include "CorvaneConsoleMac/streaming/Streaming.h"

namespace corvane {

class Actions;

// Where the controller finds the running apps, OBS's settings, the secrets and Streamlabs, and
// what times it. Each left empty is this computer's own.
struct StreamingEnvironment {
    std::shared_ptr<StreamingApps> apps;
    std::optional<std::string> obsFolder;
    std::shared_ptr<StreamPasswords> passwords;
    std::uint16_t streamlabsPort = streamlabsPort;
};

// For tests: the environment of the streaming areas installed from now on; nothing for this
// computer's.
void setStreamingEnvironment(std::optional<StreamingEnvironment> environment);

// OBS's settings folder on this system: "obs-studio" in $XDG_CONFIG_HOME, else in ~/.config.
std::string obsSettingsFolder();

class StreamingArea final : public Area, public std::enable_shared_from_this<StreamingArea> {
public:
    StreamingArea(LinkServices& link, Actions& actions);
    ~StreamingArea() override;

    void start() override;
    void stop() override;

    // The controller, for the window and the tests.
    const std::shared_ptr<Streaming>& streaming() const { return streaming_; }

private:
    const LinkRef linkRef_;
    std::shared_ptr<Streaming> streaming_;
};

}  // namespace corvane
