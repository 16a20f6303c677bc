#pragma once
// The per-app mixer: which apps make sound, the level and mute the user chose for each, kept
// between launches, and a tap for every app whose setting differs from normal, so its sound is
// played again at that level. Works on macOS 14.2 or later and needs the audio-capture
// permission, which it asks for the first time a setting needs it.
//
// One instance serves the whole program, on one queue (the main queue): callers call in on it,
// the audio system's listeners and the quiet check arrive on it, and the permission answer hops
// to it. It reads the audio system only while a phone watches, a setting exists or a tap exists.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneConsoleMac/facilities/AppTap.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneCore/facilities/AppMixer.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"

namespace corvane {

class Mixer final : public MixerService, public std::enable_shared_from_this<Mixer> {
public:
    // The user-defaults key of the saved settings: JSON of app id to {"level","muted"}, as data.
    static constexpr const char* savedKey = "appVolumes";

    enum class Permission { allowed, denied, notAsked };

    // One app heard in the audio system: its process objects (ascending) and whether any plays.
    struct Found {
        std::string name;
        std::vector<platform::CoreAudio::ObjectID> processes;
        bool playing = false;
    };

    struct Options {
        // Where everything of the mixer runs; the main queue when none is given.
        DispatchQueue* queue = nullptr;
        platform::UserDefaults defaults = platform::UserDefaults::standard();
        // The streaming app connected right now ("obs" or "streamlabs"), for the push.
        std::function<std::optional<std::string>()> connectedStreamingApp;
    };

    static std::shared_ptr<Mixer> make(Options options);
    ~Mixer() override;
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Takes the dry-run flag and the log, loads the saved settings (not in dry run: nothing is
    // tapped, saved or loaded then) and refreshes. Called once at launch.
    void start(bool dryRun, LogFunction log);

    void setWatching(bool watching) override { watching_ = watching; }
    bool watching() const { return watching_; }

    // Re-reads the apps, rebuilds the list, re-applies the taps and keeps the listeners current.
    void refresh() override;
    // The complete "mixer" message, after a refresh.
    Message message() override;
    // `app` is an id or a name among the listed apps. A level is clamped to 0...200 and unmutes;
    // no level keeps the current one; no mute flag keeps the current one unless a level is given.
    void set(const std::string& app, std::optional<std::int64_t> level, std::optional<bool> muted) override;
    void readConnectedStreamingApp(std::function<std::optional<std::string>()> read) override {
        connectedStreamingApp_ = std::move(read);
    }

    // The list the last refresh built.
    const std::vector<AppMixer::App>& apps() const { return apps_; }
    // The message as sorted JSON text, to tell one push from the next; empty when it can't be written.
    static std::string changeKey(const Message& message);
    // Read anew each time: the user may change it in System Settings at any moment.
    static Permission permission();

private:
    explicit Mixer(Options options);

    static bool supported();
    // `evenUnwatched` reads the apps although nothing is watched, set or tapped.
    void update(bool evenUnwatched);
    void save();
    std::map<std::string, Found> findApps() const;
    void applyTaps(const std::map<std::string, Found>& found);
    void scheduleQuietCheck();
    void listen();
    void askPermission();
    void permissionAnswered(bool granted);

    DispatchQueue& queue_;
    platform::UserDefaults defaults_;
    std::function<std::optional<std::string>()> connectedStreamingApp_;

    bool dryRun_ = false;
    LogFunction log_ = [](const std::string&) {};
    bool watching_ = false;
    AppMixer::Settings settings_;  // never holds a default setting
    AppMixer::Roster roster_;
    std::vector<AppMixer::App> apps_;
    std::map<std::string, std::unique_ptr<AppTap>> taps_;
    std::vector<platform::CoreAudio::ListenerToken> systemListeners_;
    std::map<platform::CoreAudio::ObjectID, platform::CoreAudio::ListenerToken> watchedProcesses_;
    bool waitingForPermission_ = false;
    TimerHandle quietCheck_;
};

}  // namespace corvane
