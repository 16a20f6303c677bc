#pragma once
// The native actions: what a Mac step's "native" names when keys, a media key, a folder or a menu
// command can't say it. Each is declared once, in a list of the facility it drives (the
// `...Natives()` functions below, each in that facility's own file), with its id, what it needs
// and its handler; `allNatives()` joins the lists, and the engine performs and reports exactly
// what they hold.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"

namespace corvane {

class Actions;
class Clock;
class Input;
class Music;
class PowerTimers;
class Scripts;
struct FacilityServices;

// What a native handler reaches of the engine. Everything runs on the main thread.
class NativeContext {
public:
    bool dryRun() const;
    // One line of the engine's log.
    void say(const std::string& line) const;
    // The input injector; throws `RunFailure("not_supported")` on an engine without one.
    Input& input() const;
    // The same, or none.
    Input* inputIfAny() const;
    // A key combination such as "cmd+w", typed through the injector.
    void keys(const std::string& combo) const;
    // Opens the first installed app of the bundle identifiers, without waiting for it.
    void openBundle(const std::vector<std::string>& ids) const;
    const Scripts& scripts() const;
    PowerTimers& power() const;
    Music& music() const;
    const FacilityServices& facilities() const;
    // The engine's clock, for work a native leaves for later on the main queue.
    Clock& clock() const;
    // Expires with the engine: what a native leaves for later checks it first.
    std::weak_ptr<int> life() const;
    // Shows the user where the pointer is.
    void showPointer() const;
    // The Dock's notification call, looked up once per engine; none where the Dock has none.
    const std::optional<std::function<void(const std::string&, int)>>& dockSend() const;

private:
    friend class Actions;
    explicit NativeContext(Actions& engine) : engine_(engine) {}
    Actions& engine_;
};

// A facility the engine may lack; a native needing one that is missing fails "Not built yet".
enum class NativeNeed { nothing, input, scripts, power, music, mic, sound, mixer, screens, nowPlaying, streamingApp };

struct NativeAction {
    std::string_view id;
    NativeNeed needs;
    void (*run)(const NativeContext& context, const Message& params);
};

// The lists, by facility.
std::span<const NativeAction> systemNatives();     // control/SystemNatives.cpp: windows, screenshots, files, apps
std::span<const NativeAction> powerNatives();      // control/PowerNatives.cpp: sleep, power timers, the screen
std::span<const NativeAction> musicNatives();      // control/MusicNatives.cpp: Music and the player in front
std::span<const NativeAction> soundNatives();      // facilities/SoundNatives.cpp: volume, microphone, devices, mixer
std::span<const NativeAction> displayNatives();    // facilities/DisplayNatives.cpp: the screens
std::span<const NativeAction> streamingNatives();  // control/StreamingNatives.cpp: the streaming app

// Every native this program performs, each id once (a second declaration of an id stops the
// program at its first use, so the lists can never disagree).
const std::vector<NativeAction>& allNatives();

}  // namespace corvane
