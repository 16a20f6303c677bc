#pragma once
// The microphone: the default input device's own mute where it has one that can be set, and
// the system's input volume through AppleScript's volume settings. Its only memory is the input
// volume kept under "micVolumeBeforeMute", to give back when a microphone muted by its volume
// is unmuted. It has no dry run: in dry run the action engine logs instead of calling it.
#include <functional>
#include <optional>
#include <string>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Foundation/UserDefaults.h"

namespace corvane {

// Runs one AppleScript source synchronously: nothing when running it reports an error, else the
// result's text (empty when there is no result or it has no text).
using ScriptRunner = std::function<std::optional<std::string>(const std::string& source)>;

class Mic final : public MicService {
public:
    static constexpr const char* volumeBeforeMuteKey = "micVolumeBeforeMute";

    Mic(ScriptRunner run, platform::UserDefaults defaults);

    // None when there is no microphone or its level can't be read; a level of 0 reads as muted.
    std::optional<Reading> read() override;
    void set(bool muted) override;
    // Clamped to 0...100; a level above 0 also lifts the device's own mute.
    void setLevel(std::int64_t level) override;

    // The "mic" push of a reading, and the text that tells one reading from the next.
    static Message message(const Reading& reading);
    static std::string changeKey(const Reading& reading);

private:
    std::optional<platform::CoreAudio::ObjectID> defaultInput() const;
    std::optional<std::int64_t> inputVolume() const;
    bool setDeviceMute(platform::CoreAudio::ObjectID device, bool muted) const;
    std::optional<bool> deviceMuted(platform::CoreAudio::ObjectID device) const;
    bool run(const std::string& source) const;

    ScriptRunner run_;
    platform::UserDefaults defaults_;
};

}  // namespace corvane
