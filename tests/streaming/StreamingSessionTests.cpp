// A phone over a real socket, the server's areas and a fake OBS on loopback: the "streaming" and
// "stream_meters" pushes, runs of stream actions and the lock rule, end to end.
#include <gtest/gtest.h>

#include <deque>

#include "CorvaneConsoleMac/streaming/StreamingArea.h"
#include "tests/streaming/StreamingRig.h"
#include "tests/support/FakeStreamlabs.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::FakeOBS;
using test::FakeStreamingApps;
using test::FakeStreamlabs;
using test::PhoneClient;
using test::ServerHarness;
using test::TempFolder;

// A whole server with its streaming parts pointed at fakes. The harness is declared after the
// folder, the OBS, the apps and the keychain it works with, so it is destroyed before they are.
struct SessionRig {
    TempFolder home;
    FakeOBS obs{"pw"};
    std::shared_ptr<FakeStreamingApps> apps = std::make_shared<FakeStreamingApps>();
    platform::FileKeychain keychain{home / "keychain"};
    std::unique_ptr<ServerHarness> mac;

    // With `streamlabs`, its token is stored and the controller reaches it on its port.
    explicit SessionRig(FakeStreamlabs* streamlabs = nullptr) {
        // The settings must be on disk before the harness is made, since the controller in it
        // reads them to find OBS's port.
        std::filesystem::create_directories(home / "obs-studio/plugin_config/obs-websocket");
        std::ofstream(home / "obs-studio/plugin_config/obs-websocket/config.json")
            << Message{{"server_enabled", true}, {"server_port", obs.port()}, {"auth_required", true}}.dump();
        StreamingEnvironment environment;
        environment.apps = apps;
        environment.obsFolder = home / "obs-studio";
        environment.passwords = std::make_shared<StreamPasswords>(home.path(), keychain);
        // The settings file above demands a password without giving one, so signing in depends on
        // this stored one.
        environment.passwords->set("obs", "pw");
        environment.streamlabsPort = streamlabs ? streamlabs->port() : 1;
        if (streamlabs) environment.passwords->set("streamlabs", "token");
        // The environment is shared by the whole process. It is set only while the harness is
        // built and cleared right after, so that a server made later doesn't pick up this rig's
        // fakes.
        setStreamingEnvironment(environment);
        mac = std::make_unique<ServerHarness>();
        setStreamingEnvironment(std::nullopt);
    }

    // The answer to a request, past the pushes that come meanwhile.
    std::deque<Message> skipped;
    // Sends a request and returns the first "ok" or "err" that follows. It doesn't compare ids, so
    // a test must not have another run open on the same phone. Pushes that arrive first are kept
    // in order for pushUntil, which would otherwise wait for a state that has already gone by.
    Message answer(PhoneClient& phone, const Message& request) {
        phone.send(request);
        for (int i = 0; i < 100; ++i) {
            auto msg = phone.receive();
            // Nothing came within the phone's own waiting time, so going on would not help; the
            // error below ends the test.
            if (!msg) break;
            if ((*msg)["t"] == "ok" || (*msg)["t"] == "err") return *msg;
            skipped.push_back(*msg);
        }
        throw test::PhoneError("no answer");
    }

    // The phone subscribed to "streaming" sees `app` launched and connected.
    Message connect(PhoneClient& phone, const std::string& app = "obs") {
        phone.send({{"t", "sub"}, {"topics", {"streaming"}}});
        phone.expect("streaming");
        // The launch must follow the first push: the phone then sees the app appear without a
        // link, and the link only after the 3 s a launched app is given.
        apps->launch(app);
        pushUntil(phone, "streaming", [](const Message& m) { return m.contains("app"); });
        mac->advance(3);
        return pushUntil(phone, "streaming", [](const Message& m) { return m["connected"] == true; });
    }

    // Builds a run with a single step; without params the step gets an empty object.
    static Message runOf(std::int64_t id, const std::string& action, const Message& params = Message::object()) {
        return {{"t", "run"}, {"id", id}, {"steps", {{{"action", action}, {"params", params}}}}};
    }

    // Lets the manual clock and the real sockets move until the phone gets a message of `type`
    // that satisfies `wanted`; the clock moves a push interval whenever nothing came.
    Message pushUntil(PhoneClient& phone, const std::string& type, const std::function<bool(const Message&)>& wanted) {
        // There are 200 rounds, and each handles one message or waits up to 25 ms, so a push that
        // never comes ends in an error after a few seconds.
        for (int i = 0; i < 200; ++i) {
            std::optional<Message> msg;
            // Messages set aside by answer are older than anything still on the socket, so they
            // are looked at first. One that doesn't fit is dropped for good, so a test must ask
            // for pushes in the order they come.
            if (!skipped.empty()) {
                msg = skipped.front();
                skipped.pop_front();
            } else {
                msg = phone.receive(std::chrono::milliseconds(25));
                // The clock moves only when the socket is quiet. Pushes are held to an interval on
                // this clock, so without the step a waiting one would never go out.
                if (!msg) mac->advance(0.1, 0.1);
            }
            // Setting this environment variable prints each message considered, which helps to see
            // why a wait ran out.
            if (msg && getenv("STREAMING_DEBUG")) fprintf(stderr, "got %s\n", msg->dump().c_str());
            if (msg && (*msg)["t"] == type && wanted(*msg)) return *msg;
        }
        throw test::PhoneError("no " + type + " came");
    }
};

TEST(StreamingSession, APhoneSeesTheStateSwitchesSceneAndWatchesTheMeters) {
    SessionRig rig;
    auto phone = rig.mac->pairedPhone();
    phone->send({{"t", "sub"}, {"topics", {"streaming"}}});
    // A new subscriber gets the state at once, even with no app running.
    EXPECT_EQ(phone->expect("streaming"), Message::parse(R"({"t":"streaming","connected":false})"));

    rig.apps->launch("obs");
    // Accepts whatever push comes next, so the launch must be told before any problem: the app is
    // named and nothing else is said.
    EXPECT_EQ(rig.pushUntil(*phone, "streaming", [](const Message&) { return true; }),
              Message::parse(R"({"t":"streaming","connected":false,"app":"obs"})"));
    rig.mac->advance(3);
    Message state = rig.pushUntil(*phone, "streaming", [](const Message& m) { return m["connected"] == true; });
    EXPECT_EQ(state["scenes"], Message::parse(R"(["Main","Break"])"));
    EXPECT_EQ(state["scene"], "Main");
    EXPECT_EQ(state["live"], false);
    EXPECT_EQ(state["sources"][0]["name"], "Desktop Audio");
    EXPECT_TRUE(rig.mac->waitForLog("connected to OBS"));

    // A run switches the scene; OBS's event brings the push.
    Message reply = rig.answer(*phone, {{"t", "run"}, {"id", 7}, {"steps", {{{"action", "stream.switch_scene"}, {"params", {{"scene", "break"}}}}}}});
    // The phone sent "break" and the scene is called "Break": names are matched without regard to
    // case.
    EXPECT_EQ(reply, Message::parse(R"({"t":"ok","id":7})"));
    Message switched = rig.pushUntil(*phone, "streaming", [](const Message& m) { return m["scene"] == "Break"; });
    EXPECT_EQ(switched["connected"], true);

    // While locked, a stream action the app carries out itself may run; one it types may not.
    rig.mac->onQueue([&] { rig.mac->server().setLocked(true); });
    reply = rig.answer(*phone, {{"t", "run"}, {"id", 8}, {"steps", {{{"action", "stream.start_stream"}}}}});
    EXPECT_EQ(reply, Message::parse(R"({"t":"ok","id":8})"));
    reply = rig.answer(*phone, {{"t", "run"}, {"id", 9}, {"steps", {{{"action", "stream.toggle_mic"}}}}});
    // This action isn't given to OBS but typed as keys, which must not happen on a locked screen.
    EXPECT_EQ(reply["code"], "locked");
    rig.mac->onQueue([&] { rig.mac->server().setLocked(false); });
    // The push about the stream may have come before one of the answers above; then it waits in
    // the skipped messages and is found there.
    rig.pushUntil(*phone, "streaming", [](const Message& m) { return m["live"] == true; });

    // The meters: asked of OBS only while watched, pushed every 0.1 s in the order of the sources.
    EXPECT_EQ(rig.obs.identifies().back()["eventSubscriptions"], 79);
    rig.obs.setMetering(true);
    // Each "sub" replaces the whole list of topics, so "streaming" is named again to keep it.
    phone->send({{"t", "sub"}, {"topics", {"streaming", "stream_meters"}}});
    // OBS hears of the new subscription over a real socket, so this polls in real time, for at
    // most about a second (200 times 5 ms).
    for (int i = 0; i < 200 && rig.obs.identifies().back()["eventSubscriptions"] != 65615; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.obs.identifies().back()["eventSubscriptions"], 65615);
    // Levels sent before the subscription don't count; two more events after this point show that
    // OBS is sending while the phone watches.
    const auto sent = rig.obs.meterEventsSent();
    while (rig.obs.meterEventsSent() < sent + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Message meters;
    // Each round moves the clock by one push interval and then looks for a meters message; other
    // pushes are passed over.
    for (int i = 0; i < 100 && meters.is_null(); ++i) {
        rig.mac->advance(0.1, 0.1);
        if (auto msg = phone->receive(std::chrono::milliseconds(20)); msg && (*msg)["t"] == "stream_meters") meters = *msg;
    }
    ASSERT_FALSE(meters.is_null());
    EXPECT_EQ(meters["meters"][0], Message::parse(R"({"source":"Desktop Audio","peak":-6.0,"rms":-12.0})"));
    EXPECT_EQ(meters["meters"][1]["source"], "Mic/Aux");

    // OBS stops sending levels: one empty list, then nothing.
    rig.obs.setMetering(false);
    // Levels may still be on their way after metering is switched off. The count has to stand
    // still for 150 ms before the pushes that follow are judged.
    for (auto last = rig.obs.meterEventsSent();;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (rig.obs.meterEventsSent() == last) break;
        last = rig.obs.meterEventsSent();
    }
    std::vector<Message> after;
    // Six intervals leave room for a last list with levels, the empty one, and any further push
    // that should not come.
    for (int i = 0; i < 6; ++i) {
        rig.mac->advance(0.1, 0.1);
        // Empties the socket after each step, so the pushes are collected in the order they were
        // sent.
        while (auto msg = phone->receive(std::chrono::milliseconds(20)))
            if ((*msg)["t"] == "stream_meters") after.push_back(*msg);
    }
    const Message none = Message::parse(R"({"t":"stream_meters","meters":[]})");
    ASSERT_FALSE(after.empty());
    // The phone must end on an empty list, or it would go on showing the last levels.
    EXPECT_EQ(after.back(), none);
    // Two empty lists in a row would mean that silence is pushed again at each interval.
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_FALSE(after[i] == none && after[i - 1] == none) << i;

    phone->send({{"t", "sub"}, {"topics", {"streaming"}}});
    // Once no phone watches, the controller has to take the meters bit out of its subscriptions
    // again; 79 is what it had before.
    for (int i = 0; i < 200 && rig.obs.identifies().back()["eventSubscriptions"] != 79; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.obs.identifies().back()["eventSubscriptions"], 79);
}

TEST(StreamingSession, AWrongPasswordAndOBSQuittingAsThePhoneSeesThem) {
    SessionRig rig;
    // The keychain still holds "pw", so OBS now refuses the only password this Mac has.
    rig.obs.setPassword("changed");
    auto phone = rig.mac->pairedPhone();
    phone->send({{"t", "sub"}, {"topics", {"streaming"}}});
    phone->expect("streaming");
    rig.apps->launch("obs");
    rig.pushUntil(*phone, "streaming", [](const Message& m) { return m.contains("app"); });
    rig.mac->advance(3);
    // The problem is missing from most states, so it is read with an empty default and not by
    // index.
    rig.pushUntil(*phone, "streaming", [](const Message& m) { return m.value("problem", "") == "needs_password"; });
    EXPECT_TRUE(rig.mac->waitForLog("OBS refused the password"));
    Message reply = rig.answer(*phone, {{"t", "run"}, {"id", 1}, {"steps", {{{"action", "stream.start_stream"}}}}});
    EXPECT_EQ(reply["code"], "not_connected");
    // The app runs but can't be used, so the failure names it; with no app running, as at the end
    // of this test, the detail is left out.
    EXPECT_EQ(reply["detail"], "obs");

    // Only OBS changes its password back. Nothing tells the controller, so the link has to come
    // from a retry, which the 10 s leave time for.
    rig.obs.setPassword("pw");
    rig.mac->advance(10, 1);
    rig.pushUntil(*phone, "streaming", [](const Message& m) { return m["connected"] == true; });
    // Both halves of quitting are needed: the process leaves the list of running apps, and the
    // socket closes.
    rig.apps->quit("obs");
    rig.obs.quit();
    EXPECT_EQ(rig.pushUntil(*phone, "streaming", [](const Message& m) { return !m.contains("app"); }),
              Message::parse(R"({"t":"streaming","connected":false})"));
    reply = rig.answer(*phone, {{"t", "run"}, {"id", 2}, {"steps", {{{"action", "stream.start_stream"}}}}});
    EXPECT_EQ(reply, Message::parse(R"({"t":"err","id":2,"code":"not_connected","msg":"Open OBS or Streamlabs on this Mac first."})"));
}

TEST(StreamingSession, AnOBSThatStopsAnsweringHoldsUpNoOtherPhone) {
    SessionRig rig;
    auto first = rig.mac->pairedPhone("First");
    auto second = rig.mac->pairedPhone("Second");
    rig.connect(*first);
    // Dropping all topics leaves only answers on this phone's socket, so the errors below come
    // without pushes between them.
    first->send({{"t", "sub"}, {"topics", Message::array()}});
    rig.obs.clearRequests();
    rig.obs.stopAnswering();
    // All twenty are sent without waiting for an answer, so nineteen queue up behind the first.
    for (std::int64_t id = 1; id <= 20; ++id) first->send(SessionRig::runOf(id, "stream.switch_scene", {{"scene", "Break"}}));
    // Waits up to 2 s of real time (400 times 5 ms) for OBS to have received at least n requests.
    auto asked = [&](std::size_t n) {
        for (int i = 0; i < 400 && rig.obs.requests().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rig.obs.requests().size() >= n;
    };
    ASSERT_TRUE(asked(1));
    // The first run waits for OBS, and the clock has not moved: the other phone's run goes by.
    EXPECT_EQ(rig.answer(*second, {{"t", "run"}, {"id", 100}, {"steps", {{{"wait", 0}}}}}),
              Message::parse(R"({"t":"ok","id":100})"));
    // Each of the queued runs fails once its own request has waited out the time-out.
    for (std::int64_t id = 1; id <= 20; ++id) {
        // The clock may move only after this run's request is out. Moved earlier, the step would
        // be over before the request's time-out began, and the run would never fail.
        ASSERT_TRUE(asked(static_cast<std::size_t>(id))) << id;
        // One full time-out ends the request now waiting, and that one alone, since the next run's
        // request has not been sent yet.
        rig.mac->advance(Streaming::requestTimeout, Streaming::requestTimeout);
        Message reply = first->expect("err");
        // The failures come back in the order the runs were sent.
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["msg"], "OBS didn't answer. Is it still open?");
        first->ping(id);
        second->ping(id);
    }
    // One request for each run: a request that timed out isn't sent again.
    EXPECT_EQ(rig.obs.requests().size(), 20u);
}

TEST(StreamingSession, AFloodOfSceneEventsReachesThePhoneAsTheNewestStateAndEverySubPushesIt) {
    SessionRig rig;
    auto phone = rig.mac->pairedPhone();
    rig.connect(*phone);
    // Far more events than there are push intervals, each with its own scene name, so the phone's
    // last state shows which event won.
    for (int i = 0; i < 2000; ++i) rig.obs.event("CurrentProgramSceneChanged", {{"sceneName", "Scene " + std::to_string(i)}}, 4);
    int pushes = 0, intervals = 0;
    Message last = Message::object();
    // Ends with the last scene of the flood; the limit of 400 rounds only keeps a failing test
    // from running for ever.
    for (int i = 0; i < 400 && last.value("scene", "") != "Scene 1999"; ++i) {
        auto msg = phone->receive(std::chrono::milliseconds(25));
        // Time passes only when no message is waiting, so the number of intervals counts every
        // chance the server had to push.
        if (!msg) {
            rig.mac->advance(0.1, 0.1);
            ++intervals;
        } else if ((*msg)["t"] == "streaming") {
            ++pushes;
            last = *msg;
        }
    }
    EXPECT_EQ(last["scene"], "Scene 1999");
    // At most one push for each interval that passed.
    EXPECT_LE(pushes, intervals);
    // 2000 events must fold into a few pushes. A push for each event would go far past 50.
    EXPECT_LT(pushes, 50);

    // A "sub" that keeps the topic sends the state again at once, unchanged as it is.
    phone->send({{"t", "sub"}, {"topics", {"streaming", "volume"}}});
    // The clock isn't moved here, so this answer to the "sub" doesn't wait for a push interval.
    EXPECT_EQ(phone->waitFor("streaming"), last);
}

// One row per streaming action of the shipped catalogue: what a phone's run of it sends OBS.
TEST(StreamingSession, EveryStreamingActionReachesOBS) {
    SessionRig rig;
    auto phone = rig.mac->pairedPhone();
    rig.connect(*phone);
    // With no topics left, the answers to the runs are all that comes back.
    phone->send({{"t", "sub"}, {"topics", Message::array()}});
    using Types = std::vector<std::string>;
    // A scene is looked up in OBS's list first, whether it is given by name in any case or by
    // number, and then set by the name found.
    const Types scene = {"GetSceneList", "SetCurrentProgramScene"};
    // The requests are compared in order, lookups included. So "stream.pause_record" shows one
    // more status read in front than "stream.pause_recording", and a scene number past the end
    // stops after the list without setting anything.
    struct Row {
        const char* id;
        Message params;
        Types requests;
        const char* failure;  // the message, or nothing for success
    } rows[] = {
        {"stream.toggle_stream", Message::object(), {"ToggleStream"}, nullptr},
        {"stream.start_stream", Message::object(), {"StartStream"}, nullptr},
        {"stream.stop_stream", Message::object(), {"StopStream"}, nullptr},
        {"stream.toggle_record", Message::object(), {"ToggleRecord"}, nullptr},
        {"stream.start_record", Message::object(), {"StartRecord"}, nullptr},
        {"stream.pause_record", Message::object(), {"GetRecordStatus", "GetRecordStatus", "PauseRecord", "GetRecordStatus"}, nullptr},
        {"stream.resume_recording", Message::object(), {"ResumeRecord"}, nullptr},
        {"stream.pause_recording", Message::object(), {"GetRecordStatus", "PauseRecord", "GetRecordStatus"}, nullptr},
        {"stream.chapter_marker", Message::object(), {"CreateRecordChapter"}, nullptr},
        {"stream.split_recording", Message::object(), {"SplitRecordFile"}, nullptr},
        {"stream.stop_record", Message::object(), {"StopRecord"}, nullptr},
        {"stream.start_replay", Message::object(), {"StartReplayBuffer"}, nullptr},
        {"stream.save_replay", Message::object(), {"SaveReplayBuffer"}, nullptr},
        {"stream.stop_replay", Message::object(), {"StopReplayBuffer"}, nullptr},
        {"stream.virtual_camera", Message::object(), {"ToggleVirtualCam"}, nullptr},
        {"stream.start_virtual_camera", Message::object(), {"StartVirtualCam"}, nullptr},
        {"stream.stop_virtual_camera", Message::object(), {"StopVirtualCam"}, nullptr},
        {"stream.transition", Message::object(), {"TriggerStudioModeTransition"}, nullptr},
        {"stream.screenshot", Message::object(), {"GetCurrentProgramScene", "GetRecordDirectory", "SaveSourceScreenshot"}, nullptr},
        {"stream.mute_mic", Message::object(), {"GetSpecialInputs", "ToggleInputMute"}, nullptr},
        {"stream.mic_mute", Message::object(), {"GetSpecialInputs", "SetInputMute"}, nullptr},
        {"stream.mic_unmute", Message::object(), {"GetSpecialInputs", "SetInputMute"}, nullptr},
        {"stream.mute_desktop", Message::object(), {"GetSpecialInputs", "SetInputMute"}, nullptr},
        {"stream.desktop_mute", Message::object(), {"GetSpecialInputs", "SetInputMute"}, nullptr},
        {"stream.desktop_unmute", Message::object(), {"GetSpecialInputs", "SetInputMute"}, nullptr},
        {"stream.switch_scene", {{"scene", "break"}}, scene, nullptr},
        {"stream.scene_1", Message::object(), scene, nullptr},
        {"stream.scene_2", Message::object(), scene, nullptr},
        {"stream.scene_3", Message::object(), {"GetSceneList"}, "OBS has only 2 scenes."},
        {"stream.scene_9", Message::object(), {"GetSceneList"}, "OBS has only 2 scenes."},
        {"stream.set_source_volume", {{"source", "mic/aux"}, {"level", 50}}, {"SetInputVolume"}, nullptr},
        {"stream.mute_source", {{"source", "Mic/Aux"}}, {"SetInputMute"}, nullptr},
        {"stream.unmute_source", {{"source", "Mic/Aux"}}, {"SetInputMute"}, nullptr},
    };
    std::int64_t id = 0;
    // The rows share one OBS whose state carries over, so their order matters: recording is
    // started before the rows that pause, resume and split it, and stopped after them.
    for (const auto& row : rows) {
        // Only what this row causes may be in the list compared below.
        rig.obs.clearRequests();
        Message reply = rig.answer(*phone, SessionRig::runOf(++id, row.id, row.params));
        if (row.failure)
            EXPECT_EQ(reply.value("msg", ""), row.failure) << row.id;
        else
            EXPECT_EQ(reply["t"], "ok") << row.id << ": " << reply.dump();
        // The answer comes after the action is done, so the requests can be collected without
        // waiting.
        Types sent;
        for (const auto& r : rig.obs.requests()) sent.push_back(r.type);
        EXPECT_EQ(sent, row.requests) << row.id;
    }
    auto model = rig.obs.model();
    // "stream.scene_2" is the last scene row that succeeds; the rows for scenes 3 and 9 fail and
    // must leave the scene alone.
    EXPECT_EQ(model.current, "Break");  // the second scene, by its number last
    // Each row that mutes a source has one further down that unmutes it, so the flag ends cleared.
    EXPECT_FALSE(model.inputs[0].muted);
}

// The same for Streamlabs, whose table leaves out what it can't do from another app.
TEST(StreamingSession, EveryStreamingActionReachesStreamlabsOrSaysItCannot) {
    // The token must equal the one the rig stores for Streamlabs, or the sign-in would fail.
    FakeStreamlabs streamlabs("token");
    SessionRig rig(&streamlabs);
    auto phone = rig.mac->pairedPhone();
    // Only Streamlabs is launched, so the runs go there although the fake OBS is listening too.
    rig.connect(*phone, "streamlabs");
    phone->send({{"t", "sub"}, {"topics", Message::array()}});
    using Calls = std::vector<std::string>;
    // Streamlabs is asked for its state before a start or stop, because the change itself is a
    // toggle. "stream.toggle_stream" has already started the stream, so "stream.start_stream" only
    // reads the state; "stream.stop_stream" reads it and then toggles.
    const Calls model = {"StreamingService.getModel"};
    const Calls scene = {"ScenesService.getModel", "ScenesService.makeSceneActive"};
    const char* cannot = "Streamlabs can't do this from another app.";
    // Rows with no calls must fail before anything is sent. The order matters here as well: saving
    // a replay comes before the row that starts the buffer, which is why it is refused.
    struct Row {
        const char* id;
        Message params;
        Calls calls;
        const char* failure;
    } rows[] = {
        {"stream.toggle_stream", Message::object(), {"StreamingService.toggleStreaming"}, nullptr},
        {"stream.start_stream", Message::object(), model, nullptr},
        {"stream.stop_stream", Message::object(), {"StreamingService.getModel", "StreamingService.toggleStreaming"}, nullptr},
        {"stream.toggle_record", Message::object(), {"StreamingService.toggleRecording"}, nullptr},
        {"stream.start_record", Message::object(), model, nullptr},
        {"stream.stop_record", Message::object(), {"StreamingService.getModel", "StreamingService.toggleRecording"}, nullptr},
        {"stream.save_replay", Message::object(), model, "Start the replay buffer first."},
        {"stream.start_replay", Message::object(), {"StreamingService.getModel", "StreamingService.startReplayBuffer"}, nullptr},
        {"stream.stop_replay", Message::object(), {"StreamingService.getModel", "StreamingService.stopReplayBuffer"}, nullptr},
        {"stream.transition", Message::object(), {"TransitionsService.executeStudioModeTransition"},
         "Streamlabs said no: Method not found: TransitionsService.executeStudioModeTransition"},
        {"stream.mute_mic", Message::object(), {"AudioSource[\"mic_1\"].setMuted"}, nullptr},
        {"stream.mic_mute", Message::object(), {"AudioSource[\"mic_1\"].setMuted"}, nullptr},
        {"stream.mic_unmute", Message::object(), {"AudioSource[\"mic_1\"].setMuted"}, nullptr},
        {"stream.mute_desktop", Message::object(), {"AudioSource[\"desk_1\"].setMuted"}, nullptr},
        {"stream.desktop_mute", Message::object(), {"AudioSource[\"desk_1\"].setMuted"}, nullptr},
        {"stream.desktop_unmute", Message::object(), {"AudioSource[\"desk_1\"].setMuted"}, nullptr},
        {"stream.switch_scene", {{"scene", "intermission"}}, scene, nullptr},
        {"stream.scene_1", Message::object(), scene, nullptr},
        {"stream.scene_3", Message::object(), {"ScenesService.getModel"}, "Streamlabs has only 2 scenes."},
        {"stream.set_source_volume", {{"source", "mic"}, {"level", 25}}, {"AudioSource[\"mic_1\"].setDeflection"}, nullptr},
        {"stream.mute_source", {{"source", "Desktop"}}, {"AudioSource[\"desk_1\"].setMuted"}, nullptr},
        {"stream.unmute_source", {{"source", "Desktop"}}, {"AudioSource[\"desk_1\"].setMuted"}, nullptr},
        {"stream.pause_record", Message::object(), {}, cannot},
        {"stream.pause_recording", Message::object(), {}, cannot},
        {"stream.resume_recording", Message::object(), {}, cannot},
        {"stream.virtual_camera", Message::object(), {}, cannot},
        {"stream.start_virtual_camera", Message::object(), {}, cannot},
        {"stream.stop_virtual_camera", Message::object(), {}, cannot},
        {"stream.screenshot", Message::object(), {}, cannot},
        {"stream.chapter_marker", Message::object(), {}, cannot},
        {"stream.split_recording", Message::object(), {}, cannot},
    };
    std::int64_t id = 0;
    for (const auto& row : rows) {
        streamlabs.clearCalls();
        Message reply = rig.answer(*phone, SessionRig::runOf(++id, row.id, row.params));
        if (row.failure)
            EXPECT_EQ(reply.value("msg", ""), row.failure) << row.id;
        else
            EXPECT_EQ(reply["t"], "ok") << row.id << ": " << reply.dump();
        // Writes each call as "resource.method", the form used in the table; it is a lambda
        // because a scene row has to ask several times.
        auto calls = [&] {
            Calls sent;
            for (const auto& c : streamlabs.calls()) sent.push_back(c.resource + "." + c.method);
            return sent;
        };
        Calls sent = calls();
        // A scene switched has the whole state read again: that reading is no part of the action.
        if (std::find(sent.begin(), sent.end(), "ScenesService.makeSceneActive") != sent.end()) {
            // Waits up to 2 s for the new reading to show up. Without the wait it could begin
            // after the next row has cleared the calls, and be taken for part of that row.
            for (int i = 0; i < 400; ++i) {
                sent = calls();
                if (std::find(sent.begin(), sent.end(), "AudioService.getSourcesForCurrentScene") != sent.end()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Cuts the list right behind the scene switch, so the row is compared with the
            // action's own two calls.
            sent.erase(std::find(sent.begin(), sent.end(), "ScenesService.makeSceneActive") + 1, sent.end());
        }
        EXPECT_EQ(sent, row.calls) << row.id;
    }
}

}  // namespace
}  // namespace corvane
