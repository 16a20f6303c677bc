#pragma once
// The Mac the running program drives on this machine: the stand-ins under Platform/ set up and
// joined into one Mac whose parts agree, so that what a phone changes is what its pushes read.
// Tests build their own Mac from the stand-ins and never call this.
//
// Each part of the Mac is one file of this folder with one set-up function, called from `setUp`;
// a new part (a display, a player) is a new file and one more call there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform {
class Application;
class View;
}
namespace corvane::platform::IOKit {
class SimulatedMonitor;
}
namespace corvane::platform::CoreGraphics {
struct Event;
}

namespace corvane::platform::SimulatedMac {

// Called once by the program's entry, before the application runs. `app` lives for the process.
void setUp(Application& app);

// The media keys, by the system's key type, as the parts that act on them know them.
enum class MediaKey { soundUp = 0, soundDown = 1, brightnessUp = 2, brightnessDown = 3, mute = 7, play = 16, next = 17,
                      previous = 18 };
// The media key an event posted at a tap presses; nothing for any other event and for a key's
// release, so a part acts once per press.
std::optional<MediaKey> mediaKeyPressed(const CoreGraphics::Event& event);

// Sound (SimulatedSound.cpp): built-in speakers as the default output with a volume and a mute, a
// built-in microphone as the default input, AirPods with both; the scripts that read and set the
// output volume (also in the old form counting to 7), its mute and the input volume act on the
// default devices, as do the volume and mute keys (a sixteenth of the scale a press; a volume key
// unmutes). The alert volume is not modelled; other forms of the command fail as not understood.
void setUpSound();
// Apps (SimulatedApps.cpp): the Finder, Safari in front and Music running, Safari and Music
// making sound; the apps installed are the app bundles in the application folders, the same
// ones the program lists for phones.
void setUpApps();
// Music's process, which the media framework's default track names as its player.
inline constexpr int musicPid = 733;
// The players (SimulatedPlayer.cpp): Music answers its scripts from the track the media
// framework plays, with repeat all and shuffle off, and moves, plays and pauses that track for
// its scripts and the play, next and previous keys (the one track plays in a loop: the next and
// the previous track are it, from its start); Spotify is not running; Keynote runs (set up after
// the apps) with a presentation of four slides open on the second, with notes, which its arrow
// keys move through and Option-Command-P or its script plays from the start. The track is the
// scenario in `scenarioFolder`, the media framework's beside the program when empty. A script
// told to Music or Keynote in a form they don't know fails as AppleScript fails it (-1708).
void setUpPlayers(const std::string& scenarioFolder = {});
inline constexpr int keynotePid = 845;
// The "Simulated Mac" window on the program's page (SimulatedMacWindow.cpp), where what a person
// does on the Mac itself is done: each part that needs it adds a section, in the order the parts
// are set up. On the application's queue.
void addToWindow(Application& app, std::shared_ptr<View> section);
// The screen lock (SimulatedScreenLock.cpp): locking the screen (the login framework's call)
// locks the session and tells the system; the window shows whether the screen is locked and
// locks or unlocks it.
void setUpScreenLock(Application& app);
// The clipboard (SimulatedClipboard.cpp): text typed in the window is copied to the general
// pasteboard, as copying in an app does.
void setUpClipboard(Application& app);
// The displays (SimulatedDisplays.cpp): the built-in panel as the main display and one external
// monitor beside it that answers DDC/CI and takes only the presets and inputs it lists; Night
// Shift's schedule follows this computer's clock.
struct Displays {
    static constexpr std::uint32_t builtInID = 1;
    static constexpr std::uint32_t monitorID = 2;
    static constexpr const char* monitorName = "DELL U2723QE";
    std::shared_ptr<IOKit::SimulatedMonitor> monitor;
};
Displays setUpDisplays();

}  // namespace corvane::platform::SimulatedMac
