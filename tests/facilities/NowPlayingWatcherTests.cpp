// The now-playing watcher with its helper really running in /usr/bin/perl over the simulated
// Mac's media framework, and its fallback to Music and Spotify through the script stand-in.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "CorvaneConsoleMac/facilities/CoverArt.h"
#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ImageIO/ImageIO.h"
#include "Platform/Foundation/URLSession.h"
#include "tests/facilities/CoverFixtures.h"
#include "tests/support/HeldQueue.h"
#include "tests/support/LocalTLSServer.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/NowPlayingFolder.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using platform::AppleEventDescriptor;
using platform::AppleScript;
namespace Scenario = platform::NowPlayingScenario;

// Only the text of each item is set; its other two fields stay empty. The items carry no names, so
// their order is the contract: a player's reading is given as state, title, artist, album,
// duration and position.
AppleEventDescriptor listOf(std::vector<std::string> texts) {
    AppleEventDescriptor list;
    for (auto& text : texts) list.items.push_back({text, {}, {}});
    return list;
}

// A photo-like picture, so its JPEG is far above a push's size at full scale.
std::string pictureJPEG(std::size_t width, std::size_t height) {
    // Three bytes per pixel, so a 900 by 900 picture holds 2,430,000 of them.
    platform::ImageIO::Image image{width, height, std::vector<std::uint8_t>(width * height * 3)};
    // The cast keeps the low byte, which jumps from one value to the next: the first pixel is 0,
    // 239, 222 (7919 % 256 = 239, 15838 % 256 = 222). Such noise compresses badly, which keeps the
    // JPEG large; a flat picture could already fit a push and prove nothing about shrinking.
    for (std::size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<std::uint8_t>((i * 7919) ^ (i / 997));
    auto jpeg = platform::ImageIO::jpegData(image, 0.9);
    return std::string(jpeg->begin(), jpeg->end());
}

// The watcher lives on `queue`, which stands in for the main queue and tells the time by `clock`,
// while covers are shrunk on `covers`. Tests therefore move the watcher's time by hand but must
// wait in real time for the helper process and for covers.
class NowPlayingWatcherTest : public ::testing::Test, protected LogRecorder {
protected:
    NowPlayingWatcherTest() {
        AppleScript::reset();
        platform::Workspace::shared().resetApplications();
    }
    ~NowPlayingWatcherTest() override {
        // A test may end before it made a watcher, hence the check. The stop runs on the watcher's
        // own queue, as its other calls do.
        if (watcher) queue.sync([&] { watcher->stop(); });
        // An empty block only returns once the blocks queued before it have run, so what the stop
        // left on the queue is finished before the watcher is let go.
        queue.sync([] {});
        watcher.reset();
        AppleScript::reset();
        platform::Workspace::shared().resetApplications();
    }

    // A path with no file behind it gives a watcher without a helper. Passing false to `configure`
    // turns dry run off, and the logger feeds `logged()`, which the log checks read.
    void make(std::optional<std::string> library) {
        watcher = NowPlayingWatcher::make({.library = library, .queue = &queue, .covers = &covers});
        watcher->configure(false, logger());
    }

    // Returns whatever `work` returns, by value. Work handed to it must not call it again, or
    // `read()`, since the queue would then wait for itself; that is why the blocks in these tests
    // use `watcher->read()` directly.
    template <class F>
    auto onMain(F&& work) {
        return queue.sync(std::forward<F>(work));
    }

    // Waits, in real time, for the helper process to have done something; the watcher's own
    // judgements of time go by `clock`.
    template <class F>
    bool eventually(F&& done) {
        // Tried at once, then about every 20 ms for up to 15 s of real time. `clock` does not move
        // here, so waiting never makes a grace period or a line's age run out.
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            // Each try is a separate visit to the queue. It is free during the sleep, so the
            // helper's lines and finished covers can be delivered between tries.
            if (onMain(done)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // No value means the watcher has nothing to say yet, as in the start grace or while a cover is
    // awaited. That differs from a reading without a title, which says that nothing plays.
    std::optional<NowPlayingInfo> read() {
        return onMain([&] { return watcher->read(); });
    }

    // Matches a whole line, not a part of one.
    bool hasLog(const std::string& line) {
        auto lines = logged();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // The timestamp is taken at the call, so the track is at 30 s now and moves on at rate 1.
    // Tests that need the app's name must list a running application with the same pid, 4242.
    Scenario::Fields track(const std::string& title) {
        return {{"pid", "4242"},      {"playing", "1"},  {"title", title},   {"artist", "Band"},
                {"album", "Record"},  {"duration", "200"}, {"elapsed", "30"}, {"rate", "1"},
                {"timestamp", std::to_string(Scenario::wallSeconds())}};
    }

    // Replaces the answer to Music's reading script from the next reading on. Music gives its
    // duration in seconds, so "180.5" is read as 180.5.
    void musicAnswers(const std::string& state, const std::string& title) {
        AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::music),
                               listOf({state, title, "Artist", "Album", "180.5", "12"}));
    }

    // The order matters: `queue` uses `clock`, and the watcher uses both queues. Members are
    // destroyed in reverse, so the watcher goes first and the clock last.
    ManualClock clock;
    DispatchQueue queue{"test.nowplaying", clock};
    DispatchQueue covers{"test.nowplaying.covers"};
    std::shared_ptr<NowPlayingWatcher> watcher;
};

TEST_F(NowPlayingWatcherTest, TheHelperRunsInPerlWithOnlyItsArgumentsEnvironmentAndStandardDescriptors) {
    NowPlayingFolder folder;
    folder.play(track("First"));
    make(folder.library());
    onMain([&] { watcher->start(); });
    auto pid = onMain([&] { return watcher->helperPid(); });
    ASSERT_TRUE(pid);
    const std::string proc = "/proc/" + std::to_string(*pid);
    // A first reading proves that perl has started and loaded the library; before that, /proc
    // could still show the process on its way there.
    ASSERT_TRUE(eventually([&] { return watcher->read().has_value(); }));

    // The kernel ends each argument with a NUL, the last one included.
    std::string cmdline = contents(proc + "/cmdline");
    // The explicit length keeps the NULs inside the literal: 13 characters and a NUL, then 2 and a
    // NUL, make 17. Without it the string would end after the perl path.
    EXPECT_EQ(cmdline, std::string("/usr/bin/perl\0-e\0", 17) + NowPlayingWatcher::loaderScript + '\0' +
                           folder.library() + '\0');
    // 18 characters and a NUL, then 16 and a NUL, make 36. An exact match shows that nothing of
    // the test program's own environment is passed on.
    EXPECT_EQ(contents(proc + "/environ"), std::string("PATH=/usr/bin:/bin\0LANG=en_US.UTF-8\0", 36));
    std::vector<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) fds.push_back(entry.path().filename());
    // A directory is listed in no particular order.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << "the program's sockets and files stay here";
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), "/dev/null");
}

TEST_F(NowPlayingWatcherTest, ReportsBecomeReadingsWithTheAppsNameModesAndASmallCover) {
    NowPlayingFolder folder;
    folder.put("cover.jpg", pictureJPEG(900, 900));
    auto fields = track("First");
    fields["artwork"] = "cover.jpg";
    folder.play(fields);
    // The pid is the one `track` reports, which is how the reading comes by the name "Music".
    platform::Workspace::shared().setRunningApplications({{std::string("com.apple.Music"), std::string("Music"), 4242}});
    // Repeat and shuffle are asked of Music by script; the fields the framework is given hold
    // neither.
    AppleScript::setResult(NowPlayingScripts::modes(NowPlayingWatcher::music), listOf({"all", "true"}));
    make(folder.library());
    onMain([&] { watcher->start(); });
    // The manual clock has not moved since the start, so the grace cannot have ended.
    EXPECT_FALSE(read()) << "nothing during the start grace";

    // The art is waited for as well as the title, because the cover is shrunk on another queue.
    ASSERT_TRUE(eventually([&] {
        auto info = watcher->read();
        return info && info->title == "First" && info->art;
    }));
    auto info = *read();
    EXPECT_TRUE(info.playing);
    EXPECT_EQ(info.artist, "Band");
    EXPECT_EQ(info.album, "Record");
    EXPECT_EQ(info.app, "Music");
    EXPECT_EQ(info.duration, 200.0);
    EXPECT_TRUE(info.canSeek);
    EXPECT_FALSE(info.limited);
    EXPECT_EQ(info.repeatMode, "all");
    EXPECT_EQ(info.shuffle, true);
    // The ID is derived from title, artist and album, not from the picture's bytes.
    EXPECT_EQ(info.artID, NowPlayingArt::artID(NowPlayingArt::trackKey("First", "Band", "Record")));
    EXPECT_LE(info.art->size(), NowPlayingTracker::maxArtBytes);
    EXPECT_TRUE(platform::ImageIO::ImageSource::make(*info.art)) << "the cover is a JPEG image";
    ASSERT_TRUE(info.position);
    // The wide margin allows for the real time that starting the helper and shrinking the cover
    // take, during which the track plays on.
    EXPECT_NEAR(*info.position, 30, 5);

    // The position runs on between lines, at the line's rate, by the watcher's clock.
    onMain([&] { clock.advance(1500ms); });
    auto later = *read();
    EXPECT_NEAR(*later.position - *info.position, 1.5, 0.01);
    // For a line that came before the first advance this makes 1.5 + 2 = 3.5 s, past the limit of
    // 3.
    onMain([&] { clock.advance(2s); });
    EXPECT_TRUE(read()) << "a line over 3 s old no longer counts: Music and Spotify are asked";
}

TEST_F(NowPlayingWatcherTest, SeekingGoesToTheHelperWhichMovesTheFrameworksPlayer) {
    NowPlayingFolder folder;
    folder.play(track("First"));
    make(folder.library());
    onMain([&] { watcher->start(); });
    ASSERT_TRUE(eventually([&] { return watcher->read().has_value(); }));
    onMain([&] { watcher->seek(42); });
    // The scenario is what the simulated framework plays from, so a changed "elapsed" there shows
    // that the command went through the helper and reached the player.
    ASSERT_TRUE(eventually([&] { return Scenario::number(folder.scenario(), "elapsed") == 42.0; }));
    EXPECT_TRUE(AppleScript::executed().empty()) << "no script when the helper can seek";
    // The report 0.3 s after the seek shows the new position.
    ASSERT_TRUE(eventually([&] {
        auto info = watcher->read();
        return info && info->position && *info->position < 45;
    }));

    // A position before the start is taken as 0.
    onMain([&] { watcher->seek(-5); });
    EXPECT_TRUE(eventually([&] { return Scenario::number(folder.scenario(), "elapsed") == 0.0; }));
}

TEST_F(NowPlayingWatcherTest, AHelperThatStopsEarlyIsNotStartedAgainAndMusicAndSpotifyTakeOver) {
    // The folder's framework is made without one of the calls the helper needs.
    NowPlayingFolder folder(false);
    // Spotify is listed first on purpose: Music must win because it is playing, not because of its
    // place in the list.
    platform::Workspace::shared().setRunningApplications(
        {{std::string("com.spotify.client"), std::string("Spotify"), 77}, {std::string("com.apple.Music"), std::string("Music"), 78}});
    // Spotify's duration is in milliseconds, unlike Music's: 215000 here is expected as 215.0
    // below.
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::spotify),
                           listOf({"paused", "Quiet", "S", "A", "215000", "3"}));
    musicAnswers("playing", "Loud");
    make(folder.library());
    onMain([&] { watcher->start(); });
    // The framework lacks a call: the helper says so and ends with status 2.
    ASSERT_TRUE(eventually([&] { return watcher->helperFailed(); }));
    EXPECT_TRUE(hasLog("now playing: the helper stopped (2), so only Music and Spotify are shown"));
    auto info = read();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Loud") << "a playing Music wins over a paused Spotify";
    EXPECT_EQ(info->app, "Music");
    EXPECT_TRUE(info->limited);
    EXPECT_EQ(info->duration, 180.5);

    // By the manual clock the helper ran for no time at all, far short of the minute that earns a
    // restart, so this start must launch nothing.
    onMain([&] { watcher->start(); });
    EXPECT_FALSE(onMain([&] { return watcher->helperPid(); })) << "never started again in this run";

    // Seeking goes to the player the reading came from.
    onMain([&] { watcher->seek(7); });
    // The last script run is the seek itself, sent to Music because the latest reading was
    // Music's.
    EXPECT_EQ(AppleScript::executed().back(), NowPlayingScripts::seek(NowPlayingWatcher::music, 7));
    AppleScript::setError(NowPlayingScripts::seek(NowPlayingWatcher::music, 8), {-1743, "not allowed"});
    // EXPECT_THROW checks only the type. The inner catch looks at the code and detail, then throws
    // again so that the outer check still sees the failure.
    EXPECT_THROW(
        {
            try {
                onMain([&] { watcher->seek(8); });
            } catch (const RunFailure& f) {
                EXPECT_EQ(f.code(), "needs_permission");
                EXPECT_EQ(f.detail(), "automation");
                throw;
            }
        },
        RunFailure);

    // Both paused: Spotify's reading, its duration in milliseconds.
    musicAnswers("paused", "Loud");
    info = read();
    EXPECT_EQ(info->title, "Quiet");
    EXPECT_EQ(info->duration, 215.0);
}

TEST_F(NowPlayingWatcherTest, AHelperThatRanAMinuteIsStartedAgainAndAStoppedOneIsLetGo) {
    NowPlayingFolder folder;
    folder.play(track("First"));
    make(folder.library());
    onMain([&] { watcher->start(); });
    ASSERT_TRUE(eventually([&] { return watcher->read().has_value(); }));
    const int first = *onMain([&] { return watcher->helperPid(); });
    // The clock must move before the kill: when the end is noticed, the helper has to count as
    // having run for 61 s, just over the minute. Killed first, it could be judged an early stop
    // and never be replaced.
    onMain([&] { clock.advance(61s); });
    ::kill(first, SIGTERM);
    // Until the replacement runs there may be no pid, or still the old one, so both are ruled out.
    ASSERT_TRUE(eventually([&] {
        auto pid = watcher->helperPid();
        return pid && *pid != first;
    }));
    EXPECT_FALSE(onMain([&] { return watcher->helperFailed(); }));

    // Stopped: the end is not a failure, and a later start launches a new helper.
    const int second = *onMain([&] { return watcher->helperPid(); });
    onMain([&] { watcher->stop(); });
    // A process that has ended but has not been waited for keeps its /proc entry, so a missing
    // entry proves both.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(second)); }))
        << "ended and reaped";
    onMain([&] { watcher->start(); });
    EXPECT_TRUE(onMain([&] { return watcher->helperPid().has_value(); }));
    // Neither the restart nor the requested stop is reported as trouble.
    EXPECT_TRUE(logged().empty());
}

TEST_F(NowPlayingWatcherTest, AHelperThatSeesNothingWhileSpotifyPlaysMakesEveryLaterReadingLimited) {
    NowPlayingFolder folder;
    // The helper itself works here, but pid 0 stands for no player, so it reports that nothing
    // plays while Spotify's script says otherwise.
    folder.play({{"pid", "0"}});
    platform::Workspace::shared().setRunningApplications({{std::string("com.spotify.client"), std::string("Spotify"), 77}});
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::spotify),
                           listOf({"playing", "Song", "S", "A", "0", "3"}));
    make(folder.library());
    onMain([&] { watcher->start(); });
    // The mismatch can show only after the helper's first report, so the readings are repeated
    // until one is marked limited.
    ASSERT_TRUE(eventually([&] {
        auto info = watcher->read();
        return info && info->limited;
    }));
    auto info = *read();
    EXPECT_EQ(info.app, "Spotify");
    EXPECT_FALSE(info.duration) << "a duration of 0 is none";
    EXPECT_FALSE(info.canSeek);
}

TEST_F(NowPlayingWatcherTest, WithoutAHelperLibraryNowPlayingComesFromThePlayersAlone) {
    make(std::string("/nonexistent/libCorvaneNowPlaying.dylib"));
    onMain([&] { watcher->start(); });
    EXPECT_TRUE(hasLog("now playing: no helper in this build, so only Music and Spotify are shown"));
    // No application is running either, so there is no player to ask.
    auto info = read();
    ASSERT_TRUE(info) << "an empty reading, never nothing";
    EXPECT_FALSE(info->title);
    EXPECT_TRUE(info->limited);
    // Turns a failed seek into its message. An empty string means that the seek went through or
    // that its failure had no message.
    auto failure = [&] {
        try {
            onMain([&] { watcher->seek(5); });
        } catch (const RunFailure& f) {
            return f.msg().value_or("");
        }
        return std::string();
    };
    EXPECT_EQ(failure(), "Nothing is playing");
    // The same watcher is switched to dry run, so the seek that has just failed must now pass with
    // still nothing playing.
    watcher->configure(true, logger());
    EXPECT_NO_THROW(onMain([&] { watcher->seek(5); })) << "dry run moves nothing and fails nothing";
}

TEST_F(NowPlayingWatcherTest, FallbackCoversComeFromMusicsDataAndSpotifysHttpsAddressOnly) {
    const std::string cover = pictureJPEG(500, 500);
    LocalTLSServer server({{"/cover.jpg", {200, cover}}});
    // Built by hand because `make` offers no way to give a downloader. This one accepts the local
    // server's certificate through the server's own trust store, which the closure keeps a copy
    // of.
    watcher = NowPlayingWatcher::make(
        {.library = std::string("/nonexistent"), .queue = &queue,
         .download = [trust = server.trustStore()](const std::string& url,
                                                   std::function<void(std::optional<Bytes>)> done) {
             platform::URLSession::Options options;
             options.trustStore = trust;
             platform::URLSession::download(url, std::move(done), options);
         }});
    watcher->configure(false, logger());
    platform::Workspace::shared().setRunningApplications({{std::string("com.spotify.client"), std::string("Spotify"), 77}});
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::spotify),
                           listOf({"playing", "Song", "S", "A", "215000", "3"}));
    // Spotify answers with an address as the text of the result, whereas Music puts the picture's
    // bytes in its last field.
    AppleScript::setResult(NowPlayingScripts::artwork(NowPlayingWatcher::spotify),
                           {"https://localhost:" + std::to_string(server.port()) + "/cover.jpg", {}, {}});
    // The first readings may come without a cover: it has to be downloaded and shrunk before it
    // can be carried.
    ASSERT_TRUE(eventually([&] {
        auto info = watcher->read();
        return info && info->art;
    })) << "fetched off the queue, shrunk, and carried from then on";
    EXPECT_LE(read()->art->size(), NowPlayingTracker::maxArtBytes);

    // Music hands its artwork's bytes; an address that is not https is never fetched.
    platform::Workspace::shared().setRunningApplications({{std::string("com.apple.Music"), std::string("Music"), 78}});
    musicAnswers("playing", "Other");
    AppleScript::setResult(NowPlayingScripts::artwork(NowPlayingWatcher::music),
                           {std::nullopt, {}, std::vector<std::uint8_t>(cover.begin(), cover.end())});
    // The title is checked too, so that the cover found is known to be the one for Music's track.
    ASSERT_TRUE(eventually([&] {
        auto info = watcher->read();
        return info && info->title == "Other" && info->art;
    }));
    auto music = read();
    EXPECT_EQ(music->artID, NowPlayingArt::artID(NowPlayingArt::trackKey("Other", "Artist", "Album")));

    platform::Workspace::shared().setRunningApplications({{std::string("com.spotify.client"), std::string("Spotify"), 77}});
    // A new title makes this another track, so the cover already held for "Song" cannot stand in
    // for a missing one.
    AppleScript::setResult(NowPlayingScripts::reading(NowPlayingWatcher::spotify),
                           listOf({"playing", "Plain", "S", "A", "215000", "3"}));
    AppleScript::setResult(NowPlayingScripts::artwork(NowPlayingWatcher::spotify),
                           {"http://localhost:" + std::to_string(server.port()) + "/cover.jpg", {}, {}});
    // Read several times, since a cover that was fetched after all would only appear in a later
    // reading.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(read()->art);
}

TEST_F(NowPlayingWatcherTest, ATrackWaitsForItsCoverNoLongerThanTheShrinkersBudget) {
    make(std::string("/nonexistent"));
    platform::Workspace::shared().setRunningApplications({{std::string("com.apple.Music"), std::string("Music"), 78}});
    auto musicCover = [](const Bytes& cover) {
        AppleScript::setResult(NowPlayingScripts::artwork(NowPlayingWatcher::music), {std::nullopt, {}, cover});
    };
    musicAnswers("playing", "Song");
    musicCover(progressiveCoverJPEG(300, ScanScript::simple));
    {
        // Nothing runs on `covers` until this scope ends, so the cover stays pending however long
        // the test takes.
        HeldQueue slowCover(covers);
        EXPECT_FALSE(read()) << "the track goes out with its cover";
        // Time moves by exactly the budget, while the cover is still held back: the reading that
        // follows can only come from the wait having run out.
        onMain([&] { clock.advance(CoverShrinker::budget); });
        auto info = read();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, "Song");
        EXPECT_FALSE(info->art) << "but waits no longer than a cover may take";
    }
    // The held queue has been released, so the cover can now be shrunk and joins the readings of a
    // track that has already gone out.
    EXPECT_TRUE(eventually([&] {
        auto info = watcher->read();
        return info && info->art;
    })) << "the cover follows once shrunk";

    // A cover too costly to decode is dropped; the track goes out without one.
    musicAnswers("playing", "Next");
    // Such a script spreads the picture over very many scans, which makes it dear to decode though
    // it is only 300 pixels in size.
    musicCover(progressiveCoverJPEG(300, ScanScript::coefficientByCoefficient));
    // The clock stands still here, so the reading is released by the cover being given up and not
    // by the wait running out.
    ASSERT_TRUE(eventually([&] { return watcher->read().has_value(); }));
    auto info = *read();
    EXPECT_EQ(info.title, "Next");
    // The cover of "Song" is not carried over to the next track either.
    EXPECT_FALSE(info.art);
    EXPECT_FALSE(info.artID);
}

TEST(HelperReadings, OnlyTheNewestReadingWaitsForABusyQueueWithTheCoverOfItsTrack) {
    DispatchQueue home("test.helper.readings");
    std::vector<std::pair<Message, std::string>> applied;  // the reading and "track: cover", on `home`
    // Called on `home` with the reading that is left and any cover kept for it. `applied` needs no
    // lock, because the test looks at it only after `home` has been drained.
    auto readings = HelperReadings::make(home, [&](Message line, std::optional<HelperReadings::Cover> cover) {
        applied.emplace_back(std::move(line), cover ? cover->track + ": " + std::string(cover->image.begin(), cover->image.end())
                                                    : std::string());
    });
    // Hands over raw bytes from the test's thread, as a pipe's reader would, with no regard for
    // where lines end.
    auto feed = [&](const std::string& text) {
        readings->received(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    const std::string withArt = R"({"pid":7,"title":"A","artist":"Band","art":")" + ContentBase64::encode(Bytes{'j', 'p', 'g'}) + "\"}\n";
    {
        // While `home` is held nothing can be applied, so everything fed in this scope competes
        // for the one waiting place.
        HeldQueue busy(home);
        feed(withArt);
        std::string lines;
        // None of these lines carries art, yet all name the track of the first one, so its cover
        // must outlive 2000 replacements.
        for (int i = 1; i <= 2000; ++i) lines += R"({"pid":7,"title":"A","artist":"Band","position":)" + std::to_string(i) + "}\n";
        // Cut anywhere, as the pipe hands them over.
        for (std::size_t at = 0; at < lines.size(); at += 999) feed(lines.substr(at, 999));
        // An error line is not a reading and must not push out the one that waits.
        feed("{\"error\":\"MediaRemote is missing\"}\n");
    }
    // Leaving the scope released the queue; the empty block returns once the waiting reading has
    // been applied.
    home.sync([] {});
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].first, Message::parse(R"({"pid":7,"title":"A","artist":"Band","position":2000})"));
    // The lines name no album, so the track's key is made without one.
    EXPECT_EQ(applied[0].second, NowPlayingArt::trackKey("A", "Band", std::nullopt) + ": jpg");

    // A reading of another track leaves the cover of the one before behind.
    {
        HeldQueue busy(home);
        feed(withArt);
        feed("{\"pid\":7,\"title\":\"B\"}\n");
    }
    home.sync([] {});
    // One more than before: the reading of "A" was replaced before it could be applied.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1].first["title"], "B");
    EXPECT_EQ(applied[1].second, "");
}

TEST(CoverArt, ShrinksPicturesAndRefusesWhatIsNoImage) {
    auto big = pictureJPEG(1200, 700);
    auto small = CoverArt::smallJPEG(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    ASSERT_TRUE(small);
    EXPECT_LE(small->size(), NowPlayingTracker::maxArtBytes);
    auto source = platform::ImageIO::ImageSource::make(*small);
    ASSERT_TRUE(source);
    // The longer side is the one that is limited, so wide and tall pictures end up equally small.
    EXPECT_LE(std::max(source->width(), source->height()), 160u);

    // Plain text, the first third of a real JPEG, and the bare opening bytes of a PNG and of a
    // JPEG. A right beginning is not enough; a picture that cannot be decoded in full gives no
    // cover.
    for (std::string junk : {std::string("not an image"), big.substr(0, big.size() / 3), std::string("\x89PNG\r\n\x1a\n", 8),
                             std::string("\xFF\xD8\xFF", 3)}) {
        EXPECT_FALSE(CoverArt::smallJPEG(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())))
            << junk.size();
    }
}

}  // namespace
}  // namespace corvane::test
