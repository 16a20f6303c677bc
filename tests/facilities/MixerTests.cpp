// The per-app mixer on a simulated Mac: settings that outlive a restart, taps and their devices
// made, moved, stopped and destroyed as the apps and the output change, the permission, dry run,
// and the "mixer" message.
#include "CorvaneConsoleMac/facilities/Mixer.h"

#include <unistd.h>

#include "tests/facilities/Allocations.h"
#include "tests/facilities/AudioFixture.h"

namespace corvane::test {
namespace {

using platform::ActivationPolicy;
using platform::RunningApplication;
namespace TCC = platform::TCC;

const std::string spotifyID = "com.spotify.client";

// Gives each test a Mac with two stereo outputs and five running apps, but no sound yet: a test
// adds the audio processes it needs. The mixer lives on the fixture's queue, so it is started, set
// and destroyed there, and its listeners' work is waited for with drain().
class MixerTest : public AudioFixture {
protected:
    MixerTest() {
        speakers = Sim::addDevice({.uid = "BuiltInSpeakers", .name = "MacBook Pro Speakers", .outputChannels = 2});
        headphones = Sim::addDevice({.uid = "usb-head", .name = "Headphones", .transport = CA::Transport::usb, .outputChannels = 2});
        Sim::setDefaultOutput(speakers);
        // Safari's name carries a left-to-right mark and a trailing space, one app has no Dock
        // icon and one no name; the checks on listed apps rely on these.
        platform::Workspace::shared().setRunningApplications({
            {spotifyID, "Spotify", 500},
            {"com.apple.Music", "Music", 600},
            {"com.apple.Safari", "\u200eSafari ", 700},
            {"com.example.menu", "Menu Extra", 800, false, ActivationPolicy::accessory},
            {"com.example.nameless", std::nullopt, 900},
        });
    }
    ~MixerTest() override {
        // The mixer has to end on its own queue and before the base class resets the simulated
        // sound, which its taps belong to.
        if (mixer) onMain([&] { mixer.reset(); });
    }

    // Starting again ends the mixer before it and keeps the defaults, which is how the tests
    // restart the program.
    std::shared_ptr<Mixer>& start(bool dryRun = false) {
        if (mixer) onMain([&] { mixer.reset(); });
        mixer = Mixer::make({&queue, defaults, [this] { return streamingApp; }});
        onMain([&] { mixer->start(dryRun, logger()); });
        return mixer;
    }

    std::optional<RunFailure> set(const std::string& app, std::optional<std::int64_t> level,
                                  std::optional<bool> muted = std::nullopt) {
        // An empty result means the setting was accepted, so ASSERT_FALSE(set(...)) asserts
        // success.
        return failure([&] { mixer->set(app, level, muted); });
    }
    Message message() {
        return onMain([&] { return mixer->message(); });
    }
    // Turns watching on and leaves it on, so a later message() or refresh in the same test lists
    // apps too.
    std::vector<AppMixer::App> watchedApps() {
        return onMain([&] {
            mixer->setWatching(true);
            mixer->refresh();
            return mixer->apps();
        });
    }
    std::optional<AppMixer::App> shown(const std::string& id) {
        for (const auto& app : watchedApps())
            if (app.id == id) return app;
        return std::nullopt;
    }
    // Returns once the work queued before it has run, such as the refresh a simulated change sets
    // off.
    void drain() { queue.sync([] {}); }

    std::optional<Sim::Aggregate> aggregate() {
        auto all = Sim::aggregates();
        // With one app set there is one device at most; two would mean that an old one was left
        // behind.
        EXPECT_LE(all.size(), 1u);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    // The raw text in the defaults, so the tests hold the saved format itself and not just what a
    // new mixer makes of it.
    std::optional<std::string> saved() {
        auto data = defaults.dataForKey(Mixer::savedKey);
        if (!data) return std::nullopt;
        return textOf(*data);
    }
    bool logHas(const std::string& line) {
        auto all = logged();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    CA::ObjectID speakers = 0, headphones = 0;
    std::optional<std::string> streamingApp;
    std::shared_ptr<Mixer> mixer;
};

TEST_F(MixerTest, SettingsOutliveARestartOfTheMixer) {
    Sim::addProcess(500, spotifyID, true);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    EXPECT_EQ(saved(), R"({"com.spotify.client":{"level":150,"muted":false}})");
    EXPECT_EQ(Sim::taps().size(), 1u);

    onMain([&] { mixer.reset(); });
    EXPECT_TRUE(Sim::taps().empty()) << "a tap ends with its mixer";
    EXPECT_FALSE(aggregate());

    // A new mixer over the same defaults applies the setting at once, without another action.
    start();
    EXPECT_EQ(Sim::taps().size(), 1u);
    ASSERT_TRUE(aggregate());
    EXPECT_TRUE(aggregate()->running);
    EXPECT_EQ(shown(spotifyID)->level, 150);

    ASSERT_FALSE(set("Spotify", 100));
    // 100 and not muted is the normal state and is not stored, so the entry is dropped and the
    // restarted mixer has nothing to tap.
    EXPECT_EQ(saved(), "{}");
    start();
    EXPECT_TRUE(Sim::taps().empty());
}

TEST_F(MixerTest, SavedValuesThatAreNormalOrDamagedLoadAsNoSetting) {
    Sim::addProcess(600, "com.apple.Music", false);
    // In turn a normal setting, text that isn't JSON, and an entry without "muted", which is
    // dropped as a whole although its level of 150 is in range.
    for (const char* value : {R"({"com.apple.Music":{"level":100,"muted":false}})", "{not json",
                              R"({"com.apple.Music":{"level":150}})"}) {
        ASSERT_TRUE(defaults.setData(bytesOf(value), Mixer::savedKey));
        start();
        EXPECT_TRUE(Sim::taps().empty()) << value;
        EXPECT_TRUE(watchedApps().empty()) << value << ": a silent app without a setting is not listed";
    }
    ASSERT_TRUE(defaults.setInteger(3, Mixer::savedKey));
    start();
    EXPECT_TRUE(Sim::taps().empty());
}

TEST_F(MixerTest, ATapAndItsDeviceFollowTheAppsSetting) {
    const auto main = Sim::addProcess(500, spotifyID, true);
    // Process 501 is counted to Spotify because 500 answers for it; it goes into the tap although
    // it plays nothing yet.
    platform::Responsibility::Simulation::setResponsible(501, 500);
    const auto helper = Sim::addProcess(501, "com.spotify.client.helper", false);
    start();
    ASSERT_FALSE(set("Spotify", 150));

    auto taps = Sim::taps();
    ASSERT_EQ(taps.size(), 1u);
    const auto& tap = taps[0].description;
    EXPECT_EQ(tap.processes, (std::vector<CA::ObjectID>{main, helper}));
    EXPECT_EQ(tap.name, "Corvane Remote app volume");
    EXPECT_TRUE(tap.isPrivate);
    // The tap takes the app's own sound away from the output, so it is heard through the device
    // that plays it back.
    EXPECT_EQ(tap.muteBehavior, CA::TapMuteBehavior::muted);
    EXPECT_TRUE(tap.mixdown && !tap.mono);
    EXPECT_TRUE(Sim::isSilenced(main) && Sim::isSilenced(helper));

    auto device = aggregate();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->running);
    auto description = device->description;
    // The id ends in 36 characters, the length of a written UUID, which the test can't know
    // beforehand. It is checked apart and taken out, so the rest can be compared as a whole.
    const std::string uid = description["uid"];
    ASSERT_TRUE(uid.starts_with("app.corvaneconsole.mixer."));
    EXPECT_EQ(uid.size(), std::string("app.corvaneconsole.mixer.").size() + 36);
    description.erase("uid");
    EXPECT_EQ(description, (nlohmann::json{{"name", "Corvane Remote app volume"},
                                           {"master", "BuiltInSpeakers"},
                                           {"private", true},
                                           {"stacked", false},
                                           {"tapautostart", true},
                                           {"subdevices", {{{"uid", "BuiltInSpeakers"}}}},
                                           {"taps", {{{"drift", true}, {"uid", tap.uuid}}}}}));
    EXPECT_TRUE(logHas("Spotify: 150%"));

    // Muted: the tap stays and keeps the app silent, with no device running.
    ASSERT_FALSE(set("spotify", std::nullopt, true));
    // A muted app has nothing to play, so the device can rest; without the tap the app's own sound
    // would come back.
    EXPECT_EQ(Sim::taps().size(), 1u);
    EXPECT_FALSE(aggregate()->running);
    EXPECT_TRUE(Sim::isSilenced(main));
    EXPECT_TRUE(logHas("Spotify: muted"));
    EXPECT_EQ(shown(spotifyID)->level, 150);

    ASSERT_FALSE(set(spotifyID, -5));
    EXPECT_EQ(saved(), R"({"com.spotify.client":{"level":0,"muted":false}})");
    EXPECT_FALSE(aggregate()->running);

    ASSERT_FALSE(set(spotifyID, 250));
    EXPECT_EQ(shown(spotifyID)->level, 200);
    EXPECT_TRUE(aggregate()->running);

    // Back to normal: the entry goes, and with it the tap and its device, at the same refresh.
    ASSERT_FALSE(set(spotifyID, 100));
    EXPECT_EQ(saved(), "{}");
    EXPECT_TRUE(Sim::taps().empty());
    EXPECT_FALSE(aggregate());
    EXPECT_FALSE(Sim::isSilenced(main));
}

TEST_F(MixerTest, LevelAndMuteCombineAsTheUserMeant) {
    Sim::addProcess(500, spotifyID, true);
    start();
    // The steps build on each other: each starts from the level and mute the one before left, as
    // in the fourth, where 150 and muted stay because nothing is given.
    struct Step {
        std::optional<std::int64_t> level;
        std::optional<bool> muted;
        std::int64_t expectLevel;
        bool expectMuted;
    } steps[] = {
        {std::nullopt, true, 100, true},   // muting keeps the level
        {150, std::nullopt, 150, false},   // a level unmutes
        {std::nullopt, true, 150, true},
        {std::nullopt, std::nullopt, 150, true},  // nothing given changes nothing
        {std::nullopt, false, 150, false},
        {80, true, 80, true},              // both given: both apply
    };
    for (const auto& s : steps) {
        ASSERT_FALSE(set("Spotify", s.level, s.muted));
        auto app = shown(spotifyID);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->level, s.expectLevel);
        EXPECT_EQ(app->muted, s.expectMuted);
    }
}

TEST_F(MixerTest, TheTapIsRemadeWhenItsAppGainsAProcessAndEndsWhenTheAppQuits) {
    const auto main = Sim::addProcess(500, spotifyID, true);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    EXPECT_EQ(Sim::listenerCount(), 3u) << "the process list, the default output and the tapped process";

    platform::Responsibility::Simulation::setResponsible(502, 500);
    // The new process has no bundle id, so it can be matched to Spotify only through the process
    // responsible for it.
    const auto added = Sim::addProcess(502, std::nullopt, false);
    drain();
    auto taps = Sim::taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].description.processes, (std::vector<CA::ObjectID>{main, added}));
    EXPECT_EQ(Sim::aggregates().size(), 1u);
    EXPECT_EQ(Sim::listenerCount(), 4u);

    Sim::removeProcess(added);
    Sim::removeProcess(main);
    drain();
    EXPECT_TRUE(Sim::taps().empty());
    EXPECT_TRUE(Sim::aggregates().empty());
    // The listeners on the two processes went with them, leaving the process list and the default
    // output to bring the app back.
    EXPECT_EQ(Sim::listenerCount(), 2u);
    EXPECT_EQ(saved(), R"({"com.spotify.client":{"level":150,"muted":false}})") << "the setting waits for its app";

    Sim::addProcess(503, std::nullopt, true);
    platform::Workspace::shared().setRunningApplications({{spotifyID, "Spotify", 503}});
    // The list of running apps has changed after the process appeared, so the test asks for a
    // refresh instead of relying on a listener.
    onMain([&] { mixer->refresh(); });
    EXPECT_EQ(Sim::taps().size(), 1u) << "the app started again and its setting applies";
}

TEST_F(MixerTest, TheDevicePlaysTheCapturedSoundAtTheAppsGainWithoutAllocating) {
    Sim::addProcess(500, spotifyID, true);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    auto device = aggregate();
    ASSERT_TRUE(device);

    constexpr std::size_t frames = 512;
    // One interleaved stereo buffer of 512 frames, 1024 samples, each way. The output starts at
    // 9.0, a value the mixer would not produce here, so a sample left unwritten stands out.
    std::vector<float> captured(frames * 2, 0.1f), played(frames * 2, 9.0f);
    AudioBufferListStorage in(1), out(1);
    in[0] = {2, static_cast<std::uint32_t>(captured.size() * sizeof(float)), captured.data()};
    out[0] = {2, static_cast<std::uint32_t>(played.size() * sizeof(float)), played.data()};

    {
        // Calls the allocation functions directly, as a new expression could be removed by the
        // compiler, and proves that the zero below is a real count.
        AllocationCounter probe;
        ::operator delete(::operator new(16));
        ASSERT_EQ(probe.count(), 1u) << "the counter sees allocations";
    }
    bool ran = false;
    std::size_t allocations = 0;
    {
        AllocationCounter counter;
        ran = Sim::runCycle(device->id, in.list(), out.list());
        // Taken before any expectation runs, since the test library may allocate, and within the
        // counter's life, so it covers this one cycle on this thread.
        allocations = counter.count();
    }
    ASSERT_TRUE(ran);
    EXPECT_EQ(allocations, 0u);
    // The first cycle fades in from silence; the next plays at 150 %, that is 2.25 times.
    EXPECT_EQ(played[0], 0.0f);
    // The gain is the square of the level, 1.5 * 1.5 = 2.25. Frame 256 of 512 is halfway up the
    // ramp, and with two samples to a frame it sits at index 512: 0.1 * 2.25 / 2 = 0.1125.
    EXPECT_FLOAT_EQ(played[2 * 256], 0.1f * 2.25f / 2);
    ASSERT_TRUE(Sim::runCycle(device->id, in.list(), out.list()));
    EXPECT_FLOAT_EQ(played[0], 0.225f);
    EXPECT_FLOAT_EQ(played.back(), 0.225f);

    // A new level ramps over the next cycle instead of jumping.
    ASSERT_FALSE(set("Spotify", 50));
    ASSERT_TRUE(Sim::runCycle(device->id, in.list(), out.list()));
    EXPECT_FLOAT_EQ(played[0], 0.225f);
    // At 50 % the gain is 0.25. The ramp falls by 2.0 over 512 frames, so the last frame is one
    // step short, at about 0.0254, which the tolerance lets through.
    EXPECT_NEAR(played.back(), 0.025f, 0.001f);
}

TEST_F(MixerTest, SwitchingTheOutputMovesTheTapAndAFailedMoveIsTriedAgain) {
    Sim::addProcess(500, spotifyID, true);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    const auto tapUUID = Sim::taps().at(0).description.uuid;

    Sim::setDefaultOutput(headphones);
    drain();
    auto device = aggregate();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->description["master"], "usb-head");
    EXPECT_EQ(device->description["subdevices"], (nlohmann::json{{{"uid", "usb-head"}}}));
    EXPECT_TRUE(device->running);
    EXPECT_EQ(Sim::taps().at(0).description.uuid, tapUUID) << "only the device is rebuilt";

    // The old device is gone by the time the new one fails to be made, which leaves the tap
    // without a device.
    Sim::failNext(Sim::Call::createAggregateDevice, -7);
    Sim::setDefaultOutput(speakers);
    drain();
    EXPECT_TRUE(logHas("couldn't move com.spotify.client's sound to the new output: failed: device -7"));
    EXPECT_FALSE(aggregate());
    // The app is still silenced by its tap, so the next refresh must give it a device again.
    onMain([&] { mixer->refresh(); });
    device = aggregate();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->description["master"], "BuiltInSpeakers");
    EXPECT_TRUE(device->running);

    // Without a default output nothing can play the app again, so the tap goes.
    Sim::setDefaultOutput(0);
    drain();
    EXPECT_TRUE(Sim::taps().empty());
}

TEST_F(MixerTest, ADeviceStopsOnceItsAppHasBeenQuietForThirtySeconds) {
    const auto spotify = Sim::addProcess(500, spotifyID, true);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    clock.advance(std::chrono::seconds(60));
    // The listener's refresh finds the app last heard a minute ago.
    Sim::setRunningOutput(spotify, false);
    drain();
    // 60 seconds since the app was last heard is beyond the 30, so the device stops at once; the
    // tap stays, and the device starts again with the sound.
    EXPECT_FALSE(aggregate()->running);
    EXPECT_TRUE(Sim::isSilenced(spotify));
    Sim::setRunningOutput(spotify, true);
    drain();
    EXPECT_TRUE(aggregate()->running);

    // Ten seconds of sound, then quiet: the device runs on until the quiet check 31 s later, also
    // when a refresh heard the app play just before it stopped.
    clock.advance(std::chrono::seconds(10));
    onMain([&] { mixer->refresh(); });
    Sim::setRunningOutput(spotify, false);
    drain();
    EXPECT_TRUE(aggregate()->running);
    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(aggregate()->running);
    // The extra second puts the check past the 30 seconds of quiet, not on their edge.
    clock.advance(std::chrono::seconds(1));
    drain();
    EXPECT_FALSE(aggregate()->running);
    EXPECT_EQ(clock.pending(), 0u) << "nothing left to check once the device stopped";
}

TEST_F(MixerTest, TheUserIsAskedOnceAndTheAnswerAppliesTheSetting) {
    Sim::addProcess(500, spotifyID, true);
    // 2 stands for a permission the user has not decided on; the refusal test below uses 1.
    TCC::Simulation::setPreflight(TCC::audioCaptureService, 2);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    ASSERT_FALSE(set("Spotify", 120));
    EXPECT_EQ(TCC::Simulation::requestsMade(), 1u);
    EXPECT_TRUE(Sim::taps().empty());
    // The setting is stored while the question is open, so the answer has something to apply: 120,
    // the latest.
    EXPECT_EQ(saved(), R"({"com.spotify.client":{"level":120,"muted":false}})");
    EXPECT_EQ(message()["apps"].size(), 1u) << "an undecided permission still shows the list";

    TCC::Simulation::answer(true);
    drain();
    EXPECT_TRUE(logHas("permission to set each app's volume: allowed"));
    EXPECT_EQ(Sim::taps().size(), 1u);
    EXPECT_TRUE(aggregate()->running);
}

TEST_F(MixerTest, ARefusedPermissionIsReportedAndEndsTheTaps) {
    Sim::addProcess(500, spotifyID, true);
    start();
    ASSERT_FALSE(set("Spotify", 150));
    ASSERT_EQ(Sim::taps().size(), 1u);

    // The permission is taken away while a tap is in place. The next set() has to fail, and no tap
    // may outlast the permission.
    TCC::Simulation::setPreflight(TCC::audioCaptureService, 1);
    auto f = set("Spotify", 120);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code(), "needs_permission");
    EXPECT_EQ(f->detail(), "system_audio");
    EXPECT_EQ(f->msg(), "Allow Corvane Remote in System Settings \u203a Privacy & Security \u203a Screen & System Audio "
                        "Recording, under System Audio Recording Only.");
    EXPECT_EQ(message(), (Message{{"t", "mixer"}, {"apps", Message::array()}, {"problem", "needs_permission"}}));
    EXPECT_TRUE(Sim::taps().empty());

    // A request the user answers with no is logged as such.
    TCC::Simulation::setPreflight(TCC::audioCaptureService, 2);
    ASSERT_FALSE(set("Spotify", 120));
    TCC::Simulation::answer(false);
    drain();
    EXPECT_TRUE(logHas("permission to set each app's volume: not allowed"));
    EXPECT_TRUE(set("Spotify", 110));

    // A Mac without the permission framework has nothing to refuse.
    TCC::Simulation::setAvailable(false);
    ASSERT_FALSE(set("Spotify", 110));
    EXPECT_EQ(Sim::taps().size(), 1u);
}

TEST_F(MixerTest, BeforeFourteenTwoNothingCanBeSet) {
    Sim::addProcess(500, spotifyID, true);
    // Has to be in place before the start, where the mixer would otherwise set itself up; no
    // listener is added on such a system.
    platform::ProcessInfo::shared().setOperatingSystemVersionString("14.1");
    start();
    auto f = set("Spotify", 150);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code(), "not_supported");
    EXPECT_EQ(f->msg(), "Setting each app's volume needs macOS 14.2 or later.");
    EXPECT_EQ(message(), (Message{{"t", "mixer"}, {"apps", Message::array()}, {"problem", "system_too_old"}}));
    EXPECT_EQ(Sim::listenerCount(), 0u);
}

TEST_F(MixerTest, OnlyAnAppThatHasMadeSoundCanBeSet) {
    // Music has an audio process but has made no sound, so it is refused just like an unknown app.
    Sim::addProcess(600, "com.apple.Music", false);
    Sim::addProcess(500, spotifyID, true);
    start();
    auto f = set("Music", 50);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code(), "not_found");
    EXPECT_EQ(f->msg(), "\u201cMusic\u201d isn't making sound.");
    EXPECT_TRUE(set("Spot", 50)) << "a part of a name is not a name";
    // Nobody watches and nothing is set yet, and still a playing app is found.
    EXPECT_FALSE(set("SPOTIFY", 50));
}

TEST_F(MixerTest, InDryRunTheSettingShowsButNothingIsTappedSavedOrLoaded) {
    ASSERT_TRUE(defaults.setData(bytesOf(R"({"com.apple.Music":{"level":150,"muted":false}})"), Mixer::savedKey));
    Sim::addProcess(600, "com.apple.Music", false);
    Sim::addProcess(500, spotifyID, true);
    // A refused permission would fail a real run; in dry run it doesn't stand in the way, and no
    // request is made.
    TCC::Simulation::setPreflight(TCC::audioCaptureService, 1);
    start(true);
    ASSERT_FALSE(set("Spotify", 40));
    EXPECT_TRUE(logHas("would set Spotify to 40%"));
    auto apps = watchedApps();
    ASSERT_EQ(apps.size(), 1u) << "Music's saved setting is not loaded";
    EXPECT_EQ(apps[0], (AppMixer::App{spotifyID, "Spotify", 40, false, true}));
    EXPECT_EQ(message()["apps"][0]["level"], 40);
    EXPECT_TRUE(Sim::taps().empty());
    EXPECT_EQ(saved(), R"({"com.apple.Music":{"level":150,"muted":false}})");
    EXPECT_EQ(TCC::Simulation::requestsMade(), 0u);
}

TEST_F(MixerTest, ProcessesAreCountedToTheirAppThroughHelpersAndBundleIds) {
    Sim::addProcess(700, "com.apple.Safari", true);
    platform::Responsibility::Simulation::setResponsible(701, 700);
    // Its bundle id doesn't begin with Safari's, so it counts to Safari only through the
    // responsible process 700. The one below it has no such link and is matched by its id, which
    // starts with com.apple.Safari.
    const auto renderer = Sim::addProcess(701, "com.apple.WebKit.WebContent", true);
    const auto helper = Sim::addProcess(702, "com.apple.Safari.SafeBrowsing", false);
    Sim::addProcess(800, "com.example.menu", true);        // an app without a Dock icon
    Sim::addProcess(900, std::nullopt, true);               // an app without a name
    Sim::addProcess(::getpid(), "com.example.self", true);  // this program's own sound
    Sim::addProcess(0, "com.apple.Music", true);
    Sim::addProcess(1234, "org.unknown", true);             // no app owns it
    platform::Workspace::shared().setRunningApplications({
        {"com.apple.Safari", "\u200eSafari ", 700},
        {"com.example.menu", "Menu Extra", 800, false, ActivationPolicy::accessory},
        {"com.example.nameless", std::nullopt, 900},
        {"com.example.self", "Self", ::getpid()},
        {"com.apple.Music", "Music", 0},
    });
    start();
    // Left out are the app without a Dock icon, this program itself, process 0 and the process no
    // app owns. Safari's name comes cleaned of its mark and space, and the app without a name is
    // listed by its bundle id.
    EXPECT_EQ(watchedApps(), (std::vector<AppMixer::App>{{"com.apple.Safari", "Safari", 100, false, true},
                                                         {"com.example.nameless", "com.example.nameless", 100, false, true}}));

    ASSERT_FALSE(set("Safari", 80));
    auto taps = Sim::taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].description.processes.size(), 3u);
    EXPECT_TRUE(Sim::isSilenced(renderer) && Sim::isSilenced(helper));

    // Without the responsible-process lookup a helper is still counted by its bundle id.
    platform::Responsibility::Simulation::setAvailable(false);
    onMain([&] { mixer->refresh(); });
    taps = Sim::taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].description.processes.size(), 2u) << "the renderer's bundle id names another maker";
}

TEST_F(MixerTest, NothingIsReadWhileNothingIsWatchedSetOrTapped) {
    Sim::addProcess(500, spotifyID, true);
    start();
    onMain([&] { mixer->refresh(); });
    EXPECT_TRUE(mixer->apps().empty());
    EXPECT_EQ(Sim::listenerCount(), 0u);

    streamingApp = "obs";
    EXPECT_EQ(watchedApps().size(), 1u);
    EXPECT_EQ(message(), (Message{{"t", "mixer"},
                                  {"max", 200},
                                  {"apps", {{{"id", spotifyID}, {"name", "Spotify"}, {"level", 100}, {"muted", false}, {"playing", true}}}},
                                  {"stream_app", "obs"}}));
    streamingApp.reset();
    EXPECT_FALSE(message().contains("stream_app"));
    // The key is the message as text with its names in sorted order, so equal states give equal
    // keys and a repeat can be told from a change.
    EXPECT_EQ(Mixer::changeKey(message()),
              R"({"apps":[{"id":"com.spotify.client","level":100,"muted":false,"name":"Spotify","playing":true}],"max":200,"t":"mixer"})");

    // Watching was turned on by watchedApps() above; with it off and nothing set, the refresh
    // empties the list.
    onMain([&] {
        mixer->setWatching(false);
        mixer->refresh();
    });
    EXPECT_TRUE(mixer->apps().empty());
}

TEST_F(MixerTest, FailuresToTapAreLoggedAndTriedAgainAtTheNextRefresh) {
    Sim::addProcess(500, spotifyID, true);
    start();
    struct Case {
        Sim::Call call;
        const char* line;
    } cases[] = {
        {Sim::Call::createProcessTap, "couldn't set Spotify's volume: failed: tap -9"},
        {Sim::Call::createAggregateDevice, "couldn't set Spotify's volume: failed: device -9"},
        {Sim::Call::createIOProc, "couldn't set Spotify's volume: failed: callback -9"},
    };
    // Each round goes from a failed first try to a good refresh and ends at 100, which removes the
    // tap, so the next failure meets a fresh start.
    for (const auto& c : cases) {
        Sim::failNext(c.call, -9);
        // The setting counts as accepted even when the tap fails: the failure goes to the log, not
        // to the caller.
        ASSERT_FALSE(set("Spotify", 150)) << c.line;
        EXPECT_TRUE(logHas(c.line)) << c.line;
        EXPECT_TRUE(Sim::taps().empty()) << "nothing is left behind: " << c.line;
        EXPECT_TRUE(Sim::aggregates().empty()) << c.line;
        onMain([&] { mixer->refresh(); });
        EXPECT_EQ(Sim::taps().size(), 1u) << c.line;
        ASSERT_FALSE(set("Spotify", 100));
    }

    // A failed start is milder than the failures above: the device stays, and the next refresh
    // gets it running.
    Sim::failNext(Sim::Call::startDevice, -4);
    ASSERT_FALSE(set("Spotify", 150));
    EXPECT_TRUE(logHas("couldn't play com.spotify.client's sound: -4"));
    EXPECT_FALSE(aggregate()->running);
    onMain([&] { mixer->refresh(); });
    EXPECT_TRUE(aggregate()->running);
}

}  // namespace
}  // namespace corvane::test
