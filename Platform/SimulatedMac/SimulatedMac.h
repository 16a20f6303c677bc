#pragma once
// The Mac the running program drives on this machine: the stand-ins under Platform/ set up and
// joined into one Mac whose parts agree, so that what a phone changes is what its pushes read.
// Tests build their own Mac from the stand-ins and never call this.
//
// Each part of the Mac is one file of this folder with one set-up function, called from `setUp`;
// a new part (a display, a player) is a new file and one more call there.
namespace corvane::platform {
class Application;
}

namespace corvane::platform::SimulatedMac {

// Called once by the program's entry, before the application runs. `app` lives for the process.
void setUp(Application& app);

// Sound (SimulatedSound.cpp): built-in speakers as the default output with a volume and a mute, a
// built-in microphone as the default input, AirPods with both; the scripts that read and set the
// output volume, its mute and the input volume act on the default devices.
void setUpSound();
// Apps (SimulatedApps.cpp): the Finder, Safari in front and Music running, Safari and Music
// making sound; the apps installed are the app bundles in the application folders, the same
// ones the program lists for phones.
void setUpApps();
// The screen lock (SimulatedScreenLock.cpp): locking the screen (the login framework's call)
// locks the session and tells the system; a window on the program's page shows whether the
// screen is locked and locks or unlocks it.
void setUpScreenLock(Application& app);

}  // namespace corvane::platform::SimulatedMac
