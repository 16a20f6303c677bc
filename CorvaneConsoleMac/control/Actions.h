#pragma once
// The action engine: does on the Mac what a phone's button asks for. A button is a list of
// steps; a step is a low-level instruction (keys, text, a link, an app, a folder or file, an
// approved command, a click, a wait) or an action of the catalogue with parameters, which the
// engine performs on the right app or browser site.
//
// One instance serves the whole program. Everything runs on the main thread: runs, the
// notifications it observes, the power timers and its hooks. Every failure is thrown as a
// `RunFailure`.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneConsoleMac/control/Catalogue.h"
#include "CorvaneConsoleMac/control/InstalledApps.h"
#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class Input;
class Music;
class PowerTimers;
class Store;

// What the action engine drives besides the input injector; whatever is left out has a working
// default.
struct ActionServices {
    // The Mac's facilities; each one missing is an in-memory stand-in of the engine's own.
    FacilityServices facilities;
    // Gives the time, runs the power timers and the delayed steps of native actions on the main
    // queue, and ages the installed-apps list; the main queue's clock when none.
    Clock* clock = nullptr;
    // The folders walked for the installed apps; the Mac's application folders when empty.
    std::vector<InstalledApps::Folder> appFolders;
    // Shows the user where the pointer is, for "pointer.find"; the pointer finder's ring when none.
    std::function<void()> showPointer;
};

class Actions {
public:
    // Blocks the calling thread for a while: the pause between steps, "wait" steps and the
    // pauses of bringing an app to the front. Tests pass one that only records.
    using Sleep = std::function<void(Duration)>;

    using Services = ActionServices;

    // The exit code of a program that stops because its catalogue is unusable.
    static constexpr int catalogueUnusableExit = 78;

    // An engine with an empty catalogue and nothing to drive: every action is unknown and the
    // low-level steps fail. For servers built without control of the Mac.
    Actions();
    // `sleep` blocks the thread for real when empty.
    Actions(Catalogue catalogue, Input& input, Store& store, bool dryRun, LogFunction log, Sleep sleep = {},
            Services services = {});
    ~Actions();
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

    // The program's engine with the catalogue of its resources. When that catalogue is unusable
    // the program can't run: this logs why and ends the process with `catalogueUnusableExit`,
    // before any phone can connect.
    static std::unique_ptr<Actions> createOrStop(Input& input, Store& store, bool dryRun, LogFunction log,
                                                 Services services = {},
                                                 const std::vector<std::string>& places = Catalogue::resourcePlaces());

    // Runs the steps in order, pausing `delayMs` between two steps (the caller has clamped it).
    // The first failing step ends the run; its failure is thrown on.
    void run(const std::vector<Message>& steps, bool confirmed, std::int64_t delayMs);

    // Whether a run started with `start` is to end before its next step (its phone left).
    using RunStopped = std::function<bool()>;
    // How a run ended: null when every step ran, else the failure that ended it.
    using RunDone = std::function<void(std::exception_ptr failure)>;
    // The same steps, pauses and failures as `run`, carried out step by step on the main queue:
    // the pauses (between steps and "wait" steps) are timers on the engine's clock, so the main
    // queue serves other work while a run waits, however long its steps add up to. Called on the
    // main queue; `done` is called there once.
    void start(std::vector<Message> steps, bool confirmed, std::int64_t delayMs, RunStopped stopped, RunDone done);
    // Ends at once every run started with `start` that is still under way (quitting): none runs
    // another step, and each one's `done` gets a failure.
    void endRuns();
    // Runs started with `start` and not yet done.
    std::size_t runsUnderWay() const { return runs_.size(); }
    // Runs one catalogue action with its parameters.
    void runAction(const std::string& id, const Message& params, bool confirmed);

    // For the welcome: the catalogue's version, and the catalogue actions the engine can't
    // perform (those naming a native action that no facility declares), sorted.
    std::string catalogueVersion() const { return catalogue.version; }
    std::vector<std::string> unsupported() const;
    // The five power-timer keys of a "state" message: when keep-awake, the sleep, screen-off and
    // lock timers end (whole seconds since 1970, or null) and whether keep-awake runs until off.
    Message timerState() const;

    // The native action ids the engine performs (NativeActions.h).
    static const std::set<std::string>& builtNatives();
    // The native ids a Mac step names, itself or in its variants at any depth.
    static std::vector<std::string> nativesIn(const Message& step);

    // The installed apps as (bundle identifier, name), sorted by name; walked again at most every 30 s.
    std::vector<std::pair<std::string, std::string>> installedApps() const;
    // The output volume, read by AppleScript for the volume push; nothing when it can't be read.
    static std::optional<Scripts::Volume> readVolume() { return Scripts::readVolume(); }
    // The facilities the native actions drive.
    const FacilityServices& facilities() const { return facilities_; }
    // A folder name ("home", "desktop", ...) or an absolute path of an ordinary local folder, as
    // the path to reveal. Throws `RunFailure`.
    static std::string checkedFolder(const std::string& nameOrPath);
    // An absolute path of a file (or a package) on this Mac. Throws `RunFailure`.
    static std::string checkedFile(const std::string& path);

    // App and site targeting.
    // The variant key of the app in front.
    std::optional<std::string> frontFamilyKey() const;
    // The variant key of the site in the front browser tab among `among`, restricted to the keys
    // of `keys` when it is an object.
    std::optional<std::string> frontSite(const std::vector<Message>& among, const Message* keys) const;
    // Finds, activates or opens an app of the family and returns its variant key. With
    // `needsWindow`, a family that names a window noun needs an app with a window open.
    std::optional<std::string> bringFamilyToFront(const std::string& family, bool openIfNeeded, bool needsWindow);
    // Whether the file manager shows a normal window on screen.
    static bool finderHasWindow();
    // Opens the first installed app of the bundle identifiers, without waiting for it.
    void openBundle(const std::vector<std::string>& ids);

    // Apps in the order they last came to the front, most recent first.
    std::vector<std::string> recentApps() const;

    const Catalogue catalogue;
    const bool dryRun;
    const LogFunction log;

    // Told about every change of the power timers (fields of a "state" message without "t").
    // Called on the main thread; none until the server sets it.
    std::function<void(const Message&)> onStateChange;
    // Whether the Mac is locked; false until the server sets it. Called on the main thread.
    std::function<bool()> isLocked = [] { return false; };
    // The app's work on a "stream." action: started with the function to call, on the main queue
    // and once, when the app has answered (with the failure, or null).
    using AppWork = std::function<void(RunDone answered)>;
    // The streaming controller, once installed (set once, before the server starts). A "stream."
    // action goes to `streamingApp` first: the app's work when the app carries it out, nothing when
    // its keys are to be typed; it throws for the rest. A run waits for the app's answer as it
    // waits out a pause, leaving the main queue to others. `streamingGoesToApp` says, from any
    // thread, whether the app connected now would carry out this catalogue action itself.
    std::function<std::optional<AppWork>(const std::string& id, const Message& action, const Message& params,
                                         bool hasKeys, bool locked)>
        streamingApp;
    std::function<bool(const Message* action)> streamingGoesToApp;

private:
    friend class NativeContext;
    struct Recent;

    struct Run;
    // What a step leaves its run to wait for: a pause, or the answer of a streaming app.
    struct Later {
        Duration pause{};
        AppWork answer;
    };
    // Does one step; a "wait" step is not slept here but given back as its pause, and an app's
    // work is given back to be waited for.
    std::optional<Later> runStep(const Message& step, bool confirmed);
    std::optional<AppWork> actionStep(const std::string& id, const Message& params, bool confirmed);
    // Starts the app's work of a run's step; the run goes on from its answer.
    void awaitApp(std::uint64_t run, const AppWork& work);
    // Takes a started run on from where it stopped, until it pauses, fails or ends.
    void advance(std::uint64_t run);
    // Whether the run goes on later, by a timer; a zero pause, or the tests' sleep, goes on now.
    bool resumeLater(std::uint64_t run, Duration pause);
    void finishRun(std::uint64_t run, std::exception_ptr failure);
    void perform(const Message& step, const Message& params);
    std::optional<AppWork> streamingRun(const std::string& id, const Message& action, const Message& params,
                                        bool hasKeys);
    void keys(const std::string& combo);
    void openURL(const std::string& text);
    void openApp(const std::string& id, const std::optional<std::string>& name);
    void openFolder(const std::string& path);
    void openFile(const std::string& path);
    void runCommand(const std::string& key);
    // Performs a native action (NativeActions.h).
    void native(const std::string& id, const Message& params);
    void chooseMenu(const std::vector<std::vector<std::string>>& path);
    void say(const std::string& line) const;
    void pause(Duration duration);
    Input& input();
    Clock& clock() const;
    void setUp();

    Input* input_ = nullptr;
    Store* store_ = nullptr;
    Sleep sleep_;
    std::shared_ptr<Recent> recent_;
    std::uint64_t activationObserver_ = 0;
    std::uint64_t screensObserver_ = 0;
    Clock* clock_ = nullptr;
    std::vector<InstalledApps::Folder> appFolders_;
    FacilityServices facilities_;
    std::function<void()> showPointer_;
    const Scripts scripts_;
    std::unique_ptr<InstalledApps> apps_;
    std::unique_ptr<PowerTimers> power_;
    std::unique_ptr<Music> music_;
    std::map<std::uint64_t, std::shared_ptr<Run>> runs_;  // main queue only
    std::uint64_t lastRun_ = 0;
    // Held by the engine alone: what it schedules for later does nothing once it is gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    // The Dock's notification call, looked up on first use.
    std::optional<std::optional<std::function<void(const std::string&, int)>>> dockSend_;
};

}  // namespace corvane
