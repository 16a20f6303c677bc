#include "CorvaneConsoleMac/facilities/SoundFacilities.h"

#include "Platform/AppleScript/AppleScript.h"

namespace corvane {

namespace {

// The microphone's level is AppleScript's volume settings. A script that ran without a text
// result still succeeded.
std::optional<std::string> runAppleScript(const std::string& source) {
    auto outcome = platform::AppleScript(source).execute();
    if (outcome.error) return std::nullopt;
    return outcome.result.stringValue.value_or(std::string());
}

}  // namespace

SoundFacilities SoundFacilities::make(const platform::UserDefaults& defaults) {
    Mixer::Options options;
    options.defaults = defaults;
    return {std::make_shared<Mic>(runAppleScript, defaults), std::make_shared<Sound>(),
            Mixer::make(std::move(options))};
}

FacilityServices SoundFacilities::services() const {
    FacilityServices services;
    services.mic = mic;
    services.mixer = mixer;
    services.sound = sound;
    return services;
}

}  // namespace corvane
