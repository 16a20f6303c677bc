/*
 * Reads and changes the default input device by two routes: the device's own mute property through
 * Core Audio, and the system input volume through short scripts. Muting prefers the property and
 * falls back to volume 0, with the earlier level kept in the user defaults for unmuting. The
 * device is looked up anew on every call, so a change of default input takes effect at once.
 */
#include "CorvaneConsoleMac/facilities/Mic.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "CorvaneCore/facilities/LevelMessages.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace CA = platform::CoreAudio;

namespace {

const CA::PropertyAddress inputMute{CA::Property::mute, CA::Scope::input, CA::mainElement};
const char* const readVolumeScript = "input volume of (get volume settings)";
const char* const setVolumeScript = "set volume input volume ";

// A whole decimal number with an optional sign, as the volume settings print it; nothing for
// anything else (an empty text, "missing value", a number too large to hold).
std::optional<std::int64_t> wholeNumber(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Checked before parsing because from_chars accepts a minus itself, which would let "--5"
    // through. The plus was removed above because from_chars refuses it.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The digits alone had to fit, so the negation can't overflow.
    return negative ? -value : value;
}

RunFailure noMicrophone() { return RunFailure("failed", std::nullopt, "No microphone"); }
RunFailure couldNotChange() { return RunFailure("failed", std::nullopt, "Couldn't change the microphone"); }

}  // namespace

Mic::Mic(ScriptRunner run, platform::UserDefaults defaults) : run_(std::move(run)), defaults_(std::move(defaults)) {}

std::optional<CA::ObjectID> Mic::defaultInput() const {
    auto device = CA::uint32Property(CA::systemObject, {CA::Property::defaultInputDevice});
    if (!device || *device == CA::noObject) return std::nullopt;
    return *device;
}

std::optional<std::int64_t> Mic::inputVolume() const {
    auto text = run_ ? run_(readVolumeScript) : std::nullopt;
    return text ? wholeNumber(*text) : std::nullopt;
}

// Success is any result at all, even an empty text; only a missing one, or no runner, is a
// failure.
bool Mic::run(const std::string& source) const { return run_ && run_(source).has_value(); }

// False tells set() to fall back to the volume: the device has no input mute, it isn't known to be
// settable, or setting it failed.
bool Mic::setDeviceMute(CA::ObjectID device, bool muted) const {
    if (!CA::hasProperty(device, inputMute)) return false;
    if (CA::isPropertySettable(device, inputMute) != true) return false;
    return CA::setUInt32Property(device, inputMute, muted ? 1 : 0) == CA::Error::none;
}

std::optional<bool> Mic::deviceMuted(CA::ObjectID device) const {
    if (!CA::hasProperty(device, inputMute)) return std::nullopt;
    auto value = CA::uint32Property(device, inputMute);
    if (!value) return std::nullopt;
    return *value != 0;
}

void Mic::set(bool muted) {
    auto device = defaultInput();
    if (!device) throw noMicrophone();
    if (setDeviceMute(*device, muted)) return;

    // No mute of its own that can be set: silence it by its volume instead.
    const auto current = inputVolume();
    // An unreadable volume counts as not audible, so muting then stores nothing and unmuting still
    // sets a level.
    const bool audible = current && *current > 0;
    std::int64_t level = 0;
    if (muted) {
        // Only a level above 0 is stored. Muting at 60 stores 60 and sets 0; muting again finds 0
        // and leaves the 60 for unmuting to restore.
        if (audible) defaults_.setInteger(*current, volumeBeforeMuteKey);
    } else {
        if (audible) return;
        level = defaults_.integerForKey(volumeBeforeMuteKey).value_or(0);
        // Nothing stored, or a stored level below 1, would leave the microphone silent after
        // unmuting.
        if (level < 1) level = 75;
    }
    if (!run(setVolumeScript + std::to_string(level))) throw couldNotChange();
}

void Mic::setLevel(std::int64_t level) {
    auto device = defaultInput();
    if (!device) throw noMicrophone();
    // Out of range levels are clamped rather than refused: 130 becomes 100 and -5 becomes 0.
    if (!run(setVolumeScript + std::to_string(std::clamp<std::int64_t>(level, 0, 100)))) throw couldNotChange();
    // Raising the level means the user wants to be heard; a failure here changes nothing worse.
    if (level > 0) setDeviceMute(*device, false);
}

std::optional<MicService::Reading> Mic::read() {
    auto device = defaultInput();
    if (!device) return std::nullopt;
    auto volume = inputVolume();
    if (!volume) return std::nullopt;
    Reading reading;
    reading.level = static_cast<int>(std::clamp<std::int64_t>(*volume, 0, 100));
    // Volume 0 counts as muted, which is how a mute made through the volume shows up. With the
    // device's mute on at volume 45 the reading is level 45, muted; a device whose mute can't be
    // read is judged by volume alone.
    reading.muted = *volume < 1 || deviceMuted(*device).value_or(false);
    return reading;
}

Message Mic::message(const Reading& reading) { return LevelMessages::message("mic", reading.level, reading.muted); }

std::string Mic::changeKey(const Reading& reading) { return LevelMessages::changeKey(reading.level, reading.muted); }

}  // namespace corvane
