#pragma once
// What the action engine and the live pushes ask of the Mac's facilities: the microphone, the
// per-app mixer, the audio devices, now playing and the displays. Each facility implements its
// interface in this folder; the engine and the pushes hold only these, so a facility can be
// swapped for a recording one in tests.
//
// Calls come on the main thread unless said otherwise. Failures the phone should see are thrown
// as `RunFailure`.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/facilities/NowPlaying.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"

namespace corvane {

class DispatchQueue;

// The default input device.
class MicService {
public:
    struct Reading {
        int level = 0;  // 0 to 100
        bool muted = false;
    };
    virtual ~MicService() = default;
    // None when there is no default input device or its level can't be read.
    virtual std::optional<Reading> read() = 0;
    virtual void set(bool muted) = 0;
    virtual void setLevel(std::int64_t level) = 0;
};

// The per-app mixer.
class MixerService {
public:
    virtual ~MixerService() = default;
    // Whether some phone subscribes to "mixer"; written only by the live pushes.
    virtual void setWatching(bool watching) = 0;
    virtual void refresh() = 0;
    // The complete "mixer" message.
    virtual Message message() = 0;
    virtual void set(const std::string& app, std::optional<std::int64_t> level, std::optional<bool> muted) = 0;
    // Where the message reads the streaming app connected right now ("obs" or "streamlabs"); set
    // once at launch by the streaming area, which the mixer knows nothing else of.
    virtual void readConnectedStreamingApp(std::function<std::optional<std::string>()> read) { (void)read; }
};

// The audio devices of both directions.
class SoundService {
public:
    struct Device {
        std::string id;
        std::string name;
        std::string kind;
        bool inUse = false;
    };
    virtual ~SoundService() = default;
    // (outputs, inputs)
    virtual std::pair<std::vector<Device>, std::vector<Device>> list() = 0;
    virtual void use(const std::string& name, bool output, bool dryRun) = 0;
};

// What is playing: read once a second while a phone watches, and moved by the action engine.
class NowPlayingService {
public:
    virtual ~NowPlayingService() = default;
    // Handed over once by the action engine when it is made: the watcher keeps its own flag
    // and logs through the program's log.
    virtual void configure(bool /*dryRun*/, LogFunction /*log*/) {}
    // Some phone watches now playing, or none does any more.
    virtual void start() = 0;
    virtual void stop() = 0;
    // None only while a helper that just started has not answered yet, or while a new track's
    // cover is being shrunk (for at most the shrinker's budget), so the track goes out with it.
    virtual std::optional<NowPlayingInfo> read() = 0;
    // Whole seconds; a negative position counts as 0.
    virtual void seek(std::int64_t seconds) = 0;
};

// The displays. Everything runs on the controller's own queue; callers wait for it there.
class ScreensService {
public:
    virtual ~ScreensService() = default;
    virtual DispatchQueue& queue() = 0;
    // Handed over once by the action engine when it is made: the controller keeps its own flag
    // and logs through the program's log.
    virtual void configure(bool /*dryRun*/, LogFunction /*log*/) {}
    // Re-reads the connected displays; called from any thread, the work done on `queue()`.
    virtual void screensChanged() {}
    // Starts the periodic night-mode check; called once.
    virtual void watchNight() {}
    // A native id beginning "display." with its parameters.
    virtual void run(const std::string& id, const Message& params) = 0;
    // The complete "screens" message.
    virtual Message message() = 0;
};

// The facilities as the program hands them around: one instance of each for the whole program.
struct FacilityServices {
    std::shared_ptr<MicService> mic;
    std::shared_ptr<MixerService> mixer;
    std::shared_ptr<SoundService> sound;
    std::shared_ptr<NowPlayingService> nowPlaying;
    std::shared_ptr<ScreensService> screens;
};

}  // namespace corvane
