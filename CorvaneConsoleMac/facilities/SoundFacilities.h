#pragma once
// The Mac's own sound facilities as the program makes them, once: the microphone (its level
// through AppleScript), the audio devices, and the per-app mixer on the main queue, both keeping
// what they remember in `defaults`. The action engine and the live pushes are handed the same
// instances, so what a phone's button changes is what its pushes read.
#include <memory>

#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneConsoleMac/facilities/Mic.h"
#include "CorvaneConsoleMac/facilities/Mixer.h"
#include "CorvaneConsoleMac/facilities/Sound.h"
#include "Platform/Foundation/UserDefaults.h"

namespace corvane {

struct SoundFacilities {
    std::shared_ptr<Mic> mic;
    std::shared_ptr<Sound> sound;
    // Not started: the launch starts it at its own place, after the action engine.
    std::shared_ptr<Mixer> mixer;

    static SoundFacilities make(const platform::UserDefaults& defaults);

    // As the engine and the live pushes take them; the displays and now playing are not among them.
    FacilityServices services() const;
};

}  // namespace corvane
