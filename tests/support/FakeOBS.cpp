/*
 * Plays the server side of a websocket conversation over one in-memory model. A session gets a
 * Hello when it opens, must identify before its requests are taken, and from then on each request
 * goes from received to answer, which reads or changes the model and may broadcast an event.
 * Test-facing methods and the meter thread reach the same state through onServer, so that state
 * needs no lock. Because answer broadcasts before received sends the reply, a client sees the
 * event of its own change ahead of the response.
 */
#include "tests/support/FakeOBS.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace corvane::test {

namespace {

// Each category is a single bit, tested against a session's subscription mask in broadcast. A mask
// of 12 (4 + 8) gets scene and input events but no output or meter events.
constexpr std::int64_t kScenes = 4, kInputs = 8, kOutputs = 64, kMeters = 65536;

// obs-websocket 5's own scheme, written here apart from the program's.
std::string fakeObsBase64Sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 turns 32 bytes into 44 characters, and EVP_EncodeBlock adds a terminating zero, so 45
    // of the 64 bytes are used. The returned length leaves the zero out.
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string fakeObsRandom() {
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, bytes, sizeof bytes);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A missing key and a value that is not a string both give an empty string, so callers need no
// type check of their own before comparing.
std::string fakeObsText(const Message& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Message fakeObsOutput(bool active, const char* state) {
    return {{"outputActive", active}, {"outputState", state}};
}

}  // namespace

FakeOBS::FakeOBS(std::optional<std::string> password, FakeOBSModel model)
    : FakeAppServer("/"), password_(std::move(password)), model_(std::move(model)) {
    meterThread_ = std::thread([this] {
        while (!stopping_) {
            // The flags are read again after the sleep, so a shutdown that began meanwhile skips
            // the push. The destructor's join may therefore wait for about one sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!metering_ || stopping_) continue;
            // The push runs on the server thread because it reads the model and the levels and
            // walks the sessions. Both channels of an input get the same triple, by default 0.25,
            // 0.5, 0.5.
            onServer([this] {
                Message inputs = Message::array();
                for (const auto& input : model_.inputs)
                    inputs.push_back({{"inputName", input.name}, {"inputLevelsMul", {{rms_, peak_, peak_}, {rms_, peak_, peak_}}}});
                broadcast("InputVolumeMeters", {{"inputs", inputs}}, kMeters);
            });
        }
    });
}

FakeOBS::~FakeOBS() {
    // The order matters: the meter thread calls onServer, so it is ended while the server still
    // runs. The server is then stopped here, while the members that opened and received use still
    // exist.
    stopping_ = true;
    meterThread_.join();
    stop();
}

void FakeOBS::opened(Session& session) {
    // Sessions are keyed by address, and an address can come back after a session ends. Assigning
    // a fresh Peer keeps the new session from inheriting an old identification or subscription
    // mask.
    Peer& peer = peers_[&session] = Peer{};
    Message hello = {{"obsWebSocketVersion", "5.5.0"}, {"rpcVersion", 1}};
    if (password_) {
        peer.challenge = fakeObsRandom();
        peer.salt = fakeObsRandom();
        hello["authentication"] = {{"challenge", peer.challenge}, {"salt", peer.salt}};
    }
    send(session, Message{{"op", 0}, {"d", hello}}.dump());
}

void FakeOBS::received(Session& session, const std::string& text) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so
    // it takes the same 4000 close as a message without "op".
    Message message = Message::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("op")) return close(session, 4000);
    Peer& peer = peers_[&session];
    // An "op" that is not an integer becomes -1, which matches no branch below, so the message is
    // ignored and the session stays open.
    const std::int64_t op = message["op"].is_number_integer() ? message["op"].get<std::int64_t>() : -1;
    const Message d = message.value("d", Message::object());
    if (op == 1) {
        // Recorded before the password check, so identifies() also holds attempts that were turned
        // away, while identified_ counts accepted Identify messages only.
        identifies_.push_back(d);
        if (password_) {
            // The inner hash covers password plus salt, and the outer one covers that hash's
            // Base64 text plus the challenge. A client that sends no authentication string fails
            // the comparison, since the expected text has 44 characters.
            std::string expected = fakeObsBase64Sha256(fakeObsBase64Sha256(*password_ + peer.salt) + peer.challenge);
            if (fakeObsText(d, "authentication") != expected) return close(session, 4009);
        }
        peer.identified = true;
        // Without the field an Identify subscribes to nothing, whereas a Reidentify without it
        // keeps the mask the session already has.
        peer.subscriptions = d.value("eventSubscriptions", std::int64_t{0});
        ++identified_;
        send(session, Message{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
    } else if (op == 3) {
        if (!peer.identified) return close(session, 4007);
        identifies_.push_back(d);
        peer.subscriptions = d.value("eventSubscriptions", peer.subscriptions);
        send(session, Message{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
    } else if (op == 6) {
        if (!peer.identified) return close(session, 4007);
        const std::string type = fakeObsText(d, "requestType");
        // A request without data is recorded as null so that a test can tell it from an empty
        // object. The answer call below gets an object in either case, because answer looks up
        // fields by key.
        const Message data = d.contains("requestData") ? d["requestData"] : Message(nullptr);
        requests_.push_back({type, data});
        // The request is already recorded at this point, so tests can still see it. Returning
        // before answer also means that an ignored request leaves the model unchanged and causes
        // no event.
        if (silent_ || std::find(ignored_.begin(), ignored_.end(), type) != ignored_.end()) return;
        // 100 means success and stands unless answer overwrites it. A failing branch sets the
        // code, sometimes with a comment, and its return value is then not sent.
        std::int64_t code = 100;
        std::string comment;
        Message response = answer(type, data.is_object() ? data : Message::object(), code, comment);
        Message status = {{"result", code == 100}, {"code", code}};
        if (!comment.empty()) status["comment"] = comment;
        Message reply = {{"requestType", type}, {"requestId", d.value("requestId", "")}, {"requestStatus", status}};
        // Null and an empty object both count as empty, so branches of answer may return either
        // one and the reply simply has no responseData.
        if (code == 100 && !response.empty()) reply["responseData"] = response;
        send(session, Message{{"op", 7}, {"d", reply}}.dump());
    }
}

// Turns the model's top-first order around. With scenes Main, Break the result is Break with index
// 0, then Main with index 1.
Message FakeOBS::sceneList() const {
    Message scenes = Message::array();
    const auto n = static_cast<std::int64_t>(model_.scenes.size());
    // OBS lists its scenes bottom first and numbers them from the bottom.
    for (std::int64_t i = n - 1; i >= 0; --i)
        scenes.push_back({{"sceneIndex", n - 1 - i}, {"sceneName", model_.scenes[static_cast<std::size_t>(i)]}});
    return scenes;
}

Message FakeOBS::answer(const std::string& type, const Message& data, std::int64_t& code, std::string& comment) {
    // Finds the input named in the request. On failure it has already set code 600 and the
    // comment, so callers only need to return something empty. The pointer leads into the model,
    // so writes through it change the stored input.
    auto input = [&]() -> FakeOBSInput* {
        for (auto& i : model_.inputs)
            if (i.name == fakeObsText(data, "inputName")) return &i;
        code = 600;
        comment = "No source was found by the name of `" + fakeObsText(data, "inputName") + "`.";
        return nullptr;
    };
    auto volume = [](const FakeOBSInput& i) {
        // Decibels become an amplitude factor: 0 dB gives 1, -6 dB gives about 0.501. Values at or
        // below -100 are reported as exactly -100 with factor 0.
        double mul = i.volumeDb <= -100 ? 0.0 : std::pow(10.0, i.volumeDb / 20.0);
        return Message{{"inputName", i.name}, {"inputVolumeMul", mul}, {"inputVolumeDb", i.volumeDb <= -100 ? -100.0 : i.volumeDb}};
    };
    auto stream = [&](bool on) {
        // The comma sets the code and then returns an empty object. Starting what already runs
        // gives 500, stopping what does not run gives 501, and neither sends an event.
        if (model_.streaming == on) return code = on ? 500 : 501, Message::object();
        model_.streaming = on;
        broadcast("StreamStateChanged",
                  fakeObsOutput(on, on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"), kOutputs);
        return Message::object();
    };
    auto record = [&](bool on) {
        if (model_.recording == on) return code = on ? 500 : 501, Message::object();
        model_.recording = on;
        // Cleared on start and on stop alike, so a recording stopped while paused does not begin
        // its next run paused.
        model_.recordPaused = false;
        broadcast("RecordStateChanged",
                  fakeObsOutput(on, on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"), kOutputs);
        return Message::object();
    };
    if (type == "GetVersion") return {{"obsVersion", model_.obsVersion}, {"obsWebSocketVersion", "5.5.0"}, {"rpcVersion", 1}};
    if (type == "GetSceneList") return {{"currentProgramSceneName", model_.current}, {"scenes", sceneList()}};
    if (type == "GetCurrentProgramScene") return {{"currentProgramSceneName", model_.current}, {"sceneName", model_.current}};
    if (type == "SetCurrentProgramScene") {
        const std::string scene = fakeObsText(data, "sceneName");
        if (std::find(model_.scenes.begin(), model_.scenes.end(), scene) == model_.scenes.end()) {
            code = 600;
            comment = "No source was found by the name of `" + scene + "`.";
            return {};
        }
        // There is no test for the scene already being current, so choosing it again still
        // succeeds and still sends the event.
        model_.current = scene;
        broadcast("CurrentProgramSceneChanged", {{"sceneName", scene}}, kScenes);
        return {};
    }
    if (type == "GetStreamStatus") return {{"outputActive", model_.streaming}, {"outputDuration", model_.streaming ? 61500 : 0}};
    if (type == "StartStream") return stream(true);
    if (type == "StopStream") return stream(false);
    // The toggle's own result is dropped, and the model is read after the change, so the reply
    // carries the new state. The target always differs from the current state, so the 500 and 501
    // cases cannot occur here.
    if (type == "ToggleStream") return stream(!model_.streaming), Message{{"outputActive", model_.streaming}};
    if (type == "GetRecordStatus")
        return {{"outputActive", model_.recording}, {"outputPaused", model_.recordPaused},
                {"outputDuration", model_.recording ? 75300 : 0}};
    if (type == "StartRecord") return record(true);
    if (type == "StopRecord") return record(false);
    if (type == "ToggleRecord") return record(!model_.recording), Message{{"outputActive", model_.recording}};
    if (type == "PauseRecord" || type == "ResumeRecord") {
        bool pause = type == "PauseRecord";
        // The checks run in order: no recording gives 501, pausing twice gives 502, and resuming
        // an unpaused recording gives 503.
        if (!model_.recording) return code = 501, Message::object();
        if (model_.recordPaused == pause) return code = pause ? 502 : 503, Message::object();
        // An output that cannot pause still reports success, but nothing changes and no event goes
        // out. A client has to look at the status or wait for the event to notice.
        if (pause && !model_.canPause) return {};
        model_.recordPaused = pause;
        broadcast("RecordStateChanged",
                  fakeObsOutput(true, pause ? "OBS_WEBSOCKET_OUTPUT_PAUSED" : "OBS_WEBSOCKET_OUTPUT_RESUMED"), kOutputs);
        return {};
    }
    if (type == "GetReplayBufferStatus" || type == "SaveReplayBuffer" || type == "StartReplayBuffer" ||
        type == "StopReplayBuffer") {
        // An empty optional means there is no replay buffer at all, which all four requests report
        // as 604. Past this line the optional holds a value and may be dereferenced.
        if (!model_.replay) return code = 604, Message::object();
        if (type == "GetReplayBufferStatus") return {{"outputActive", *model_.replay}};
        if (type == "SaveReplayBuffer") return *model_.replay ? Message::object() : (code = 501, Message::object());
        bool on = type == "StartReplayBuffer";
        if (*model_.replay == on) return code = on ? 500 : 501, Message::object();
        model_.replay = on;
        broadcast("ReplayBufferStateChanged", fakeObsOutput(on, on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"),
                  kOutputs);
        return {};
    }
    if (type == "GetVirtualCamStatus") return {{"outputActive", model_.virtualCam}};
    if (type == "StartVirtualCam" || type == "StopVirtualCam" || type == "ToggleVirtualCam") {
        bool on = type == "ToggleVirtualCam" ? !model_.virtualCam : type == "StartVirtualCam";
        if (model_.virtualCam == on) return code = on ? 500 : 501, Message::object();
        model_.virtualCam = on;
        broadcast("VirtualcamStateChanged", fakeObsOutput(on, on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"),
                  kOutputs);
        return type == "ToggleVirtualCam" ? Message{{"outputActive", on}} : Message::object();
    }
    if (type == "GetSpecialInputs") {
        Message out = Message::object();
        // All six slots appear in the reply, with null for those the model does not fill. Other
        // keys in the model's map are not reported.
        for (const char* key : {"desktop1", "desktop2", "mic1", "mic2", "mic3", "mic4"}) {
            auto it = model_.special.find(key);
            out[key] = it == model_.special.end() ? Message(nullptr) : Message(it->second);
        }
        return out;
    }
    if (type == "GetInputList") {
        Message inputs = Message::array();
        for (const auto& i : model_.inputs)
            inputs.push_back({{"inputName", i.name}, {"inputKind", i.kind}, {"unversionedInputKind", i.kind}});
        return {{"inputs", inputs}};
    }
    if (type == "GetInputVolume") {
        auto* i = input();
        return i ? volume(*i) : Message::object();
    }
    if (type == "GetInputMute") {
        auto* i = input();
        return i ? Message{{"inputMuted", i->muted}} : Message::object();
    }
    // The lookup serves only to tell a known input from an unknown one: a known input gets an
    // empty settings object, an unknown one gets code 600.
    if (type == "GetInputSettings") return input() ? Message{{"inputSettings", Message::object()}} : Message::object();
    if (type == "SetInputMute" || type == "ToggleInputMute") {
        auto* i = input();
        if (!i) return {};
        // Setting without a value keeps the present state, yet the event below is sent all the
        // same.
        i->muted = type == "ToggleInputMute" ? !i->muted : data.value("inputMuted", i->muted);
        broadcast("InputMuteStateChanged", {{"inputName", i->name}, {"inputMuted", i->muted}}, kInputs);
        return type == "ToggleInputMute" ? Message{{"inputMuted", i->muted}} : Message::object();
    }
    if (type == "SetInputVolume") {
        auto* i = input();
        if (!i) return {};
        // Decibels win when both forms are given. A multiplier of 0.5 is stored as about -6.02 dB,
        // and zero or less becomes -100, since it has no logarithm. With neither number the volume
        // stays, but the event is still sent.
        if (data.contains("inputVolumeDb") && data["inputVolumeDb"].is_number())
            i->volumeDb = data["inputVolumeDb"].get<double>();
        else if (data.contains("inputVolumeMul") && data["inputVolumeMul"].is_number())
            i->volumeDb = data["inputVolumeMul"].get<double>() <= 0 ? -100 : 20 * std::log10(data["inputVolumeMul"].get<double>());
        broadcast("InputVolumeChanged", volume(*i), kInputs);
        return {};
    }
    // The model has no studio mode, so this request is refused every time.
    if (type == "TriggerStudioModeTransition") return code = 506, Message::object();
    if (type == "GetRecordDirectory") return {{"recordDirectory", "/home/user/Videos"}};
    if (type == "SaveSourceScreenshot") return {};
    if (type == "CreateRecordChapter" || type == "SplitRecordFile") {
        if (!model_.recording) return code = 501, Message::object();
        // Reached only while recording, so an idle output reports 501 even when it could not split
        // either.
        if (!model_.canSplit) return code = 702, comment = "The output does not support this.", Message::object();
        return {};
    }
    code = 204;
    comment = "Your request type is not valid.";
    return {};
}

void FakeOBS::broadcast(const std::string& type, const Message& data, std::int64_t category) {
    for (auto* session : openSessions()) {
        auto peer = peers_.find(session);
        if (peer == peers_.end() || !peer->second.identified || !(peer->second.subscriptions & category)) continue;
        // Counts per receiving session, so one push to two subscribed sessions adds two.
        if (category == kMeters) ++meterEvents_;
        send(*session, Message{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", category}, {"eventData", data}}}}.dump());
    }
}

// Hello was built when a session opened, while Identify checks the password held at that moment.
// Set it before the client connects; sessions already identified stay so.
void FakeOBS::setPassword(std::optional<std::string> password) {
    onServer([&] { password_ = std::move(password); });
}

void FakeOBS::switchScene(const std::string& scene) {
    onServer([&] {
        model_.current = scene;
        broadcast("CurrentProgramSceneChanged", {{"sceneName", scene}}, kScenes);
    });
}

// Replaces the model without any event, so connected clients learn of the change only by asking.
void FakeOBS::setModel(FakeOBSModel model) {
    onServer([&] { model_ = std::move(model); });
}

FakeOBSModel FakeOBS::model() const {
    FakeOBSModel copy;
    onServer([&] { copy = model_; });
    return copy;
}

void FakeOBS::event(const std::string& type, const Message& data, std::int64_t category) {
    onServer([&] { broadcast(type, data, category); });
}

void FakeOBS::setMetering(bool on, double peak, double rms) {
    // The levels are stored before metering is switched on, so the first push already carries
    // them. After switching off, a push that has passed its check may still go out.
    onServer([&] {
        peak_ = peak;
        rms_ = rms;
    });
    metering_ = on;
}

void FakeOBS::ignoreRequests(const std::string& type) {
    onServer([&] { ignored_.push_back(type); });
}

void FakeOBS::stopAnswering() {
    onServer([&] { silent_ = true; });
}

void FakeOBS::answerAgain() {
    onServer([&] {
        silent_ = false;
        ignored_.clear();
    });
}

std::vector<FakeOBSRequest> FakeOBS::requests() const {
    std::vector<FakeOBSRequest> copy;
    onServer([&] { copy = requests_; });
    return copy;
}

void FakeOBS::clearRequests() {
    onServer([&] { requests_.clear(); });
}

std::vector<Message> FakeOBS::identifies() const {
    std::vector<Message> copy;
    onServer([&] { copy = identifies_; });
    return copy;
}

std::size_t FakeOBS::identified() const {
    std::size_t n = 0;
    onServer([&] { n = identified_; });
    return n;
}

std::size_t FakeOBS::meterEventsSent() const { return meterEvents_; }

}  // namespace corvane::test
