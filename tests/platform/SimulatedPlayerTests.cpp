// The simulated Mac's players answer the program's scripts: the now-playing watcher's Music
// fallback reads the track the media framework plays, and the notes reader reads Keynote's.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "CorvaneConsoleMac/facilities/SlideNotesReader.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/MediaRemote/StandInFramework/Scenario.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane {
namespace {

class SimulatedPlayerTest : public ::testing::Test {
protected:
    SimulatedPlayerTest() {
        clear();
        platform::SimulatedMac::setUpApps();
        platform::SimulatedMac::setUpPlayers();
    }
    ~SimulatedPlayerTest() override {
        if (watcher) queue.sync([&] { watcher->stop(); });
        queue.sync([] {});
        watcher.reset();
        clear();
    }
    static void clear() {
        platform::AppleScript::reset();
        platform::Workspace::shared().resetApplications();
        platform::CoreAudio::Simulation::reset();
    }

    // The queue is built on the clock and the watcher on the queue. Members are destroyed in
    // reverse, so this order keeps each one alive for its user.
    ManualClock clock;
    DispatchQueue queue{"test.simulatedplayer", clock};
    std::shared_ptr<NowPlayingWatcher> watcher;
};

TEST_F(SimulatedPlayerTest, MusicAnswersWithTheFrameworksTrackAndKeynoteWithItsNotes) {
    // No helper library: the watcher reads through the players' scripts alone.
    watcher = NowPlayingWatcher::make({.library = std::string("/nonexistent/helper.dylib"), .queue = &queue});
    const auto track = platform::NowPlayingScenario::defaults();
    EXPECT_EQ(platform::NowPlayingScenario::number(track, "pid"), platform::SimulatedMac::musicPid)
        << "the framework's player is the simulated Music";

    auto info = queue.sync([&] { return watcher->read(); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, track.at("title"));
    EXPECT_EQ(info->artist, track.at("artist"));
    EXPECT_EQ(info->album, track.at("album"));
    EXPECT_EQ(info->app, "Music");
    EXPECT_TRUE(info->playing);
    EXPECT_EQ(info->duration, 245);
    ASSERT_TRUE(info->position);
    EXPECT_GE(*info->position, 0);
    // The track is playing while it is read, so the position is checked as a range, with one
    // second of room above the 245 s.
    EXPECT_LE(*info->position, 246);
    EXPECT_EQ(info->repeatMode, "all");
    EXPECT_EQ(info->shuffle, false);
    EXPECT_FALSE(info->art) << "the default track has no cover";

    platform::AppleScript spotify(NowPlayingScripts::reading(NowPlayingWatcher::spotify));
    auto outcome = spotify.execute();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->number, -600);

    SlideNotesReader reader;
    // Both sides are compared as parsed messages, so the literal's spacing doesn't count, and the
    // \n in the raw string is JSON's own escape for a line break.
    EXPECT_EQ(reader.read().json(), Message::parse(R"({"t":"notes","app":"Keynote","doc":"Quarterly Review",
        "slide":2,"slides":4,"text":"Three things changed this year.\nPause for questions."})"));
}

}  // namespace
}  // namespace corvane
