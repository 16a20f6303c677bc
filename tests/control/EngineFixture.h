#pragma once
// An action engine on a simulated Mac for tests of native actions, power timers and music: every
// catalogue action is the native of the same id, the facilities are stand-ins the test holds,
// time is a manual clock and every stand-in starts as a fresh Mac.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/control/Actions.h"
#include "CorvaneConsoleMac/control/Input.h"
#include "CorvaneConsoleMac/facilities/Screens.h"
#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "CorvaneConsoleMac/facilities/StandInFacilities.h"
#include "CorvaneConsoleMac/link/Store.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/ApplicationServices/CoreDock.h"
#include "Platform/CoreFoundation/Preferences.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/CoreBrightness/BlueLightClient.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/DisplayServices/DisplayServices.h"
#include "Platform/IOKit/Registry.h"
#include "Platform/IOKit/PowerAssertions.h"
#include "Platform/Login/Login.h"
#include "Platform/Process/Launcher.h"
#include "Platform/Security/Keychain.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/RecordingServerUI.h"
#include "tests/support/TestFiles.h"
#include "tests/support/LogRecorder.h"

namespace corvane::test {

// Puts every stand-in a native action touches back as a fresh Mac has it.
inline void resetMac() {
    resetStage();
    platform::Workspace::shared().resetApplications();
    platform::Accessibility::setProcessTrusted(true);
    platform::Accessibility::resetApplications();
    platform::AppleScript::reset();
    platform::IOKit::reset();
    platform::Launcher::shared().reset();
    platform::Preferences::reset();
    platform::CoreDock::reset();
    platform::Login::reset();
    platform::CoreGraphics::setCurrentSessionDictionary(platform::CoreGraphics::unlockedSessionDictionary());
    platform::CoreGraphics::setPointerLocation({100, 100});
    platform::IOKit::resetRegistry();
    platform::DisplayServices::resetDisplayServices();
    platform::CoreBrightness::resetNightShift();
}

// A catalogue with one action per built native, of the same id.
inline std::string nativesCatalogue() {
    Message actions = Message::array();
    for (const auto& id : Actions::builtNatives()) actions.push_back({{"id", id}, {"mac", {{"native", id}}}});
    // The streaming natives themselves, as a step that no streaming app took.
    actions.push_back({{"id", "t.stream_native"}, {"mac", {{"native", "stream.switch_scene"}}}});
    return Message{{"families", Message::object()}, {"actions", actions}}.dump();
}

class EngineTest : public ::testing::Test, protected test::LogRecorder {
protected:
    EngineTest()
        : keychain(folder.path() + "/keychain"), store(folder.path() + "/data", "test", {}, keychain, clock) {
        resetMac();
    }
    ~EngineTest() override {
        engine.reset();
        // A block still on the displays' queue holds them and reads their clock, which is this
        // fixture's: it finishes before the clock goes.
        if (screens) {
            screens->queue().sync([] {});
            screens.reset();
        }
        resetMac();
    }

    Actions& make(bool dryRun = false) {
        engine.reset();
        mic = std::make_shared<StandInMic>();
        mixer = std::make_shared<StandInMixer>(dryRun, logger());
        sound = std::make_shared<StandInSound>();
        // No helper library: now playing comes from Music and Spotify, through the script stand-in.
        nowPlaying = NowPlayingWatcher::make({.library = folder.path() + "/no-helper"});
        // The displays keep time of their own, so their night check is no timer of the engine's.
        screens = std::make_shared<Screens>(screensClock, [](std::chrono::milliseconds) {},
                                            platform::UserDefaults(folder.path() + "/prefs.json"));
        input = std::make_unique<Input>(dryRun, logger(), clock);
        Actions::Services services;
        services.facilities = {mic, mixer, sound, nowPlaying, screens};
        services.clock = &clock;
        services.appFolders = {{folder.path() + "/Applications", 3}};
        services.showPointer = [this] { ++pointerShown; };
        engine = std::make_unique<Actions>(Catalogue::parse(nativesCatalogue()), *input, store, dryRun, logger(),
                                           [](Duration) {}, std::move(services));
        engine->onStateChange = [this](const Message& fields) {
            std::lock_guard lock(mutex);
            reports.push_back(fields);
        };
        return *engine;
    }

    std::vector<Message> reported() {
        std::lock_guard lock(mutex);
        return reports;
    }
    void forget() {
        std::lock_guard lock(mutex);
        clearLog();
        reports.clear();
        platform::CoreGraphics::clearPostedEvents();
    }

    void run(const std::string& id, const Message& params = Message::object()) { engine->runAction(id, params, true); }
    RunFailure failureOf(const std::string& id, const Message& params = Message::object()) {
        try {
            run(id, params);
        } catch (const RunFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "no failure for " << id << " " << params.dump();
        return RunFailure("none");
    }
    static std::vector<std::string> posted() { return described(platform::CoreGraphics::postedEvents()); }
    static std::vector<std::string> scripts() { return platform::AppleScript::executed(); }
    static std::vector<platform::Launcher::Launch> launches() { return platform::Launcher::shared().launches(); }
    double wallSeconds() const {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count());
    }

    MainQueueThread mainThread;
    ManualClock clock;
    ManualClock screensClock;
    TempFolder folder;
    platform::FileKeychain keychain;
    Store store;
    std::shared_ptr<StandInMic> mic;
    std::shared_ptr<StandInMixer> mixer;
    std::shared_ptr<StandInSound> sound;
    std::shared_ptr<NowPlayingWatcher> nowPlaying;
    std::shared_ptr<Screens> screens;
    std::unique_ptr<Input> input;
    std::unique_ptr<Actions> engine;
    int pointerShown = 0;
    std::mutex mutex;
    std::vector<Message> reports;
};

}  // namespace corvane::test
