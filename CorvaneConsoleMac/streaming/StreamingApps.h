#pragma once
// Which streaming apps run on this computer, as the streaming controller asks: OBS Studio
// ("obs") and Streamlabs Desktop ("streamlabs"), with when each was launched and its version when
// that can be read, which is in front and whether it shows a window; and word of launches, quits
// and activations. Everything on the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/streaming/StreamState.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

struct StreamingAppRun {
    std::optional<StreamTime> launched;  // nothing: the distant past
    std::optional<std::string> version;  // the app's own version text, when it can be read
};

class StreamingApps {
public:
    virtual ~StreamingApps() = default;
    virtual std::optional<StreamingAppRun> running(const std::string& app) = 0;
    virtual std::optional<std::string> frontmost() = 0;
    virtual bool hasWindow(const std::string& app) = 0;
    // `changed(app, launched)`: a launch (true), or a quit or an activation (false).
    virtual void observe(std::function<void(const std::string& app, bool launched)> changed) = 0;
    virtual void stop() = 0;
};

// This computer: OBS Studio while a process of this user whose command name is "obs" runs, its launch time
// from /proc, looked for every second on a queue of its own (`clock` times it); the front app and
// activations from the workspace. Streamlabs Desktop has no build for this system and is never
// reported.
std::shared_ptr<StreamingApps> systemStreamingApps(Clock& clock, std::string procRoot = "/proc");

}  // namespace corvane
