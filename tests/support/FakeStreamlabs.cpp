/*
 * Acts as a JSON-RPC server whose sessions must sign in with a token before anything else is
 * answered. Each well-formed call is recorded, then either handled in received (sign-in,
 * subscriptions, the streaming toggle) or passed to answer, which changes the model and hands back
 * a result, an error text and a list of events. The reply goes to the caller first, and the events
 * then go to every signed-in session. Tests read and change the same state through onServer.
 */
#include "tests/support/FakeStreamlabs.h"

#include <algorithm>
#include <cmath>

namespace corvane::test {

namespace {

// The resource id is what ties an event to an earlier subscription reply, so it must match the id
// given there. The emitter tells an ordinary event from a settled promise.
Message fakeSlEvent(const std::string& resource, const Message& data, const char* emitter = "STREAM") {
    return {{"jsonrpc", "2.0"}, {"result", {{"_type", "EVENT"}, {"resourceId", resource}, {"emitter", emitter}, {"data", data}}}};
}

}  // namespace

FakeStreamlabs::FakeStreamlabs(std::string token, FakeStreamlabsModel model)
    : FakeAppServer("/api/websocket"), token_(std::move(token)), model_(std::move(model)) {}

// Stopped here, while the members that opened and received use still exist.
FakeStreamlabs::~FakeStreamlabs() { stop(); }

// Addresses of ended sessions can linger in the list. They are only compared, never followed,
// because sending walks openSessions().
void FakeStreamlabs::opened(Session& session) {
    // A new session at the address of one that ended has not signed in.
    signedIn_.erase(std::remove(signedIn_.begin(), signedIn_.end(), &session), signedIn_.end());
}

void FakeStreamlabs::received(Session& session, const std::string& text) {
    Message request = Message::parse(text, nullptr, false);
    if (!request.is_object() || request.value("jsonrpc", "") != "2.0") return;
    // Kept as a JSON value so that a number or a string comes back in the reply exactly as sent,
    // or null if there was none.
    const Message id = request.value("id", Message(nullptr));
    const std::string method = request.value("method", "");
    const Message params = request.value("params", Message::object());
    const std::string resource = params.is_object() ? params.value("resource", "") : "";
    const Message args = params.is_object() ? params.value("args", Message::array()) : Message::array();
    // Recorded before the sign-in check, so calls() also holds the sign-in itself and calls that
    // are then refused.
    calls_.push_back({resource, method, args});
    auto reply = [&](Message body) {
        body["jsonrpc"] = "2.0";
        body["id"] = id;
        send(session, body.dump());
    };
    const bool signedIn = std::find(signedIn_.begin(), signedIn_.end(), &session) != signedIn_.end();
    if (method == "auth" && resource == "TcpServerService") {
        // The size is tested first, so the element is read only when there is exactly one
        // argument.
        if (args.size() != 1 || args[0] != token_)
            return reply({{"error", {{"code", -32600}, {"message", "Authentication Failed: Invalid token"}}}});
        // Signing in twice adds the address twice. Lookups stop at the first match, so events are
        // not doubled, and opened removes all copies.
        signedIn_.push_back(&session);
        return reply({{"result", true}});
    }
    if (!signedIn) return reply({{"error", {{"code", -32600}, {"message", "Authentication required"}}}});
    for (const auto& m : {"sceneSwitched", "sceneAdded", "sceneRemoved", "streamingStatusChange", "recordingStatusChange",
                          "replayBufferStatusChange", "audioSourceUpdated", "sourceUpdated", "sourceAdded", "sourceRemoved"}) {
        // Subscribing to sceneSwitched on ScenesService yields the id
        // "ScenesService.sceneSwitched". No subscription is stored: signed-in sessions get the
        // events whether they asked or not.
        if (method == m)
            return reply({{"result", {{"_type", "SUBSCRIPTION"}, {"resourceId", resource + "." + method}, {"emitter", "STREAM"}}}});
    }
    std::string error;
    std::vector<std::pair<std::string, Message>> events;
    if (resource == "StreamingService" && method == "toggleStreaming") {
        // Streamlabs answers this one with a promise, settled once the output has changed.
        const std::string promise = "promise_" + std::to_string(++promises_);
        // The promise id must reach the caller before the settling event that names it, or the
        // caller could not match the two. The status change goes to all signed-in sessions in
        // between, and the settling event to the caller alone.
        reply({{"result", {{"_type", "SUBSCRIPTION"}, {"resourceId", promise}, {"emitter", "PROMISE"}}}});
        // Any status other than "offline" turns to "offline", not just "live".
        model_.streaming = model_.streaming == "offline" ? "live" : "offline";
        for (auto* s : openSessions())
            if (std::find(signedIn_.begin(), signedIn_.end(), s) != signedIn_.end())
                send(*s, fakeSlEvent("StreamingService.streamingStatusChange", model_.streaming).dump());
        send(session, fakeSlEvent(promise, true, "PROMISE").dump());
        return;
    }
    Message result = answer(resource, method, args, error, events);
    if (!error.empty()) return reply({{"error", {{"code", -32600}, {"message", error}}}});
    // A client sees the result of its call before the events that call caused. A failed call
    // returns above, so its events would not be sent.
    reply({{"result", result}});
    for (const auto& [eventResource, data] : events) {
        for (auto* s : openSessions())
            if (std::find(signedIn_.begin(), signedIn_.end(), s) != signedIn_.end()) send(*s, fakeSlEvent(eventResource, data).dump());
    }
}

Message FakeStreamlabs::answer(const std::string& resource, const std::string& method, const Message& args,
                               std::string& error, std::vector<std::pair<std::string, Message>>& events) {
    if (resource == "ScenesService" && method == "getModel") {
        Message scenes = Message::object(), order = Message::array();
        // The order of the scenes travels in this separate array, because the scenes themselves
        // are an object keyed by id.
        for (const auto& [id, name] : model_.scenes) {
            scenes[id] = {{"id", id}, {"name", name}};
            order.push_back(id);
        }
        return {{"scenes", scenes}, {"displayOrder", order}, {"activeSceneId", model_.active}};
    }
    if (resource == "ScenesService" && method == "makeSceneActive") {
        std::string id = args.size() == 1 && args[0].is_string() ? args[0].get<std::string>() : "";
        auto found = std::find_if(model_.scenes.begin(), model_.scenes.end(), [&](const auto& s) { return s.first == id; });
        // The comma sets the error and returns a null value, which received ignores once the error
        // text is not empty.
        if (found == model_.scenes.end()) return error = "Scene not found", Message();
        model_.active = id;
        events.emplace_back("ScenesService.sceneSwitched", Message{{"id", id}, {"name", found->second}});
        return true;
    }
    // The times are fixed and do not follow the toggles. One is written with milliseconds and the
    // other without, so a reader has to accept both forms.
    if (resource == "StreamingService" && method == "getModel")
        return {{"streamingStatus", model_.streaming},
                {"streamingStatusTime", "2020-01-01T00:00:00.000Z"},
                {"recordingStatus", model_.recording},
                {"recordingStatusTime", "2020-01-01T00:00:00Z"},
                {"replayBufferStatus", model_.replay}};
    if (resource == "StreamingService" && method == "toggleRecording") {
        model_.recording = model_.recording == "offline" ? "recording" : "offline";
        events.emplace_back("StreamingService.recordingStatusChange", model_.recording);
        return nullptr;
    }
    if (resource == "StreamingService" && (method == "startReplayBuffer" || method == "stopReplayBuffer" || method == "saveReplay")) {
        // Saving succeeds without touching the model or sending an event. Starting and stopping do
        // not check the present state, so a repeated start sends "running" again.
        if (method != "saveReplay") {
            model_.replay = method == "startReplayBuffer" ? "running" : "offline";
            events.emplace_back("StreamingService.replayBufferStatusChange", model_.replay);
        }
        return nullptr;
    }
    if (resource == "SourcesService" && method == "getSources") {
        Message list = Message::array();
        for (const auto& s : model_.sources) {
            Message entry = {{"sourceId", s.id}, {"id", s.id}, {"name", s.name}, {"type", s.type}};
            // The key is left out altogether, rather than sent as null, for a source without a
            // channel.
            if (s.channel) entry["channel"] = *s.channel;
            list.push_back(entry);
        }
        return list;
    }
    // Lists every source in the model, since the model ties none to a scene. The fader's decibels
    // come from the deflection: 1 gives 0, 0.5 gives about -6.02, and zero or less gives -100 to
    // avoid the logarithm of zero.
    if (resource == "AudioService" && method == "getSourcesForCurrentScene") {
        Message list = Message::array();
        for (const auto& s : model_.sources)
            list.push_back({{"sourceId", s.id}, {"name", s.name}, {"muted", s.muted}, {"mixerHidden", s.hidden},
                            {"fader", {{"db", s.deflection <= 0 ? -100.0 : 20 * std::log10(s.deflection)}, {"deflection", s.deflection}}}});
        return list;
    }
    // The opening part takes 13 characters and the closing quote and bracket take 2, so a length
    // above 15 leaves room for an id. AudioSource["mic"] is 18 long, and its id is the 3
    // characters from position 13.
    if (resource.rfind("AudioSource[\"", 0) == 0 && resource.size() > 15) {
        std::string id = resource.substr(13, resource.size() - 15);
        auto found = std::find_if(model_.sources.begin(), model_.sources.end(), [&](const auto& s) { return s.id == id; });
        if (found == model_.sources.end()) return error = "No such source", Message();
        if (method == "setMuted" && args.size() == 1 && args[0].is_boolean()) {
            found->muted = args[0].get<bool>();
        } else if (method == "setDeflection" && args.size() == 1 && args[0].is_number()) {
            found->deflection = args[0].get<double>();
        } else {
            return error = "Bad call", Message();
        }
        // Sent after either setter, even if the value did not change, and it carries both the mute
        // state and the deflection.
        events.emplace_back("AudioService.audioSourceUpdated",
                            Message{{"sourceId", id}, {"muted", found->muted}, {"fader", {{"deflection", found->deflection}}}});
        return nullptr;
    }
    error = "Method not found: " + resource + "." + method;
    return nullptr;
}

// Sends no events, so clients keep what they last read until they ask again or a test calls event.
void FakeStreamlabs::setModel(FakeStreamlabsModel model) {
    onServer([&] { model_ = std::move(model); });
}

FakeStreamlabsModel FakeStreamlabs::model() const {
    FakeStreamlabsModel copy;
    onServer([&] { copy = model_; });
    return copy;
}

void FakeStreamlabs::event(const std::string& resource, const Message& data) {
    onServer([&] {
        for (auto* s : openSessions())
            if (std::find(signedIn_.begin(), signedIn_.end(), s) != signedIn_.end()) send(*s, fakeSlEvent(resource, data).dump());
    });
}

std::vector<FakeStreamlabsCall> FakeStreamlabs::calls() const {
    std::vector<FakeStreamlabsCall> copy;
    onServer([&] { copy = calls_; });
    return copy;
}

// Forgets the recorded calls only; sessions stay signed in and the model keeps its state.
void FakeStreamlabs::clearCalls() {
    onServer([&] { calls_.clear(); });
}

}  // namespace corvane::test
