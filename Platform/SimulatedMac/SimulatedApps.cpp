// The simulated Mac's apps: what runs, what is in front, which apps make sound, where the
// installed ones are found, and an app opened coming to the front.
#include <filesystem>

#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

namespace {

// As the system starts an app: a running app it was not, with a process of its own, then in
// front. An app that runs already only comes to the front.
void startApp(const std::string& url) {
    auto bundle = Bundle::at(url);
    auto id = bundle ? bundle->bundleIdentifier() : std::nullopt;
    if (!id) return;
    auto& workspace = Workspace::shared();
    if (workspace.activate(*id)) return;
    auto name = bundle->infoString("CFBundleDisplayName");
    if (!name) name = bundle->infoString("CFBundleName");
    if (!name) name = std::filesystem::path(url).stem().string();
    auto running = workspace.runningApplications();
    pid_t pid = 900;
    for (const auto& app : running) pid = std::max(pid, app.processIdentifier + 1);
    RunningApplication app{*id, *name, pid};
    running.push_back(app);
    workspace.setRunningApplications(std::move(running));
    workspace.postDidActivateApplication(app);
}

}  // namespace

void setUpApps() {
    RunningApplication finder{"com.apple.finder", "Finder", 401};
    RunningApplication safari{"com.apple.Safari", "Safari", 612};
    RunningApplication music{"com.apple.Music", "Music", musicPid};
    auto& workspace = Workspace::shared();
    workspace.setRunningApplications({finder, safari, music});
    workspace.setFrontmostApplication(safari);
    workspace.findApplicationsIn(Workspace::applicationFolders());
    workspace.setOnOpenApplication(startApp);

    // Music plays and a video in Safari has sound; the Finder has an audio object but is quiet.
    CoreAudio::Simulation::addProcess(finder.processIdentifier, finder.bundleIdentifier, false);
    CoreAudio::Simulation::addProcess(safari.processIdentifier, safari.bundleIdentifier, true);
    CoreAudio::Simulation::addProcess(music.processIdentifier, music.bundleIdentifier, true);
}

}  // namespace corvane::platform::SimulatedMac
