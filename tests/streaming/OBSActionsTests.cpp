/*
 * Runs streaming actions by id against a fake OBS and checks, for an action, the failure it
 * returns and the requests that reached OBS, in order. The rig connects first and then empties the
 * request log, so the expectations cover only what the actions send. The fake's model keeps its
 * state between the actions of one test, so earlier actions prepare later ones, and the end state
 * is read back through model().
 */
#include <gtest/gtest.h>

#include "tests/streaming/StreamingRig.h"

namespace corvane {
namespace {

using test::FakeOBS;
using test::FakeOBSModel;
using test::StreamingRig;

// The base class is built before obs, so whatever needs the fake's port waits for the constructor
// body. The settings and the running app are in place before start(), and the log is cleared last
// to drop what was sent while connecting.
struct OBSActionsRig : StreamingRig {
    FakeOBS obs;
    explicit OBSActionsRig(FakeOBSModel model = {}) : obs(std::nullopt, std::move(model)) {
        obsSettings(obs.port(), std::nullopt, true, false);
        apps->set("obs", StreamingAppRun{});
        start();
        EXPECT_TRUE(connected());
        obs.clearRequests();
    }
    // Request data is dropped here, so what a request carried shows only through its effect on the
    // model.
    std::vector<std::string> sent() {
        std::vector<std::string> types;
        for (const auto& r : obs.requests()) types.push_back(r.type);
        return types;
    }
};

// The cases share one rig and their order matters: pausing and the chapter marker are refused
// while nothing records, then stream.toggle_record starts the recording that the two
// stream.pause_record cases pause and resume.
TEST(OBSActions, RequestsAndTheRefusalsThatCountAsDone) {
    FakeOBSModel model;
    model.streaming = true;
    model.scenes = {"Intro", "Game", "Outro"};
    model.current = "Intro";
    model.canSplit = false;
    OBSActionsRig rig(model);
    struct Case {
        const char* id;
        Message params;
        // An empty string stands for a failure with the code bad_request, whose message isn't
        // compared. Those cases expect no requests: bad parameters are refused before OBS is
        // asked.
        std::optional<std::string> failure;  // the message, or nothing for success
        std::vector<std::string> requests;
    } cases[] = {
        {"stream.start_stream", Message::object(), std::nullopt, {"StartStream"}},  // 500: already live
        {"stream.stop_record", Message::object(), std::nullopt, {"StopRecord"}},    // 501: not recording
        {"stream.pause_recording", Message::object(), "OBS isn't recording.", {"GetRecordStatus"}},
        {"stream.transition", Message::object(), std::nullopt, {"TriggerStudioModeTransition"}},
        {"stream.switch_scene", {{"scene", "game"}}, std::nullopt, {"GetSceneList", "SetCurrentProgramScene"}},
        {"stream.switch_scene", {{"scene", ""}}, "", {}},
        {"stream.switch_scene", {{"scene", "Nope"}}, "OBS has no scene called “Nope”.", {"GetSceneList"}},
        {"stream.scene_3", Message::object(), std::nullopt, {"GetSceneList", "SetCurrentProgramScene"}},
        {"stream.scene_4", Message::object(), "OBS has only 3 scenes.", {"GetSceneList"}},
        {"stream.scene_x", Message::object(), "Not built yet in this test version", {}},
        {"stream.set_source_volume", {{"source", "mic/aux"}, {"level", 0}}, std::nullopt, {"SetInputVolume"}},
        {"stream.set_source_volume", {{"source", "Mic/Aux"}, {"level", 101}}, "", {}},
        {"stream.mute_source", {{"source", "Nothing"}}, "OBS has no sound source called “Nothing”.", {"GetInputList"}},
        {"stream.mic_mute", Message::object(), std::nullopt, {"GetSpecialInputs", "SetInputMute"}},
        {"stream.mute_desktop", Message::object(), std::nullopt, {"GetSpecialInputs", "SetInputMute"}},
        {"stream.save_replay", Message::object(), "Start the replay buffer first.", {"SaveReplayBuffer"}},
        {"stream.chapter_marker", Message::object(), "OBS isn't recording.", {"CreateRecordChapter"}},
        {"stream.toggle_record", Message::object(), std::nullopt, {"ToggleRecord"}},
        {"stream.pause_record", Message::object(), std::nullopt, {"GetRecordStatus", "GetRecordStatus", "PauseRecord", "GetRecordStatus"}},
        {"stream.pause_record", Message::object(), std::nullopt, {"GetRecordStatus", "ResumeRecord"}},
        {"stream.split_recording", Message::object(), "Turn on automatic file splitting in OBS first: Settings › Output › Recording.",
         {"SplitRecordFile"}},
        {"stream.unknown", Message::object(), "Not built yet in this test version", {}},
    };
    for (const auto& c : cases) {
        rig.obs.clearRequests();
        auto failure = rig.run(c.id, c.params);
        std::string name = std::string(c.id) + " " + c.params.dump();
        if (c.failure) {
            // ASSERT, because the checks after it dereference failure.
            ASSERT_TRUE(failure) << name;
            if (c.failure->empty())
                EXPECT_EQ(failure->code(), "bad_request") << name;
            else
                EXPECT_EQ(failure->msg(), c.failure) << name;
        } else {
            EXPECT_FALSE(failure) << name << ": " << (failure ? failure->msg().value_or(failure->code()) : "");
        }
        // Checked after failures too: stream.scene_4 must stop at GetSceneList and send no
        // SetCurrentProgramScene.
        EXPECT_EQ(rig.sent(), c.requests) << name;
    }
    auto now = rig.obs.model();
    // stream.scene_3 ran after the switch to Game and counts from 1, so it took the third of
    // Intro, Game, Outro.
    EXPECT_EQ(now.current, "Outro");
    EXPECT_EQ(now.inputs[0].volumeDb, -100);  // level 0 sent as a multiplier of 0
    EXPECT_TRUE(now.inputs[0].muted);
    EXPECT_TRUE(now.inputs[1].muted);
    auto volume = rig.obs.requests();
}

TEST(OBSActions, AnOBSThatDoesNotAnswer) {
    OBSActionsRig rig;
    // An ignored request is still logged, which the wait for a non-empty log relies on.
    rig.obs.ignoreRequests("ToggleStream");
    rig.obs.ignoreRequests("SaveReplayBuffer");
    for (auto [id, text] : {std::pair{"stream.toggle_stream", "OBS didn't answer. Is it still open?"},
                            std::pair{"stream.save_replay", "OBS said no: OBS didn't answer in time"}}) {
        auto running = rig.begin(id);
        while (rig.obs.requests().empty()) std::this_thread::yield();
        // The clock jumps only once the request has arrived. A jump made earlier could pass before
        // the request's time limit began, and get() would then keep waiting.
        rig.clock.advance(seconds(Streaming::requestTimeout));
        auto failure = running.get();
        // Without this the next round's wait would be satisfied by this round's request.
        rig.obs.clearRequests();
        ASSERT_TRUE(failure) << id;
        EXPECT_EQ(failure->msg(), text);
    }
}

// A pause that works ends, in the first test, with a GetRecordStatus after PauseRecord. Here the
// recording goes on unpaused, and the action has to report that.
TEST(OBSActions, APauseThatOBSDoesNotMakeFails) {
    FakeOBSModel model;
    model.recording = true;
    model.canPause = false;
    OBSActionsRig rig(model);
    EXPECT_EQ(rig.run("stream.pause_recording")->msg(),
              "OBS didn't pause the recording. It can't pause one that uses the stream's quality: in OBS, Settings › "
              "Output, choose another Recording Quality.");
}

// The accented letters matter: É and é differ in their UTF-8 bytes, so folding only A to Z would
// find neither name.
TEST(OBSActions, NamesMatchWhateverTheirLettersCase) {
    FakeOBSModel model;
    model.scenes = {"Pause", "Écran Principal"};
    model.current = "Pause";
    model.inputs.push_back({"Micro Élevé", "pulse_input_capture", -10});
    OBSActionsRig rig(model);
    EXPECT_FALSE(rig.run("stream.switch_scene", {{"scene", "écran principal"}}));
    EXPECT_FALSE(rig.run("stream.mute_source", {{"source", "MICRO ÉLEVÉ"}}));
    // A source already known goes straight to SetInputMute; the unknown name in the first test led
    // to a GetInputList instead.
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"GetSceneList", "SetCurrentProgramScene", "SetInputMute"}));
    auto now = rig.obs.model();
    EXPECT_EQ(now.current, "Écran Principal");
    EXPECT_TRUE(now.inputs[2].muted);
}

}  // namespace
}  // namespace corvane
