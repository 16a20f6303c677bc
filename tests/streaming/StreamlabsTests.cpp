/*
 * Drives the streaming controller against a fake Streamlabs and checks the state it publishes, the
 * commands it answers and the lines it logs. Each controller test sets up the fake first, builds a
 * rig on its port, stores a token where one is needed and only then starts. From there, commands
 * go in through the rig and events through the fake, and the results are awaited because they
 * arrive asynchronously. Retries hang on the rig's clock, which the tests move by hand.
 */
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/streaming/StreamingArea.h"
#include "tests/streaming/StreamingRig.h"
#include "tests/support/FakeStreamlabs.h"

namespace corvane {
namespace {

using test::FakeStreamlabs;
using test::FakeStreamlabsModel;
using test::StreamingRig;

// A rig whose running app is Streamlabs, aimed at the fake's port. It does not start itself, so a
// test can still store a token before calling start.
struct StreamlabsRig : StreamingRig {
    explicit StreamlabsRig(FakeStreamlabs& app) {
        make(false, app.port());
        // The version given here is the one the state later reports as 1.16.0.
        apps->set("streamlabs", StreamingAppRun{std::nullopt, "1.16.0"});
    }
};

// The environment and the controller's options reach Streamlabs on its own port unless told
// otherwise (their defaults once read themselves, leaving the port undefined).
TEST(StreamlabsController, DefaultsToStreamlabsOwnPort) {
    EXPECT_EQ(StreamingEnvironment{}.streamlabsPort, streamlabsPort);
    EXPECT_EQ(Streaming::Options{}.streamlabsPort, streamlabsPort);
}

TEST(StreamlabsController, NeedsATokenThenReadsAndFollowsStreamlabs) {
    FakeStreamlabsModel model;
    // This source must not reach the state: two are pushed here, yet the list checked below has
    // three entries, with Music right after the mic and desktop sound.
    model.sources.push_back({"hidden", "Hidden", "ffmpeg_source", std::nullopt, false, 1, true});
    model.sources.push_back({"music", "Music", "wasapi_process_output_capture", std::nullopt, true, 0.125});
    FakeStreamlabs app("token-1", model);
    StreamlabsRig rig(app);
    rig.start();
    EXPECT_EQ(rig.state().problem, "needs_password");
    // run returns an optional error: it holds a message or code when a command is refused and is
    // empty on success, which is why successful commands are checked with EXPECT_FALSE.
    EXPECT_EQ(rig.run("stream.start_stream")->msg(),
              "Enter Streamlabs' Remote Control token in Corvane Remote's menu, Streaming apps…");

    rig.passwords->set("streamlabs", "wrong");
    // Each new token is stored first and announced second, so the controller finds the new value
    // when it tries again.
    rig.onMain([&] { rig.streaming->passwordChanged(); });
    ASSERT_TRUE(rig.until([&] { return rig.count("Streamlabs refused the token") == 1; }));
    EXPECT_EQ(rig.state().problem, "needs_password");

    rig.passwords->set("streamlabs", "token-1");
    rig.onMain([&] { rig.streaming->passwordChanged(); });
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rig.count("connected to Streamlabs"), 1u);
    StreamState s = rig.state();
    EXPECT_EQ(s.app, "streamlabs");
    EXPECT_EQ(s.version, "1.16.0");
    EXPECT_EQ(s.scenes, (std::vector<std::string>{"Live", "Intermission"}));
    EXPECT_EQ(s.sceneIDs, (std::vector<std::string>{"scene_a", "scene_b"}));
    EXPECT_EQ(s.scene, "Live");
    ASSERT_EQ(s.sources.size(), 3u);
    EXPECT_EQ(s.sources[0].kind, "mic");
    EXPECT_EQ(s.sources[1].kind, "desktop");
    EXPECT_EQ(s.sources[2].kind, "app");
    // Levels are whole percentages of the fader position: 0.125 is 12.5 percent, rounded up to 13.
    EXPECT_EQ(s.sources[2].level, 13);
    EXPECT_EQ(s.replay, false);
    EXPECT_FALSE(s.virtualCam);

    // Actions: a scene by any letter case, by number, the mic by its channel, a volume, the stream
    // through a promise.
    EXPECT_FALSE(rig.run("stream.switch_scene", {{"scene", "intermission"}}));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().scene == std::optional<std::string>("Intermission"); }));
    EXPECT_EQ(rig.run("stream.scene_4")->msg(), "Streamlabs has only 2 scenes.");
    // "x" is no scene number, so this gets the answer for an unknown command and not the one about
    // too few scenes.
    EXPECT_EQ(rig.run("stream.scene_x")->msg(), "Not built yet in this test version");
    EXPECT_FALSE(rig.run("stream.mute_mic"));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().sources[0].muted; }));
    // Forgetting the earlier calls lets the count below cover the volume command alone. Level 25
    // must go out as one call carrying the fraction 0.25.
    app.clearCalls();
    EXPECT_FALSE(rig.run("stream.set_source_volume", {{"source", "music"}, {"level", 25}}));
    auto calls = app.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].resource, R"(AudioSource["music"])");
    EXPECT_EQ(calls[0].args, Message::parse("[0.25]"));
    // The level must be a number: 25 was accepted above, while the text "25" is refused before the
    // source's volume is touched.
    EXPECT_EQ(rig.run("stream.set_source_volume", {{"source", "Music"}, {"level", "25"}})->code(), "bad_request");
    EXPECT_EQ(rig.run("stream.mute_source", {{"source", "Nope"}})->msg(), "Streamlabs has no sound source called “Nope”.");
    EXPECT_FALSE(rig.run("stream.start_stream"));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().live; }));
    app.clearCalls();
    EXPECT_FALSE(rig.run("stream.start_stream"));  // already live: only the model is read
    EXPECT_EQ(app.calls().size(), 1u);
    EXPECT_EQ(rig.run("stream.save_replay")->msg(), "Start the replay buffer first.");
    EXPECT_EQ(rig.run("stream.virtual_camera")->msg(), "Not built yet in this test version");
    // A refusal from Streamlabs itself is passed on word for word behind "Streamlabs said no: ".
    EXPECT_EQ(rig.run("stream.transition")->msg(),
              "Streamlabs said no: Method not found: TransitionsService.executeStudioModeTransition");

    // Streamlabs goes away: the ended connection is logged and the state waits for it again.
    app.quit();
    ASSERT_TRUE(rig.until([&] { return !rig.streaming->state().connected; }));
    EXPECT_EQ(rig.count("connected to Streamlabs"), 1u);
    bool endedLine = false;
    // Only the start of the line is compared, since the reason after the colon can vary.
    for (const auto& line : rig.logLines()) endedLine |= line.rfind("the connection to Streamlabs ended: ", 0) == 0;
    EXPECT_TRUE(endedLine);
    for (const auto& line : rig.logLines()) EXPECT_EQ(line.find("token-1"), std::string::npos) << line;
    // The fake has quit, so the retry that comes due after these two seconds finds nobody
    // listening and the problem becomes needs_setup.
    rig.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("needs_setup"); }));
}

TEST(StreamlabsController, EventsChangeOnlyTheirFields) {
    FakeStreamlabs app("t");
    StreamlabsRig rig(app);
    rig.passwords->set("streamlabs", "t");
    rig.start();
    ASSERT_TRUE(rig.connected());
    const int before = rig.changeCount();
    // Reconnecting already counts as live, so the start time is set here and the later "live"
    // event must leave it alone.
    app.event("StreamingService.streamingStatusChange", "reconnecting");
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().live; }));
    auto since = rig.state().liveSince;
    app.event("StreamingService.streamingStatusChange", "live");
    // A deflection of 0.5 becomes level 50. The event carries no decibel value, so db ends up
    // empty. Waiting for this last event also means that the "live" one before it has been
    // handled.
    app.event("AudioService.audioSourceUpdated", {{"sourceId", "desk_1"}, {"fader", {{"deflection", 0.5}}}});
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().sources[1].level == std::optional<std::int64_t>(50); }));
    EXPECT_EQ(rig.state().liveSince, since);
    EXPECT_FALSE(rig.state().sources[1].db);
    // Three events make two changes, because going from reconnecting to live alters nothing in the
    // state.
    EXPECT_EQ(rig.changeCount(), before + 2);
    app.event("SourcesService.sourceUpdated", {{"sourceId", "mic_1"}, {"name", "Headset"}, {"muted", true}});
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().sources[0].name == "Headset"; }));
    // A scene event triggers a full reload. The rename to Headset was only an event and never
    // entered the fake's model, so seeing "Mic" again proves that the list was read afresh.
    app.event("SourcesService.sourceUpdated", {{"id", "scene_a"}, {"type", "scene"}, {"name", "Renamed"}});
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().sources[0].name == "Mic"; }));  // reloaded
}

TEST(StreamlabsController, NothingListeningIsNeedsSetup) {
    FakeStreamlabs app("t");
    // Quitting before the rig starts makes the very first attempt fail. A token is stored, so the
    // problem is needs_setup and not needs_password, and commands answer with the matching advice.
    app.quit();
    StreamlabsRig rig(app);
    rig.passwords->set("streamlabs", "t");
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("needs_setup"); }));
    EXPECT_EQ(rig.run("stream.start_stream")->msg(),
              "Turn on Streamlabs' Remote Control: in Streamlabs, Settings › Remote Control, then click the QR code.");
    app.listenAgain();
    // Listening again is not enough by itself: the clock has to move for the next attempt to come
    // due.
    rig.clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(rig.connected());
    // Both apps now: OBS launched later takes over.
    rig.apps->set("obs", StreamingAppRun{StreamTime(std::chrono::seconds(5))});
    rig.apps->setWindow("obs", true);
    rig.apps->activate("obs");
    ASSERT_TRUE(rig.until([&] { return rig.count("now using OBS") == 1; }));
    EXPECT_EQ(rig.state().app, "obs");
}

}  // namespace
}  // namespace corvane
