#pragma once
// The streaming apps as a feature area: it makes the one streaming controller, hands it the
// "stream." actions of the engine and the lock rule's question, starts it with the server and
// stops it when the server goes.
#include <memory>
#include <optional>
#include <string>

#include "CorvaneConsoleMac/link/ServerServices.h"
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
    std::uint16_t streamlabsPort = corvane::streamlabsPort;
};

// For tests: the environment of the streaming areas installed from now on; nothing for this
// computer's.
void setStreamingEnvironment(std::optional<StreamingEnvironment> environment);

// OBS's settings folder on this system: "obs-studio" in $XDG_CONFIG_HOME, else in ~/.config.
std::string obsSettingsFolder();

// "streaming": the controller's state, pushed when it changed in more than its clocks, at most
// every `stateInterval`, and to every subscriber on every "sub" that keeps it. "stream_meters": while some session
// subscribes, OBS is asked for its audio levels and the loudest since the last push go out every
// 0.1 s, then one empty list once they stop.
class StreamingArea final : public Area, public std::enable_shared_from_this<StreamingArea> {
public:
    // How often the meters are pushed while subscribed.
    static constexpr Duration metersInterval = std::chrono::milliseconds(100);
    // How often the streaming state is looked at, and so pushed at most, while subscribed.
    static constexpr Duration stateInterval = std::chrono::milliseconds(100);

    StreamingArea(ServerServices& server, Actions& actions);
    ~StreamingArea() override;

    std::vector<std::shared_ptr<LiveTopic>> topics() override;
    void start() override;
    void stop() override;

    // The controller, for the window and the tests.
    const std::shared_ptr<Streaming>& streaming() const { return streaming_; }

private:
    class StateTopic;
    class MetersTopic;

    const ServerRef serverRef_;
    std::shared_ptr<Streaming> streaming_;
    std::shared_ptr<StateTopic> stateTopic_;
    std::shared_ptr<MetersTopic> metersTopic_;
};

}  // namespace corvane
