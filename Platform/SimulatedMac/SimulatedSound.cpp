// The simulated Mac's sound: its devices, and the AppleScript volume settings that read and
// change the default devices as the system's own scripting addition does.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "Platform/AppleScript/AppleScript.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "Platform/TCC/TCC.h"

namespace corvane::platform::SimulatedMac {

namespace {

namespace CA = CoreAudio;

// The exact scripts the program runs for the volume reading and the microphone's level.
constexpr std::string_view outputReading =
    "set s to get volume settings\n"
    "return ((output volume of s) as text) & \",\" & ((output muted of s) as text)";
constexpr std::string_view inputReading = "input volume of (get volume settings)";
constexpr std::string_view setOutputVolume = "set volume output volume ";
constexpr std::string_view setInputVolume = "set volume input volume ";
constexpr std::string_view setOutputMuted = "set volume output muted ";
constexpr std::string_view setAlertVolume = "set volume alert volume ";
constexpr std::string_view setVolume = "set volume ";

std::optional<CA::ObjectID> soundDefault(std::uint32_t selector) {
    auto device = CA::uint32Property(CA::systemObject, {selector});
    if (!device || *device == CA::noObject) return std::nullopt;
    return *device;
}

// The volume as the settings give it: a whole number from 0 to 100, or AppleScript's
// "missing value" for a device without one.
std::string soundLevelText(std::uint32_t selector, CA::Scope scope) {
    auto device = soundDefault(selector);
    auto scalar = device ? CA::float32Property(*device, {CA::Property::volumeScalar, scope}) : std::nullopt;
    if (!scalar) return "missing value";
    return std::to_string(static_cast<int>(std::lround(std::clamp(*scalar, 0.0f, 1.0f) * 100.0f)));
}

// AppleScript takes any number and keeps it within 0 to 100; nothing for what isn't one.
std::optional<float> soundLevel(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<float>(std::clamp(value, 0.0, 100.0) / 100.0);
}

// Written as the system writes it, so that listeners hear of the change and what could be set
// stays settable.
void soundWrite(std::uint32_t selector, const CA::PropertyAddress& address, CA::Simulation::Value value) {
    auto device = soundDefault(selector);
    if (!device || !CA::hasProperty(*device, address)) return;
    CA::Simulation::setProperty(*device, address, std::move(value), CA::isPropertySettable(*device, address).value_or(false));
}

AppleScript::Outcome soundText(std::string text) {
    AppleScript::Outcome outcome;
    outcome.result.stringValue = std::move(text);
    return outcome;
}

AppleScript::Outcome soundNotANumber(std::string_view text) {
    return AppleScript::failure(AppleScript::errorCantMakeType, "Can't make " + std::string(text) + " into type number.");
}

std::optional<AppleScript::Outcome> answerSoundScript(const std::string& source) {
    const std::string_view script = source;
    if (script == outputReading) {
        auto device = soundDefault(CA::Property::defaultOutputDevice);
        auto mute = device ? CA::uint32Property(*device, {CA::Property::mute, CA::Scope::output}) : std::nullopt;
        return soundText(soundLevelText(CA::Property::defaultOutputDevice, CA::Scope::output) + "," +
                         (mute ? (*mute != 0 ? "true" : "false") : "missing value"));
    }
    if (script == inputReading) return soundText(soundLevelText(CA::Property::defaultInputDevice, CA::Scope::input));
    if (script.starts_with(setOutputVolume)) {
        const auto value = script.substr(setOutputVolume.size());
        auto level = soundLevel(value);
        if (!level) return soundNotANumber(value);
        soundWrite(CA::Property::defaultOutputDevice, {CA::Property::volumeScalar, CA::Scope::output}, *level);
        return AppleScript::Outcome{};
    }
    if (script.starts_with(setInputVolume)) {
        const auto value = script.substr(setInputVolume.size());
        auto level = soundLevel(value);
        if (!level) return soundNotANumber(value);
        soundWrite(CA::Property::defaultInputDevice, {CA::Property::volumeScalar, CA::Scope::input}, *level);
        return AppleScript::Outcome{};
    }
    if (script.starts_with(setOutputMuted)) {
        auto value = script.substr(setOutputMuted.size());
        if (value != "true" && value != "false")
            return AppleScript::failure(AppleScript::errorCantMakeType, "Can't make " + std::string(value) + " into type boolean.");
        soundWrite(CA::Property::defaultOutputDevice, {CA::Property::mute, CA::Scope::output},
                   std::uint32_t{value == "true" ? 1u : 0u});
        return AppleScript::Outcome{};
    }
    // The alert sound is not modelled: noted, and done.
    if (script.starts_with(setAlertVolume)) return std::nullopt;
    // The old form sets the output on a scale of 0 to 7.
    if (script.starts_with(setVolume)) {
        const auto value = script.substr(setVolume.size());
        auto level = soundLevel(value);
        if (!level) {
            return AppleScript::failure(AppleScript::errorNotUnderstood,
                                        "The volume settings don't understand \"" + std::string(value) + "\".");
        }
        soundWrite(CA::Property::defaultOutputDevice, {CA::Property::volumeScalar, CA::Scope::output},
                   std::min(*level * 100.0f / 7.0f, 1.0f));
        return AppleScript::Outcome{};
    }
    // Another reading of the settings is one the simulated Mac doesn't answer.
    if (script.find("volume settings") != std::string_view::npos)
        return AppleScript::failure(AppleScript::errorNotUnderstood, "The volume settings don't understand the message.");
    return std::nullopt;
}

// The volume keys move the output by the system's step and let the sound back in; the mute key
// turns the mute over. An output without a volume or a mute stays as it is.
void pressSoundKey(MediaKey key) {
    const CA::PropertyAddress volume{CA::Property::volumeScalar, CA::Scope::output};
    const CA::PropertyAddress mute{CA::Property::mute, CA::Scope::output};
    auto device = soundDefault(CA::Property::defaultOutputDevice);
    if (!device) return;
    if (key == MediaKey::mute) {
        if (auto muted = CA::uint32Property(*device, mute))
            soundWrite(CA::Property::defaultOutputDevice, mute, std::uint32_t{*muted != 0 ? 0u : 1u});
        return;
    }
    if (key != MediaKey::soundUp && key != MediaKey::soundDown) return;
    constexpr float step = 1.0f / 16;
    auto scalar = CA::float32Property(*device, volume);
    if (!scalar) return;
    soundWrite(CA::Property::defaultOutputDevice, volume,
               std::clamp(*scalar + (key == MediaKey::soundUp ? step : -step), 0.0f, 1.0f));
    if (CA::uint32Property(*device, mute).value_or(0) != 0) soundWrite(CA::Property::defaultOutputDevice, mute, std::uint32_t{0});
}

}  // namespace

void setUpSound() {
    CA::Simulation::Device speakers;
    speakers.uid = "BuiltInSpeakerDevice";
    speakers.name = "MacBook Pro Speakers";
    speakers.transport = CA::Transport::builtIn;
    speakers.outputChannels = 2;
    speakers.outputDataSource = CA::DataSource::internalSpeakers;
    speakers.volume = 0.5f;

    CA::Simulation::Device microphone;
    microphone.uid = "BuiltInMicrophoneDevice";
    microphone.name = "MacBook Pro Microphone";
    microphone.transport = CA::Transport::builtIn;
    microphone.inputChannels = 1;
    microphone.volume = 0.75f;

    CA::Simulation::Device airPods;
    airPods.uid = "4C-B9-10-6A-2E-01:output";
    airPods.name = "AirPods Pro";
    airPods.transport = CA::Transport::bluetooth;
    airPods.inputChannels = 1;
    airPods.outputChannels = 2;
    airPods.volume = 0.4f;

    const auto speakersID = CA::Simulation::addDevice(speakers);
    const auto microphoneID = CA::Simulation::addDevice(microphone);
    CA::Simulation::addDevice(airPods);
    CA::Simulation::setDefaultOutput(speakersID);
    CA::Simulation::setDefaultSystemOutput(speakersID);
    CA::Simulation::setDefaultInput(microphoneID);

    // The user allowed the program to capture apps' sound, so per-app volume works.
    TCC::Simulation::setPreflight(TCC::audioCaptureService, 0);

    AppleScript::addResponder(answerSoundScript);
    CoreGraphics::addReceiver([](CoreGraphics::EventTapLocation, const CoreGraphics::Event& event) {
        if (auto key = mediaKeyPressed(event)) pressSoundKey(*key);
    });
}

}  // namespace corvane::platform::SimulatedMac
