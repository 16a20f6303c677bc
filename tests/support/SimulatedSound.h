#pragma once
// The simulated Mac's sound as a test starts from: an audio system without devices or processes,
// the audio-capture permission given, no responsible-process answers, no running apps, and a
// macOS recent enough for per-app volume.
#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Foundation/ProcessInfo.h"
#include "Platform/Process/Responsibility.h"
#include "Platform/TCC/TCC.h"

namespace corvane::test {

inline void resetSimulatedSound() {
    platform::CoreAudio::Simulation::reset();
    platform::TCC::Simulation::reset();
    platform::TCC::Simulation::setPreflight(platform::TCC::audioCaptureService, 0);
    platform::Responsibility::Simulation::reset();
    platform::Workspace::shared().resetApplications();
    platform::ProcessInfo::shared().setOperatingSystemVersionString("14.5");
}

}  // namespace corvane::test
