// The simulated Mac's apps: what runs, what is in front, which apps make sound, and where the
// installed ones are found.
#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

void setUpApps() {
    RunningApplication finder{"com.apple.finder", "Finder", 401};
    RunningApplication safari{"com.apple.Safari", "Safari", 612};
    RunningApplication music{"com.apple.Music", "Music", 733};
    auto& workspace = Workspace::shared();
    workspace.setRunningApplications({finder, safari, music});
    workspace.setFrontmostApplication(safari);
    workspace.findApplicationsIn(Workspace::applicationFolders());

    // Music plays and a video in Safari has sound; the Finder has an audio object but is quiet.
    CoreAudio::Simulation::addProcess(finder.processIdentifier, finder.bundleIdentifier, false);
    CoreAudio::Simulation::addProcess(safari.processIdentifier, safari.bundleIdentifier, true);
    CoreAudio::Simulation::addProcess(music.processIdentifier, music.bundleIdentifier, true);
}

}  // namespace corvane::platform::SimulatedMac
