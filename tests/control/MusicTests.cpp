// Music and Spotify through AppleScript: which player a music action talks to, and the scripts
// it sends.
#include "tests/control/EngineFixture.h"

namespace corvane {
namespace {

using MusicTest = test::EngineTest;

const std::string spotify = "com.spotify.client";
const std::string music = "com.apple.Music";

// Results are stored under a script's exact text, so this must match what the engine sends letter
// for letter. Otherwise a player set as playing would go unnoticed.
std::string stateQuery(const std::string& id) {
    return "tell application id \"" + id + "\" to return (player state as string)";
}
// The seconds are signed and stand in brackets, so going back sends "+ (-10)". A position below
// zero is set to 0: 4 s into a track, going back 10 s would give -6 and lands at the start.
std::string seekScript(const std::string& id, int seconds) {
    return "tell application id \"" + id + "\"\nset p to (player position) + (" + std::to_string(seconds) +
           ")\nif p < 0 then set p to 0\nset player position to p\nend tell";
}
void playing(const std::string& id) { platform::AppleScript::setResult(stateQuery(id), {"playing", {}}); }
// Replaces the whole list of running apps. They carry no names, so the players must be recognised
// by their identifiers.
void running(std::vector<std::string> ids) {
    std::vector<platform::RunningApplication> apps;
    for (auto& id : ids) apps.push_back({id, std::nullopt});
    platform::Workspace::shared().setRunningApplications(apps);
}

TEST_F(MusicTest, SeekingGoesToThePlayerInFrontElseThePlayingOneElseTheArrowKeys) {
    make();
    // Music in front wins over Spotify playing behind it.
    running({spotify, music});
    playing(spotify);
    platform::Workspace::shared().setFrontmostApplication(platform::RunningApplication{music, "Music"});
    run("media.seek_forward");
    EXPECT_EQ(scripts().back(), seekScript(music, 10));
    EXPECT_EQ(logged().back(), "seek 10 s in com.apple.Music");

    // Neither in front, both running, only Music playing.
    platform::AppleScript::reset();
    platform::Workspace::shared().setFrontmostApplication(platform::RunningApplication{"com.apple.Safari", "Safari"});
    playing(music);
    run("media.seek_back");
    // The reset above also cleared the scripts run so far and Spotify's "playing" result, so this
    // is the full list. Spotify is asked first, and as it isn't playing, the question goes on to
    // Music, which gets the seek.
    EXPECT_EQ(scripts(), (std::vector<std::string>{stateQuery(spotify), stateQuery(music), seekScript(music, -10)}));

    // No player: the front app seeks with its own arrow keys, but not on the lock screen.
    running({});
    run("media.seek_back");
    run("media.seek_forward");
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 123", "keyUp 123", "keyDown 124", "keyUp 124"}));
    // Still no player runs, so the lock alone turns the same action from key presses into a
    // failure.
    platform::CoreGraphics::setScreenLocked(true);
    EXPECT_EQ(failureOf("media.seek_forward").msg(),
              "While the Mac is locked, Back and Forward 10 s only work in Music and Spotify.");
}

TEST_F(MusicTest, RepeatAndShuffleGoToThePlayingElseTheLastUsedPlayer) {
    make();
    EXPECT_EQ(failureOf("music.repeat_all").msg(), "Open Music or Spotify first.");

    // Both running, neither playing, Spotify used more recently.
    running({music, spotify});
    platform::Workspace::shared().postDidActivateApplication(platform::RunningApplication{music, "Music"});
    platform::Workspace::shared().postDidActivateApplication(platform::RunningApplication{spotify, "Spotify"});
    // The engine hears of activations on the main thread. Without draining it, the run below could
    // choose a player before Spotify counts as the last one used.
    mainThread.drain();
    run("music.repeat_all");
    run("music.shuffle_off");
    auto sent = scripts();
    // Neither player is playing, so the first two scripts are the state questions and the command
    // comes third, at index 2.
    EXPECT_EQ(sent[2], "tell application id \"com.spotify.client\" to set repeating to true");
    EXPECT_EQ(sent.back(), "tell application id \"com.spotify.client\" to set shuffling to false");
    EXPECT_EQ(logged().back(), "shuffle off in com.spotify.client");

    // Spotify can't repeat one track, and says so before any script.
    platform::AppleScript::reset();
    auto failure = failureOf("music.repeat_one");
    EXPECT_EQ(failure.msg(), "Spotify on a Mac can only repeat the whole playlist.");
    // The state questions still go out, because the player must be chosen before it is known to be
    // Spotify. What must be missing is a script that sets anything.
    EXPECT_EQ(scripts(), (std::vector<std::string>{stateQuery(spotify), stateQuery(music)}));

    // Music playing wins; a failing script leaves no success line.
    playing(music);
    run("music.repeat_one");
    EXPECT_EQ(scripts().back(), "tell application id \"com.apple.Music\" to set song repeat to one");
    EXPECT_EQ(logged().back(), "repeat one in com.apple.Music");
    run("music.shuffle_on");
    EXPECT_EQ(scripts().back(), "tell application id \"com.apple.Music\" to set shuffle enabled to true");
    EXPECT_EQ(logged().back(), "shuffle on in com.apple.Music");
    // The error is set for this one script, so choosing Music still works and the failure comes
    // from the command itself. The last log line is then the one for the action, not one like
    // "repeat off in com.apple.Music".
    platform::AppleScript::setError("tell application id \"com.apple.Music\" to set song repeat to off", {-1743, ""});
    forget();
    EXPECT_EQ(failureOf("music.repeat_off").detail(), "automation");
    EXPECT_EQ(logged().back(), "native music.repeat_off");
}

// Toggles ask no player for its state and address it by name instead of identifier. With no player
// used yet the script goes to Music, and once Spotify has been activated it goes there.
TEST_F(MusicTest, TogglesGoToThePlayerUsedLastByName) {
    make();
    run("music.shuffle");
    platform::Workspace::shared().postDidActivateApplication(platform::RunningApplication{spotify, "Spotify"});
    mainThread.drain();
    run("music.repeat");
    EXPECT_EQ(scripts(), (std::vector<std::string>{
                             "tell application \"Music\"\nset shuffle enabled to not shuffle enabled\nend tell",
                             "tell application \"Spotify\"\nset repeating to not repeating\nend tell"}));
}

TEST_F(MusicTest, ADryRunAsksNoPlayerAndRunsNoScript) {
    running({spotify, music});
    playing(music);
    platform::Workspace::shared().setFrontmostApplication(platform::RunningApplication{spotify, "Spotify"});
    // The engine is made after Spotify is put in front, and no activation is posted later. A dry
    // run must still name the player it would use, taking it from what the engine knows without a
    // script.
    make(true);
    run("media.seek_forward");
    EXPECT_EQ(logged().back(), "seek 10 s in com.spotify.client");
    // Spotify came to the front last; Music's playing isn't asked.
    run("music.shuffle_on");
    EXPECT_EQ(logged().back(), "shuffle on in com.spotify.client");
    EXPECT_TRUE(scripts().empty());
}

}  // namespace
}  // namespace corvane
