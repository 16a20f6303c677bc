/*
 * Drives the streaming controller against a fake OBS on a real port, with fake running apps and a
 * clock that moves only when a test advances it. A test writes OBS's settings and sets the apps,
 * starts the controller, and then waits in real time until the state on the main queue is as
 * expected. What the controller did is read from three places: its state, its log lines and the
 * requests the fake OBS received. Retries and time-outs hang on the manual clock, so a wait that
 * succeeds without an advance shows that something happened at once.
 */
#include <gtest/gtest.h>

#include "tests/streaming/StreamingRig.h"

namespace corvane {
namespace {

using test::FakeOBS;
using test::FakeOBSModel;
using test::StreamingRig;

TEST(StreamingController, ReadsOBSFollowsItsEventsAndReconnectsAfterItQuits) {
    FakeOBSModel model;
    // The camera comes first in OBS's own list and the desktop last, so the order checked below
    // can't come from OBS's list.
    model.inputs = {{"Cam audio", "ffmpeg_source", -3}, {"Mic/Aux", "pulse_input_capture", -6, true},
                    {"Desktop Audio", "pulse_output_capture", -100}};
    model.replay = std::nullopt;
    model.recording = true;
    model.recordPaused = true;
    FakeOBS obs("secret", model);
    StreamingRig rig;
    rig.obsSettings(obs.port(), "secret");
    // An app set before the start counts as already running: the link comes up without the clock
    // moving, unlike after a launch.
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rig.count("connected to OBS"), 1u);
    StreamState s = rig.state();
    EXPECT_EQ(s.version, "30.2.0");
    EXPECT_EQ(s.scenes, (std::vector<std::string>{"Main", "Break"}));
    EXPECT_EQ(s.scene, "Main");
    ASSERT_EQ(s.sources.size(), 3u);
    EXPECT_EQ(s.sources[0].name, "Desktop Audio");  // the special inputs first: desktop, then mic
    // OBS reports -100 dB for this input, which the state holds as no level at all.
    EXPECT_FALSE(s.sources[0].db);
    EXPECT_EQ(s.sources[1].name, "Mic/Aux");
    EXPECT_TRUE(s.sources[1].muted);
    EXPECT_EQ(s.sources[2].kind, "other");
    EXPECT_FALSE(s.replay);  // OBS has no replay buffer: unknown, sent as null
    EXPECT_TRUE(s.recording && s.paused);
    // The recording is paused, so its time stands still: 30 s later the phone is still told 75,
    // the whole seconds of 75.3, and not 105.
    EXPECT_NEAR(s.recBase, 75.3, 1e-9);
    Message phone = s.message(rig.clock.wallNow() + std::chrono::seconds(30));
    EXPECT_EQ(phone["rec_s"], 75);
    EXPECT_TRUE(phone["replay"].is_null());

    const int before = rig.changeCount();
    obs.switchScene("Break");
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().scene == "Break"; }));
    // One event makes exactly one change; a second notification for the same scene would show
    // here.
    EXPECT_EQ(rig.changeCount(), before + 1);
    // A starting output changes nothing; a started one counts from 0.
    obs.event("StreamStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTING"}}, 64);
    obs.event("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}}, 64);
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().live; }));
    EXPECT_EQ(rig.state().message(rig.clock.wallNow())["live_s"], 0);
    // The scene switch and the started stream make two changes. The "starting" event would have
    // made a third if it counted.
    EXPECT_EQ(rig.changeCount(), before + 2);
    obs.event("InputVolumeChanged", {{"inputName", "Mic/Aux"}, {"inputVolumeMul", 0}, {"inputVolumeDb", -100}}, 8);
    // Index 1 is the microphone, after the desktop. A level that falls to -100 dB during the
    // session is dropped just as one read at the start is.
    ASSERT_TRUE(rig.until([&] { return !rig.streaming->state().sources[1].db; }));

    // OBS says it exits: the link ends, and the next check comes 2 s later.
    obs.event("ExitStarted", Message::object(), 1);
    ASSERT_TRUE(rig.until([&] { return !rig.streaming->state().connected; }));
    // The log names this side as the one that closed: the controller ends the link on the exit
    // event and doesn't wait for the socket to drop.
    EXPECT_EQ(rig.count("the connection to OBS ended: closed by Corvane Remote"), 1u);
    // The process is still listed as running, so the app stays in the state, and a link just lost
    // is not yet shown as a problem.
    EXPECT_EQ(rig.state().app, "obs");
    EXPECT_FALSE(rig.state().problem);
    rig.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rig.count("connected to OBS"), 2u);

    // OBS quits for real: its port is closed, which the retries show as "needs_setup" until it is back.
    obs.quit();
    ASSERT_TRUE(rig.until([&] { return !rig.streaming->state().connected; }));
    EXPECT_EQ(rig.count("connected to OBS"), 2u);
    rig.clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("needs_setup"); }));
    obs.listenAgain();
    // The failed try is followed by another within 3 s, and that one finds the port open again.
    rig.clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(rig.connected());
    rig.apps->quit("obs");
    ASSERT_TRUE(rig.until([&] { return !rig.streaming->state().app; }));
    // With the app gone nothing of the old session may stay behind: scenes, sources, version and
    // problem are all back to their defaults.
    EXPECT_EQ(rig.state(), StreamState());
}

TEST(StreamingController, PasswordsFromSettingsThenTheStoredOne) {
    FakeOBS obs("right");
    StreamingRig rig;
    // The settings file and the keychain disagree on purpose: only the stored password opens this
    // OBS.
    rig.obsSettings(obs.port(), "stale");
    rig.passwords->set("obs", "right");
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    // The settings' password is refused; the stored one is tried at once, without a line.
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rig.count("OBS refused the password"), 0u);
    // One sign-in attempt for each password: "stale" first, then "right".
    EXPECT_EQ(obs.identifies().size(), 2u);
}

TEST(StreamingController, WrongPasswordThenSavedOneReconnectsAtOnce) {
    FakeOBS obs("right");
    StreamingRig rig;
    // The settings ask for a password but hold none, so the stored one is all the controller has.
    rig.obsSettings(obs.port(), std::nullopt);
    rig.start();
    rig.passwords->set("obs", "wrong");
    // Unlike an app set before the start, a launch is announced to the controller, which then
    // gives the app 3 s to come up.
    rig.apps->launch("obs");
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().app == std::optional<std::string>("obs"); }));
    EXPECT_FALSE(rig.state().problem);  // just launched: no problem for 3 s
    rig.clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("needs_password"); }));
    EXPECT_EQ(rig.count("OBS refused the password"), 1u);
    // Without a link the run fails at once, and the message tells the user what to do about the
    // problem now shown.
    auto failure = rig.run("stream.start_stream");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "not_connected");
    EXPECT_EQ(failure->msg(), "Corvane Remote couldn't sign in to OBS. Enter OBS's server password in Corvane Remote's menu, "
                              "Streaming apps…");
    rig.passwords->set("obs", "right");
    // Storing a password doesn't reach the controller by itself; this call does. The clock isn't
    // advanced after it, so the new try can't be a timed retry.
    rig.onMain([&] { rig.streaming->passwordChanged(); });
    ASSERT_TRUE(rig.connected());
    // The password that worked must not turn up in a log line, whatever the line is about.
    for (const auto& line : rig.logLines()) EXPECT_EQ(line.find("right"), std::string::npos) << line;
}

TEST(StreamingController, ProblemsBeforeConnecting) {
    StreamingRig rig;
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    EXPECT_EQ(rig.state().problem, "needs_setup");  // no settings at all
    EXPECT_EQ(rig.run("stream.start_stream")->msg(),
              "Turn on OBS's WebSocket server: in OBS, Tools › WebSocket Server Settings › Enable WebSocket server.");

    // No fake OBS is started in this test. The settings require a password, and neither they nor
    // the keychain have one, which is enough for "needs_password".
    rig.obsSettings(4455, std::nullopt);
    rig.clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("needs_password"); }));

    rig.apps->set("obs", StreamingAppRun{std::nullopt, "27.2.4"});
    // The version changed in the fake alone; bringing the app to the front makes the controller
    // look again, with no step of the clock.
    rig.apps->activate("obs");
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("too_old"); }));
    // Waiting can't make an old OBS newer, so no timer may be left on the clock.
    EXPECT_EQ(rig.clock.pending(), 0u);  // no retry
    EXPECT_EQ(rig.run("stream.start_stream")->msg(), "This needs OBS 28 or later.");
}

TEST(StreamingController, AnOBSThatReportsAnOldVersionIsTooOld) {
    FakeOBSModel model;
    model.obsVersion = "27.2.4";
    FakeOBS obs(std::nullopt, model);
    StreamingRig rig;
    rig.obsSettings(obs.port(), std::nullopt, true, false);
    // The running app carries no version here, so the controller learns it only from OBS's own
    // answer after connecting.
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().problem == std::optional<std::string>("too_old"); }));
    // The whole message is compared: nothing read from the old OBS, such as scenes or sources, may
    // go to the phone.
    EXPECT_EQ(rig.state().message(rig.clock.wallNow()),
              Message::parse(R"({"t":"streaming","connected":false,"app":"obs","problem":"too_old"})"));
}

TEST(StreamingController, WhichAppIsWanted) {
    using Run = StreamingAppRun;
    const StreamTime early{std::chrono::seconds(1000)}, late{std::chrono::seconds(2000)};
    // The rows follow the order of the rules: the app in front wins, then the only one with a
    // window, then the later launch, and Streamlabs when nothing decides. In the third row OBS
    // started at 1000 s and Streamlabs at 2000 s, yet OBS wins because only it shows a window.
    struct Case {
        const char* name;
        std::optional<std::string> front;
        bool obsWindow, slWindow;
        std::optional<StreamTime> obsLaunch, slLaunch;
        const char* wanted;
    } cases[] = {
        {"Streamlabs in front wins over a later OBS", "streamlabs", true, true, late, early, "streamlabs"},
        {"OBS in front", "obs", true, true, early, late, "obs"},
        {"only OBS shows a window", std::nullopt, true, false, early, late, "obs"},
        {"the later launch", std::nullopt, true, true, late, early, "obs"},
        {"equal dates pick Streamlabs", std::nullopt, false, false, early, early, "streamlabs"},
        {"no dates pick Streamlabs", std::nullopt, true, true, std::nullopt, std::nullopt, "streamlabs"},
    };
    for (const auto& c : cases) {
        // A new rig for each row keeps the choice made in one from influencing the next.
        StreamingRig rig;
        rig.apps->set("obs", Run{c.obsLaunch});
        rig.apps->set("streamlabs", Run{c.slLaunch});
        rig.apps->setFront(c.front);
        rig.apps->setWindow("obs", c.obsWindow);
        rig.apps->setWindow("streamlabs", c.slWindow);
        // Everything about the apps is set before this, so the first look at them already decides
        // and no waiting is needed.
        rig.start();
        EXPECT_EQ(rig.state().app, c.wanted) << c.name;
    }
}

TEST(StreamingController, RunDecidesBetweenTheAppTheKeysAndAFailure) {
    FakeOBS obs;
    StreamingRig rig;
    rig.obsSettings(obs.port(), std::nullopt, true, false);
    rig.make(false);
    rig.start();
    const Message keysForObs = Message::parse(R"({"via_app":{"obs":"keys"},"mac":{"keys":"ctrl+alt+m"}})");
    // Nothing runs: keys are typed, unless locked; without keys, "Open OBS or Streamlabs".
    bool typed = false;
    // The controller hands back no work and no failure, which tells the caller to type the keys
    // itself; the rig reports that as typed.
    EXPECT_FALSE(rig.run("stream.toggle_mic", Message::object(), keysForObs, true, false, &typed));
    EXPECT_TRUE(typed);
    EXPECT_EQ(rig.run("stream.toggle_mic", Message::object(), keysForObs, true, true)->code(), "locked");
    auto none = rig.run("stream.start_stream");
    EXPECT_EQ(none->code(), "not_connected");
    // No app is chosen, so the failure names none in its detail.
    EXPECT_FALSE(none->detail());
    EXPECT_EQ(none->msg(), "Open OBS or Streamlabs on this Mac first.");
    EXPECT_FALSE(rig.streaming->goesToApp(&keysForObs));

    rig.apps->launch("obs");
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().app == std::optional<std::string>("obs"); }));
    rig.clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(rig.connected());
    // OBS is connected now, but "keys" still means that the action is typed and not sent to the
    // app.
    EXPECT_FALSE(rig.streaming->goesToApp(&keysForObs));
    const Message viaObs = Message::parse(R"({"via_app":{"obs":"StartStream"}})");
    const Message nullForObs = Message::parse(R"({"via_app":{"obs":null},"mac":{"keys":"a"}})");
    const Message noVia = Message::parse(R"({"mac":{"keys":"a"}})");
    EXPECT_TRUE(rig.streaming->goesToApp(&viaObs));
    // A null entry still counts as going to the app, although running it fails below; an action
    // without "via_app" does not.
    EXPECT_TRUE(rig.streaming->goesToApp(&nullForObs));
    EXPECT_FALSE(rig.streaming->goesToApp(&noVia));
    EXPECT_FALSE(rig.streaming->goesToApp(nullptr));
    typed = false;
    EXPECT_FALSE(rig.run("stream.toggle_mic", Message::object(), keysForObs, true, false, &typed));
    EXPECT_TRUE(typed);
    EXPECT_EQ(rig.run("stream.toggle_mic", Message::object(), keysForObs, true, true)->code(), "locked");
    // Both actions have keys and are run with hasKeys set, yet neither is typed: only the value
    // "keys" allows that for a connected app.
    for (const Message* action : {&nullForObs, &noVia}) {
        auto failure = rig.run("stream.start_stream", Message::object(), *action, true);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), "not_supported");
        EXPECT_EQ(failure->detail(), "obs");
        EXPECT_EQ(failure->msg(), "OBS can't do this from another app.");
    }
    EXPECT_FALSE(rig.run("stream.start_stream", Message::object(), viaObs));
    // The rig's run returns only after OBS has answered, so the model can be checked without
    // waiting.
    EXPECT_TRUE(obs.model().streaming);
    EXPECT_EQ(rig.count("OBS: stream.start_stream"), 1u);
}

TEST(StreamingController, DryRunOnlySaysWhatItWouldAsk) {
    FakeOBS obs;
    StreamingRig rig;
    rig.obsSettings(obs.port(), std::nullopt, true, false);
    // The controller must be made before the start, which would otherwise make one that isn't a
    // dry run.
    rig.make(true);
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    ASSERT_TRUE(rig.connected());
    // A dry run still connects and reads the state, so those requests are cleared away before the
    // action is tried.
    obs.clearRequests();
    EXPECT_FALSE(rig.run("stream.switch_scene", {{"scene", "Break"}}));
    EXPECT_EQ(rig.count(R"(would ask OBS: stream.switch_scene {"scene":"Break"})"), 1u);
    EXPECT_TRUE(obs.requests().empty());
}

TEST(StreamingController, MetersReidentifyAndFoldOBSLevels) {
    FakeOBS obs;
    StreamingRig rig;
    rig.obsSettings(obs.port(), std::nullopt, true, false);
    rig.apps->set("obs", StreamingAppRun{});
    rig.start();
    ASSERT_TRUE(rig.connected());
    obs.setMetering(true);
    rig.onMain([&] { rig.streaming->setWantsMeters(true); });
    // 65615 is 79 + 65536: wanting the meters adds one bit to the subscriptions, and everything
    // subscribed before stays.
    ASSERT_TRUE(rig.until([&] { return obs.identifies().back() == Message::parse(R"({"eventSubscriptions":65615})"); }));
    ASSERT_TRUE(rig.until([&] { return obs.meterEventsSent() >= 3; }));
    // The sources' order in the state is passed to the meters, which answer in that order.
    auto order = rig.onMain([&] {
        std::vector<std::string> names;
        for (const auto& s : rig.streaming->state().sources) names.push_back(s.name);
        return names;
    });
    std::vector<Message> entries;
    // Taking may give nothing until levels have arrived, so the first list with an entry in it is
    // kept.
    ASSERT_TRUE(rig.until([&] {
        auto more = rig.streaming->meters().take(order);
        if (!more.empty()) entries = more;
        return !entries.empty();
    }));
    EXPECT_EQ(entries[0], Message::parse(R"({"source":"Desktop Audio","peak":-6.0,"rms":-12.0})"));
    rig.onMain([&] { rig.streaming->setWantsMeters(false); });
    ASSERT_TRUE(rig.until([&] { return obs.identifies().back() == Message::parse(R"({"eventSubscriptions":79})"); }));
    // OBS's Identified answering each Reidentify leaves the signed-in link as it was.
    rig.onMain([] {});
    EXPECT_EQ(rig.count("connected to OBS"), 1u);
}

TEST(StreamingController, IdentifiedOnceMoreChangesNothing) {
    FakeOBS obs;
    StreamingRig rig;
    ASSERT_TRUE(rig.connectTo(obs));
    obs.clearRequests();
    // Each of these looks like the answer to a sign-in. Treated as one, it would log a new
    // connection and read the whole state again.
    for (int i = 0; i < 5000; ++i) obs.sendRawToAll(R"({"op":2,"d":{"negotiatedRpcVersion":1}})", false);
    // The scene event comes after all of them.
    obs.switchScene("Break");
    // Messages on one link arrive in order, so once this scene shows, the 5000 before it have been
    // handled.
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().scene == "Break"; }));
    EXPECT_EQ(rig.count("connected to OBS"), 1u);
    EXPECT_TRUE(obs.requests().empty());
}

TEST(StreamingController, ReadsAfterEventsFoldWhileOBSIsSlow) {
    FakeOBS obs;
    StreamingRig rig;
    ASSERT_TRUE(rig.connectTo(obs));
    obs.clearRequests();
    obs.ignoreRequests("GetVersion");  // the first read waits out its first request
    // Counts over all requests since the last clearing, so the numbers below cover both reads
    // together.
    auto count = [&](const std::string& type) {
        auto requests = obs.requests();
        return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.type == type; });
    };
    obs.event("InputCreated", {{"inputName", "Cam"}}, 8);
    ASSERT_TRUE(rig.until([&] { return count("GetVersion") == 1; }));
    for (int i = 0; i < 2000; ++i) obs.event("InputCreated", {{"inputName", "Cam " + std::to_string(i)}}, 8);
    obs.switchScene("Break");
    // The scene event arrived last, so all 2000 events have been handled while the first read is
    // still stuck on its first request.
    ASSERT_TRUE(rig.until([&] { return rig.streaming->state().scene == "Break"; }));
    // The read under way goes on once its first request has timed out; then comes one more for
    // everything that came meanwhile, and no other.
    obs.answerAgain();
    rig.clock.advance(seconds(Streaming::requestTimeout));
    // The two reads ask for the mute state four times in all, so this holds only once the second
    // read is well under way.
    ASSERT_TRUE(rig.until([&] { return count("GetInputMute") == 4; }));
    rig.onMain([] {});
    EXPECT_EQ(count("GetVersion"), 2);
    // Two reads account for all 24 requests; one more read for any of the 2000 events would exceed
    // that.
    EXPECT_EQ(obs.requests().size(), 24u);
}

}  // namespace
}  // namespace corvane
