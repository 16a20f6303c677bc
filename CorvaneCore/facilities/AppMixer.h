#pragma once
// The rules of per-app volume: the apps phones see and the settings users chose, the roster that
// keeps the phone's list from jumping about, the level a phone asks for, the gain law and the
// render step each app's tap runs on its audio I/O thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneCore/facilities/AudioBuffers.h"

namespace corvane::AppMixer {

// The most apps a list holds.
inline constexpr std::size_t maxApps = 16;
// The highest level, in percent: twice the normal loudness. 100 is normal, 0 silent.
inline constexpr std::int64_t maxLevel = 200;

// One app as phones see it.
struct App {
    std::string id;  // bundle identifier
    std::string name;
    std::int64_t level = 100;
    bool muted = false;
    bool playing = false;

    bool operator==(const App&) const = default;
    // {"id","name","level","muted","playing"}: one element of the "mixer" message's "apps".
    nlohmann::json json() const;
};

// What the user chose for one app.
struct Setting {
    std::int64_t level = 100;
    bool muted = false;

    // Never stored: the entry is removed instead.
    bool isDefault() const { return level == 100 && !muted; }
    bool audible() const { return level > 0 && !muted; }
    bool operator==(const Setting&) const = default;

    // {"level":integer,"muted":boolean}
    nlohmann::json json() const;
    // Both keys with exactly those types, else nothing.
    static std::optional<Setting> from(const nlohmann::json& value);
};

// App id to setting.
using Settings = std::map<std::string, Setting>;

// The settings as they are kept between launches: one JSON object of app id to setting.
std::string encode(const Settings& settings);
// Nothing when the text is not such an object or any entry is malformed.
std::optional<Settings> decode(std::string_view text);

// An app that owns at least one audio process right now.
struct Running {
    std::string id;
    std::string name;
    bool playing = false;

    bool operator==(const Running&) const = default;
};

// Remembers which apps the phone has been shown, so entries keep their places: an app joins the
// list the first time it plays (or once it has a setting of its own) and stays while it runs,
// silent or not.
class Roster {
public:
    // `running` in the caller's order (the mixer sorts it by name). Updates what has been seen and
    // returns the list to show: at most `maxApps`, the playing ones first when there are more.
    std::vector<App> list(const std::vector<Running>& running, const Settings& settings);

    const std::vector<std::string>& seen() const { return seen_; }

private:
    std::vector<std::string> seen_;
};

// The "level" parameter of a per-app volume action: a whole number that is not negative, capped
// at `maxLevel`; nothing for anything else (missing, text, a fraction, a Boolean).
std::optional<std::int64_t> requestedLevel(const nlohmann::json* value);

// The first app with exactly this id, else the first whose name equals the text ignoring case.
std::optional<App> find(std::string_view text, const std::vector<App>& apps);

// The linear gain of a setting: 0 when muted or at 0, else (level / 100) squared, the level
// capped at `maxLevel`, so 200 is four times the power.
float gain(const Setting& setting);

// Soft limiter for levels above 100: samples up to 0.85 pass; beyond it they bend towards, and
// never pass, full scale.
float limit(float sample);

// Fills `output` from `input` with the gain moving linearly from `from` to `to` over the frames
// the input holds. Mono input plays on both sides of a stereo output; stereo input is mixed down
// for a mono output; output channels without a source are silent. Allocates nothing and takes no
// lock: it runs on the audio I/O thread.
void render(const AudioBufferList& input, AudioBufferList& output, float from, float to);

// The two gains an app's tap shares with its I/O thread: the one to reach, written by the mixer,
// and the one the last cycle ended on, written by the I/O thread.
struct Gains {
    std::atomic<float> target{0};
    std::atomic<float> applied{0};
};

// One I/O cycle of a tap: renders from the applied gain to the target and remembers the target as
// applied, so a change of setting ramps over one buffer instead of clicking.
void cycle(const AudioBufferList& input, AudioBufferList& output, Gains& gains);

}  // namespace corvane::AppMixer
