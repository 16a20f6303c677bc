// The simulated Mac's parts act on the media keys posted to it and fail, as AppleScript does, the
// scripts aimed at them in forms they don't know, while a script at what it doesn't model only
// goes on record.
#include <gtest/gtest.h>

#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/DisplayServices/DisplayServices.h"
#include "Platform/MediaRemote/StandInFramework/Scenario.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
namespace MacAudio = platform::CoreAudio;
using platform::AppleScript;
namespace Scenario = platform::NowPlayingScenario;
using Key = platform::SimulatedMac::MediaKey;

const std::string volumeReading =
    "set s to get volume settings\nreturn ((output volume of s) as text) & \",\" & ((output muted of s) as text)";

class SimulatedMacParts : public ::testing::Test {
protected:
    SimulatedMacParts() {
        clear();
        platform::SimulatedMac::setUpSound();
        platform::SimulatedMac::setUpApps();
        platform::SimulatedMac::setUpPlayers(folder.path());
        platform::SimulatedMac::setUpDisplays();
    }
    ~SimulatedMacParts() override { clear(); }
    static void clear() {
        AppleScript::reset();
        CG::resetEvents();
        MacAudio::Simulation::reset();
        platform::Workspace::shared().resetApplications();
        platform::DisplayServices::resetDisplayServices();
    }

    // A key as the input injector presses it: the press, then the release.
    static void press(Key key) {
        // The state fills the low 16 bits and the key the bits above: a key of value 2 gives
        // 0x20A00 for the press and 0x20B00 for the release. The tests expect one step for the
        // pair, so acting on both events would break them.
        for (std::int64_t state : {0xA00, 0xB00}) {
            CG::Event event;
            event.type = CG::EventType::systemDefined;
            event.subtype = 8;
            event.flags = static_cast<CG::EventFlags>(state);
            event.data1 = static_cast<std::int64_t>(key) * 65536 + state;
            event.data2 = -1;
            CG::eventPost(CG::EventTapLocation::hid, event);
        }
    }
    static AppleScript::Outcome run(const std::string& source) { return AppleScript(source).execute(); }
    // A reading looks like "56,false"; a script that returns no text gives "none", which fails the
    // comparison instead of throwing.
    static std::string volume() { return run(volumeReading).result.stringValue.value_or("none"); }

    // A paused track, so its position is only what the scripts and keys make it.
    void pauseAt(double seconds) {
        auto fields = Scenario::defaults();
        fields["playing"] = "0";
        Scenario::setPosition(fields, seconds);
        ASSERT_TRUE(Scenario::write(folder.path(), fields));
    }
    Scenario::Fields track() const { return Scenario::read(folder.path()); }

    test::TempFolder folder;
};

TEST_F(SimulatedMacParts, SoundKeysStepTheOutputAsAMacDoes) {
    struct Case {
        const char* setUp;  // a script run first
        std::vector<Key> keys;
        const char* reading;
    };
    // The readings fit a step of 100/16, or 6.25, rounded and held between 0 and 100: 50 up is
    // 56.25 and reads 56, 50 down twice is 37.5 and reads 38, and 97 up stops at 100. Sound up
    // also lifts the mute. In the old form 3.5 of 7 is 50, and a step down from there is 43.75,
    // read as 44.
    const Case cases[] = {
        {"set volume output volume 50", {Key::soundUp}, "56,false"},
        {"set volume output volume 50", {Key::soundDown, Key::soundDown}, "38,false"},
        {"set volume output volume 97", {Key::soundUp}, "100,false"},
        {"set volume output volume 3", {Key::soundDown}, "0,false"},
        {"set volume output muted true", {Key::soundUp}, "56,false"},
        {"set volume output muted false", {Key::mute}, "50,true"},
        {"set volume output muted false", {Key::mute, Key::mute}, "50,false"},
        // The old form of the command counts to 7.
        {"set volume 7", {}, "100,false"},
        {"set volume 3.5", {Key::soundDown}, "44,false"},
        // Keys that are not the sound's leave it alone.
        {"set volume output volume 50", {Key::play, Key::brightnessUp}, "50,false"},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so each goes back to 50 and unmuted instead of inheriting
        // what the row before it left.
        run("set volume output volume 50");
        run("set volume output muted false");
        run(c.setUp);
        for (auto key : c.keys) press(key);
        EXPECT_EQ(volume(), c.reading) << c.setUp;
    }
}

TEST_F(SimulatedMacParts, BrightnessKeysStepTheBuiltInPanel) {
    // The step is 1/16: 0.5 + 0.0625 is 0.5625, and two steps down from there give 0.4375.
    platform::DisplayServices::setPanelBrightness(platform::SimulatedMac::Displays::builtInID, 0.5f);
    press(Key::brightnessUp);
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(platform::SimulatedMac::Displays::builtInID), 0.5625f);
    press(Key::brightnessDown);
    press(Key::brightnessDown);
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(platform::SimulatedMac::Displays::builtInID), 0.4375f);
}

TEST_F(SimulatedMacParts, MusicSeeksWithinItsTrackAndFollowsThePlayKeys) {
    // The script holds the result at 0 itself, so 5 with -10 gives -5 and then 0. It sets no upper
    // bound: 240 with 10 asks for 250, and the player has to stop at 245.
    const std::string by = "tell application id \"com.apple.Music\"\nset p to (player position) + (";
    const std::string rest = ")\nif p < 0 then set p to 0\nset player position to p\nend tell";
    struct Case {
        double from;
        const char* seconds;
        double to;
    };
    // The track is 245 s long.
    for (const auto& c : {Case{100, "10", 110}, Case{100, "-10", 90}, Case{5, "-10", 0}, Case{240, "10", 245}}) {
        pauseAt(c.from);
        EXPECT_FALSE(run(by + c.seconds + rest).error);
        EXPECT_DOUBLE_EQ(Scenario::positionNow(track()), c.to) << c.from << " by " << c.seconds;
    }

    pauseAt(100);
    press(Key::play);
    EXPECT_EQ(track().at("playing"), "1");
    press(Key::play);
    EXPECT_EQ(track().at("playing"), "0");
    press(Key::next);
    EXPECT_EQ(track().at("playing"), "1");
    EXPECT_EQ(track().at("elapsed"), "0.000") << "the one track plays again from its start";

    pauseAt(100);
    EXPECT_FALSE(run("if application \"Music\" is running then tell application \"Music\" to play").error);
    EXPECT_EQ(track().at("playing"), "1");

    // A track that started long ago has gone round its loop, not past its end.
    auto fields = Scenario::defaults();
    Scenario::setPosition(fields, 0);
    // The position grows with the time since the timestamp. 1000 s is four rounds of 245 s and 20
    // s more, so the key, which pauses the playing track, should leave it near 20 s.
    fields["timestamp"] = std::to_string(Scenario::wallSeconds() - 1000);
    ASSERT_TRUE(Scenario::write(folder.path(), fields));
    press(Key::play);
    EXPECT_EQ(track().at("playing"), "0");
    EXPECT_LT(Scenario::positionNow(track()), 245);
}

TEST_F(SimulatedMacParts, ScriptsTheMacDoesNotUnderstandFailAsAppleScriptFailsThem) {
    struct Case {
        const char* source;
        std::optional<int> error;
    };
    // One error is for a known command whose value can't be converted, the other for a form that
    // isn't known at all. Spotify isn't running here, so a bare tell fails with -600, while a tell
    // behind an "is running" check is skipped without error.
    const Case cases[] = {
        {"set volume output volume loud", AppleScript::errorCantMakeType},
        {"set volume output muted maybe", AppleScript::errorCantMakeType},
        {"set volume loud", AppleScript::errorNotUnderstood},
        {"get volume settings", AppleScript::errorNotUnderstood},
        {"tell application id \"com.apple.Music\" to set player position to soon", AppleScript::errorCantMakeType},
        {"tell application id \"com.apple.Music\" to launch rockets", AppleScript::errorNotUnderstood},
        {"tell application \"Music\"\nset sound volume to 11\nend tell", AppleScript::errorNotUnderstood},
        {"tell application id \"com.apple.iWork.Keynote\" to delete slide 1", AppleScript::errorNotUnderstood},
        {"tell application \"Spotify\" to play", -600},
        // Understood, or aimed at what the Mac doesn't model.
        {"tell application \"Music\" to set favorited of current track to true", std::nullopt},
        {"if application \"Spotify\" is running then tell application \"Spotify\" to pause", std::nullopt},
        {"tell application \"Finder\" to empty trash", std::nullopt},
        {"set volume alert volume 20", std::nullopt},
        {"tell application \"QuickTime Player\"\nactivate\nnew screen recording\nend tell", std::nullopt},
    };
    for (const auto& c : cases) {
        auto outcome = run(c.source);
        EXPECT_EQ(outcome.error ? outcome.error->number : std::nullopt, c.error) << c.source;
    }
    // Failed scripts count too. The numbers agree only while the set-up and this test run no other
    // script.
    EXPECT_EQ(AppleScript::executed().size(), std::size(cases)) << "every script is on record";
}

}  // namespace
}  // namespace corvane
