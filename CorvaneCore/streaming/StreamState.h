#pragma once
// What a phone's streaming screen shows of the streaming app the Mac talks to (OBS Studio or
// Streamlabs Desktop): whether it is connected or why not, its scenes, whether it streams,
// records, runs the replay buffer or the virtual camera (with the two clocks), and its audio
// sources; and the "streaming" message made of it. Plain values: whoever holds one owns it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

// Calendar time: the app reports how long an output has run, and the phone is told the seconds
// counted up to the moment each message is built.
using StreamTime = std::chrono::system_clock::time_point;

// The fader level 0 to 100 that phones use, and decibels: dB = 6 - 102 * 17^(-level/100), so
// level 0 is -96 dB (silence) and level 100 exactly 0 dB.
namespace StreamLevels {
// 0 or less: nothing (silence); 100 or more: 0 dB.
std::optional<double> db(std::int64_t level);
// Nothing or -96 dB and below: 0; 0 dB and above: 100.
std::int64_t level(std::optional<double> db);
// To the nearest multiple of `step` (halves away from zero); nothing for nothing or a value that
// is not finite.
std::optional<double> round(std::optional<double> value, double step);
}  // namespace StreamLevels

struct StreamSource {
    std::string name;
    std::string kind;  // "mic", "desktop", "app" or "other"
    std::optional<double> db;
    bool muted = false;
    std::optional<std::int64_t> level;  // Streamlabs' fader position; OBS's comes from `db`
    std::optional<std::string> id;      // Streamlabs' source id
    std::optional<std::int64_t> channel;  // Streamlabs' audio channel

    bool operator==(const StreamSource&) const = default;

    // The phone form: "name", "kind", "muted", "level" and "db" (one decimal, or null).
    Message json() const;

    // The kind of an OBS input kind (and, for "sck_audio_capture", its capture type).
    static std::string obsKind(const std::string& obsInputKind, std::optional<std::int64_t> captureType);
};

struct StreamState {
    std::optional<std::string> app;  // "obs" or "streamlabs"
    bool connected = false;
    std::optional<std::string> problem;  // "needs_setup", "needs_password" or "too_old"
    std::optional<std::string> version;
    std::vector<std::string> scenes;
    std::optional<std::string> scene;
    bool live = false;
    std::optional<StreamTime> liveSince;
    bool recording = false;
    bool paused = false;
    double recBase = 0;
    std::optional<StreamTime> recSince;
    std::optional<bool> replay;
    std::optional<bool> virtualCam;
    std::vector<StreamSource> sources;
    std::vector<std::string> sceneIDs;  // Streamlabs only, index for index with `scenes`

    static constexpr std::size_t maxScenes = 40;
    static constexpr std::size_t maxSources = 20;
    static constexpr std::size_t maxNameBytes = 100;

    bool operator==(const StreamState&) const = default;
    // Equal but for the running clocks, which alone never make a push.
    bool sameForPhone(const StreamState& other) const;

    // The "streaming" message with the clocks counted to `now`.
    Message message(StreamTime now) const;

    void streamStarted(double secondsSoFar, StreamTime now);
    void streamStopped();
    void recordStarted(double secondsSoFar, bool paused, StreamTime now);
    void recordPaused(StreamTime now);
    void recordResumed(StreamTime now);
    void recordStopped();

    // OBS's scene list (GetSceneList's "scenes") as the names in the order OBS shows them, top
    // first: OBS numbers its scenes from the bottom.
    static std::vector<std::string> scenesTopFirst(const Message& obsScenes);

    // Streamlabs' StreamingService model: the stream, recording and replay-buffer fields.
    void streamlabs(const Message& model, StreamTime now);
    // The kind of a Streamlabs source: by its audio channel when it has one of the desktop (1, 2)
    // or microphone (3 to 6) channels, else by its type as OBS would name it.
    static std::string streamlabsKind(const std::string& type, std::optional<std::int64_t> channel);
    // ScenesService.getModel's result: (id, name) in the order Streamlabs shows them, and the id
    // of the active scene.
    static std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>> streamlabsScenes(
        const Message* result);
};

}  // namespace corvane
