// Streamlabs Desktop's side of the controller: reading its whole state through its services,
// applying its events, and the "stream." actions as remote-control calls.
#include <algorithm>
#include <cmath>

#include "CorvaneConsoleMac/streaming/AppAction.h"
#include "CorvaneConsoleMac/streaming/Streaming.h"
#include "CorvaneCore/facilities/NameText.h"

namespace corvane {

namespace {

// Anything that isn't a string under `key`, whether absent, null or a number, becomes nullopt, so
// callers treat a field of the wrong type like a missing one. The object check lets it take a
// payload of any shape.
std::optional<std::string> slText(const Message& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// It doesn't check that `data` is an object; its caller passes only items that slList has already
// limited to objects. A number with a fraction is refused rather than rounded.
std::optional<std::int64_t> slInteger(const Message& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Turns the fader's 0 to 1 deflection into a percentage: 0.756 becomes 76, and a missing or
// non-numeric value becomes 0. Non-finite values are replaced before the clamp, and the clamp
// keeps the product within 1e8 either way, so the cast to an integer can't overflow.
std::int64_t slLevel(const Message& fader) {
    auto it = fader.find("deflection");
    double deflection = it != fader.end() && it->is_number() ? it->get<double>() : 0.0;
    if (!std::isfinite(deflection)) deflection = 0;
    return static_cast<std::int64_t>(std::round(std::clamp(deflection, -1e6, 1e6) * 100.0));
}

std::optional<double> slDb(const Message& fader) {
    auto it = fader.find("db");
    if (it == fader.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The result refers either into `data` or to the shared empty object, so `data` must outlive it.
// Callers can look fields up in it without a null check.
const Message& slObject(const Message& data, const char* key) {
    static const Message empty = Message::object();
    auto it = data.find(key);
    return it != data.end() && it->is_object() ? *it : empty;
}

// A failed call, a missing result and a result that isn't an array all give an empty list, and
// items that aren't objects are dropped, so loops over it can call find() on each item directly.
std::vector<Message> slList(const std::optional<Message>& result) {
    std::vector<Message> list;
    if (!result || !result->is_array()) return list;
    for (const auto& item : *result)
        if (item.is_object()) list.push_back(item);
    return list;
}

// Accepts an optional sign and 1 to 12 digits, a length that std::stoll can't overflow on. "3"
// gives 3 and "-2" gives -2, which the caller's range check then refuses; "", "+" and "2b" give
// nullopt.
std::optional<long long> slSceneNumber(const std::string& rest) {
    std::size_t digits = rest.size() > 0 && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    if (rest.size() == digits || rest.size() - digits > 12 || rest.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    return std::stoll(rest);
}

}  // namespace

// Builds the new state on top of `base`, so whatever isn't replaced here carries over. The calls
// are synchronous and run one after another, each with its own requestTimeout, so a slow
// Streamlabs can block the calling thread for several timeouts in a row.
StreamState Streaming::readStreamlabs(SLLink& link, StreamState base, std::optional<std::string> version, StreamTime now) {
    StreamState s = std::move(base);
    s.app = "streamlabs";
    s.connected = true;
    s.problem.reset();
    s.version = std::move(version);
    s.virtualCam.reset();
    auto scenes = link.requestSync("ScenesService", "getModel", Message::array(), requestTimeout);
    auto [list, active] = StreamState::streamlabsScenes(scenes.ok && scenes.result ? &*scenes.result : nullptr);
    // `scenes` and `sceneIDs` are cleared and filled together, so the same index in both means the
    // same scene.
    s.scenes.clear();
    s.sceneIDs.clear();
    s.scene.reset();
    for (const auto& [id, name] : list) {
        s.scenes.push_back(name);
        s.sceneIDs.push_back(id);
        // The first scene whose id is the active one gives its name; if none matches, `scene`
        // stays empty.
        if (!s.scene && active == id) s.scene = name;
    }
    auto model = link.requestSync("StreamingService", "getModel", Message::array(), requestTimeout);
    // When this call fails or returns something else, the streaming and recording fields keep the
    // values they had in `base`.
    if (model.ok && model.result && model.result->is_object()) s.streamlabs(*model.result, now);
    s.sources = readStreamlabsSources(link);
    return s;
}

// Joins two lists by source id: SourcesService knows each source's type and channel, AudioService
// knows the name, fader and mute of those in the current scene. Only sources in the audio list are
// returned; the first list just helps to classify them.
std::vector<StreamSource> Streaming::readStreamlabsSources(SLLink& link) {
    std::map<std::string, std::pair<std::string, std::optional<std::int64_t>>> table;
    auto sources = link.requestSync("SourcesService", "getSources", Message::array(), requestTimeout);
    // If this call fails the table stays empty, and the sources below are still listed, with an
    // empty type and no channel.
    for (const auto& source : slList(sources.ok ? sources.result : std::nullopt)) {
        // The id may come under either key; `sourceId` wins when both are there, as it does for
        // events, so that an event finds the entry stored here.
        auto id = slText(source, "sourceId");
        if (!id) id = slText(source, "id");
        if (!id) continue;
        table[*id] = {slText(source, "type").value_or(""), slInteger(source, "channel")};
    }
    auto audio = link.requestSync("AudioService", "getSourcesForCurrentScene", Message::array(), requestTimeout);
    std::vector<StreamSource> out;
    for (const auto& item : slList(audio.ok ? audio.result : std::nullopt)) {
        auto id = slText(item, "sourceId");
        auto name = slText(item, "name");
        if (!id || !name) continue;
        if (auto hidden = item.find("mixerHidden"); hidden != item.end() && hidden->is_boolean() && hidden->get<bool>())
            continue;
        // Bounds the list whatever Streamlabs sends. Hidden and unusable items were skipped above,
        // so they don't count towards the limit.
        if (out.size() >= 4 * StreamState::maxSources) break;
        const Message& fader = slObject(item, "fader");
        auto typed = table.find(*id);
        std::string type = typed != table.end() ? typed->second.first : "";
        std::optional<std::int64_t> channel = typed != table.end() ? typed->second.second : std::nullopt;
        auto muted = item.find("muted");
        out.push_back(StreamSource{*name, StreamState::streamlabsKind(type, channel), slDb(fader),
                                   muted != item.end() && muted->is_boolean() && muted->get<bool>(), slLevel(fader), *id,
                                   channel});
    }
    return out;
}

// Applies one event to a copy of the state and publishes it with set() at the end. Branches that
// find nothing to change return before that, and those that can't be worked out from the payload
// ask for a full reload instead.
void Streaming::streamlabsEvent(const std::string& resource, const std::optional<Message>& data) {
    if (!signedIn_ || !slLink_) return;
    static const Message empty = Message::object();
    // An event carries either an object or a bare status string. Whichever is absent becomes an
    // empty value, so the branches below can read both without checking.
    const Message& payload = data && data->is_object() ? *data : empty;
    const std::string status = data && data->is_string() ? data->get<std::string>() : "";
    StreamState s = state_;
    // The pointer leads into the copy `s`, not into `state_`, so changes made through it count
    // only once set() is reached.
    auto source = [&]() -> StreamSource* {
        auto id = slText(payload, "sourceId");
        if (!id) id = slText(payload, "id");
        if (!id) return nullptr;
        for (auto& src : s.sources)
            if (src.id == *id) return &src;
        return nullptr;
    };
    // These events change which scenes or sources exist, or which sources are in the current
    // scene, so the lists are read again rather than patched.
    if (resource == "ScenesService.sceneSwitched" || resource == "ScenesService.sceneAdded" ||
        resource == "ScenesService.sceneRemoved" || resource == "SourcesService.sourceAdded" ||
        resource == "SourcesService.sourceRemoved") {
        return reload(true);
    }
    if (resource == "StreamingService.streamingStatusChange") {
        // "starting" doesn't count as live here, though slLive counts it for the actions: the
        // state turns live only when the stream is really running.
        bool live = status == "live" || status == "reconnecting";
        // Going from "live" to "reconnecting" and back ends here, so a brief drop doesn't start
        // the stream again in the state.
        if (live == s.live) return;
        if (live)
            s.streamStarted(0, now());
        else
            s.streamStopped();
    } else if (resource == "StreamingService.recordingStatusChange") {
        // Only a real change gets through: a repeated "recording", or another status while nothing
        // is being recorded, falls to the return below.
        if (status == "recording" && !s.recording)
            s.recordStarted(0, false, now());
        else if (status != "recording" && s.recording)
            s.recordStopped();
        else
            return;
    } else if (resource == "StreamingService.replayBufferStatusChange") {
        // Saving a clip happens while the buffer runs, so "saving" must not show it as stopped.
        s.replay = status == "running" || status == "saving";
    } else if (resource == "AudioService.audioSourceUpdated") {
        auto* src = source();
        if (!src) return;
        const Message& fader = slObject(payload, "fader");
        src->db = slDb(fader);
        src->level = slLevel(fader);
        // An event without a boolean `muted` leaves the known mute state alone.
        if (auto muted = payload.find("muted"); muted != payload.end() && muted->is_boolean()) src->muted = muted->get<bool>();
    } else if (resource == "SourcesService.sourceUpdated") {
        // A scene can arrive as a source too, and its change may affect the scene list, which this
        // branch doesn't update in place.
        if (slText(payload, "type") == "scene") return reload(true);
        auto* src = source();
        if (!src) return;
        if (auto muted = payload.find("muted"); muted != payload.end() && muted->is_boolean()) src->muted = muted->get<bool>();
        if (auto name = slText(payload, "name")) src->name = *name;
    } else {
        return;
    }
    set(std::move(s));
}

namespace {

// One Streamlabs action under way: its calls go one after another from the main queue, each step
// handed the result of the one before there; the first failure ends the action.
struct SLAction : AppAction, std::enable_shared_from_this<SLAction> {
    using Then = std::function<void(const SLReply&)>;

    std::shared_ptr<SLLink> link;

    // The call; `then` gets a reply that is ok, anything else ends the action.
    void call(const std::string& resource, const std::string& method, Message args, double timeout, Then then) {
        // The reply handler holds `self`, which keeps the action alive while it waits; nothing
        // else here owns it once runStreamlabs has returned.
        auto self = shared_from_this();
        link->requestThenMain(resource, method, std::move(args), timeout, [self, then = std::move(then)](SLReply reply) {
            self->guarded([&] {
                // A failed step is thrown as RunFailure inside guarded(), so `then` never sees a
                // reply that isn't ok. The link's own failures are told apart from a refusal by
                // Streamlabs by the wording of the message, so these prefixes must match the texts
                // the link produces.
                if (!reply.ok) {
                    if (reply.message.rfind("Streamlabs didn't answer", 0) == 0 ||
                        reply.message.rfind("the connection", 0) == 0 || reply.message == "not connected")
                        throw RunFailure("failed", std::nullopt, "Streamlabs didn't answer. Is it still open?");
                    throw RunFailure("failed", std::nullopt, "Streamlabs said no: " + reply.message);
                }
                then(reply);
            });
        });
    }
    // For the last call of an action: a good reply finishes it with done().
    void call(const std::string& resource, const std::string& method, Message args = Message::array(),
              double timeout = Streaming::requestTimeout) {
        auto self = shared_from_this();
        call(resource, method, std::move(args), timeout, [self](const SLReply&) { self->done(); });
    }

    // The StreamingService model, asked again every time.
    void model(std::function<void(const Message&)> then) {
        call("StreamingService", "getModel", Message::array(), Streaming::requestTimeout,
             [then = std::move(then)](const SLReply& r) {
                 // A result that isn't an object becomes an empty one, so status() falls back to
                 // its `missing` value.
                 then(r.result && r.result->is_object() ? *r.result : Message::object());
             });
    }
    // `key` and `missing` are kept as bare pointers until the reply comes, so they must be string
    // literals or live as long.
    void status(const char* key, std::function<void(const std::string&)> then, const char* missing = "") {
        model([key, missing, then = std::move(then)](const Message& m) { then(slText(m, key).value_or(missing)); });
    }

    // Does `work` only when `when` holds of the status under `key`; otherwise done.
    void onlyWhen(const char* key, std::function<bool(const std::string&)> when, std::function<void()> work,
                  const char* missing = "") {
        // The service offers a toggle for streaming and recording, so start and stop first ask for
        // the status. Starting a stream that is already live then succeeds without a toggle that
        // would stop it.
        auto self = shared_from_this();
        status(
            key,
            [self, when = std::move(when), work = std::move(work)](const std::string& value) {
                if (!when(value)) return self->done();
                work();
            },
            missing);
    }

    // The channel is tried over all sources before the kind, so a source on the expected channel
    // wins over an earlier one that merely has the right kind. It searches the controller's
    // current state and asks Streamlabs nothing.
    StreamSource special(std::int64_t channel, const char* kind, const char* missing) const {
        for (const auto& src : state().sources)
            if (src.channel == channel) return src;
        for (const auto& src : state().sources)
            if (src.kind == kind) return src;
        throw RunFailure("not_found", std::nullopt, missing);
    }
    StreamSource mic() const {
        return special(3, "mic", "Streamlabs has no Mic/Aux. Choose one in Streamlabs' Settings › Audio.");
    }
    StreamSource desktop() const { return special(1, "desktop", "Streamlabs has no desktop audio source."); }
    // An exact match is looked for in the whole list before case is ignored, so with both "Music"
    // and "music" present each can still be reached.
    StreamSource named() const {
        auto text = slText(params, "source");
        if (!text || text->empty()) throw RunFailure("bad_request");
        for (const auto& src : state().sources)
            if (src.name == *text) return src;
        for (const auto& src : state().sources)
            if (NameText::equalIgnoringCase(src.name, *text)) return src;
        throw RunFailure("not_found", std::nullopt, "Streamlabs has no sound source called “" + *text + "”.");
    }
    // Calls on one source are addressed to a resource named after its id, such as
    // AudioSource["abc"], rather than to AudioService.
    static std::string audio(const StreamSource& src) {
        if (!src.id) throw RunFailure("failed", std::nullopt, "Streamlabs didn't say which source that is.");
        return "AudioSource[\"" + *src.id + "\"]";
    }
    // Sends the wanted value rather than a toggle, so sending it twice has the same effect as
    // once.
    void setMuted(const StreamSource& src, bool muted) { call(audio(src), "setMuted", Message::array({muted})); }

    void scenes(std::function<void(const std::vector<std::pair<std::string, std::string>>&)> then) {
        call("ScenesService", "getModel", Message::array(), Streaming::requestTimeout,
             [then = std::move(then)](const SLReply& r) {
                 // Asks for the list afresh and passes on only the pairs of id and name, not which
                 // scene is active.
                 then(StreamState::streamlabsScenes(r.result ? &*r.result : nullptr).first);
             });
    }

    // The two toggles have timeouts of their own instead of requestTimeout.
    void toggleStream() {
        call("StreamingService", "toggleStreaming", Message::array(), Streaming::streamlabsStreamTimeout);
    }
    void toggleRecord() {
        call("StreamingService", "toggleRecording", Message::array(), Streaming::streamlabsRecordTimeout);
    }

    void start(const std::string& id);
};

// "starting" counts as live so that a second Start pressed during start-up does nothing, while a
// Stop at that moment still toggles.
bool slLive(const std::string& status) { return status == "live" || status == "reconnecting" || status == "starting"; }
bool slRecording(const std::string& status) { return status == "recording" || status == "starting"; }

// Maps an action id to its calls. It returns once the first call is on its way; the rest runs from
// the replies. Bad parameters throw straight from here, which is why runStreamlabs calls it inside
// guarded().
void SLAction::start(const std::string& id) {
    auto self = shared_from_this();
    auto failed = [](const std::string& text) { return RunFailure("failed", std::nullopt, text); };
    // Turns a status test into its opposite, in the std::function form that onlyWhen takes.
    auto not_ = [](bool (*test)(const std::string&)) {
        return std::function<bool(const std::string&)>([test](const std::string& s) { return !test(s); });
    };

    if (id == "stream.toggle_stream") return toggleStream();
    if (id == "stream.start_stream") return onlyWhen("streamingStatus", not_(slLive), [self] { self->toggleStream(); });
    if (id == "stream.stop_stream") return onlyWhen("streamingStatus", slLive, [self] { self->toggleStream(); });
    if (id == "stream.toggle_record") return toggleRecord();
    if (id == "stream.start_record")
        return onlyWhen("recordingStatus", not_(slRecording), [self] { self->toggleRecord(); });
    if (id == "stream.stop_record") return onlyWhen("recordingStatus", slRecording, [self] { self->toggleRecord(); });
    if (id == "stream.save_replay") {
        // A missing status is read as "offline" for all three replay actions, so without one a
        // save is refused, a start goes ahead and a stop is already done.
        return status(
            "replayBufferStatus",
            [self, failed](const std::string& replay) {
                if (replay == "offline") throw failed("Start the replay buffer first.");
                self->call("StreamingService", "saveReplay");
            },
            "offline");
    }
    if (id == "stream.start_replay")
        return onlyWhen(
            "replayBufferStatus", [](const std::string& r) { return r == "offline"; },
            [self] { self->call("StreamingService", "startReplayBuffer"); }, "offline");
    if (id == "stream.stop_replay")
        return onlyWhen(
            "replayBufferStatus", [](const std::string& r) { return r != "offline"; },
            [self] { self->call("StreamingService", "stopReplayBuffer"); }, "offline");
    if (id == "stream.transition") return call("TransitionsService", "executeStudioModeTransition");
    if (id == "stream.mute_mic") {
        // The new value is the opposite of the mute state the controller holds, so the toggle
        // depends on events having kept that state current.
        auto src = mic();
        return setMuted(src, !src.muted);
    }
    if (id == "stream.mic_mute" || id == "stream.mic_unmute") return setMuted(mic(), id == "stream.mic_mute");
    if (id == "stream.mute_desktop") {
        auto src = desktop();
        return setMuted(src, !src.muted);
    }
    if (id == "stream.desktop_mute" || id == "stream.desktop_unmute") return setMuted(desktop(), id == "stream.desktop_mute");
    if (id == "stream.switch_scene") {
        auto text = slText(params, "scene");
        if (!text || text->empty()) throw RunFailure("bad_request");
        // The scenes are fetched now, not taken from the state, so a scene just added or renamed
        // is found. `text` is copied into the lambda because it runs after this method has
        // returned.
        return scenes([self, text = *text](const std::vector<std::pair<std::string, std::string>>& list) {
            auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.second == text; });
            if (found == list.end())
                found = std::find_if(list.begin(), list.end(),
                                     [&](const auto& s) { return NameText::equalIgnoringCase(s.second, text); });
            if (found == list.end())
                throw RunFailure("not_found", std::nullopt, "Streamlabs has no scene called “" + text + "”.");
            // The pairs are id then name: the scene is found by name but switched to by id.
            self->call("ScenesService", "makeSceneActive", Message::array({found->first}));
        });
    }
    if (id == "stream.set_source_volume") {
        // Only an integer from 0 to 100 is accepted; 50.5 and "50" are refused. It is sent as a
        // fraction, so 75 goes out as 0.75, the reverse of slLevel.
        auto raw = params.is_object() ? params.find("level") : params.end();
        if (raw == params.end() || !raw->is_number_integer()) throw RunFailure("bad_request");
        auto level = raw->get<std::int64_t>();
        if (level < 0 || level > 100) throw RunFailure("bad_request");
        return call(audio(named()), "setDeflection", Message::array({static_cast<double>(level) / 100.0}));
    }
    if (id == "stream.mute_source" || id == "stream.unmute_source") return setMuted(named(), id == "stream.mute_source");
    // The prefix is 13 characters long, so "stream.scene_3" leaves "3", which picks the entry at
    // index 2. When the rest isn't a number, control falls through to the last throw.
    if (id.rfind("stream.scene_", 0) == 0) {
        if (auto number = slSceneNumber(id.substr(13))) {
            return scenes([self, n = *number](const std::vector<std::pair<std::string, std::string>>& list) {
                // The lower bound is tested before the cast, since a negative number would turn
                // into a huge unsigned one.
                if (n >= 1 && static_cast<std::size_t>(n) <= list.size())
                    return self->call("ScenesService", "makeSceneActive",
                                      Message::array({list[static_cast<std::size_t>(n - 1)].first}));
                throw RunFailure("not_found", std::nullopt,
                                 list.size() == 1 ? std::string("Streamlabs has only 1 scene.")
                                                  : "Streamlabs has only " + std::to_string(list.size()) + " scenes.");
            });
        }
    }
    throw failed("Not built yet in this test version");
}

}  // namespace

// The action is made as a shared pointer because its methods call shared_from_this(), and every
// field is set before start(), which may fail at once. It holds the controller only weakly, so a
// pending call doesn't keep the controller alive.
void Streaming::runStreamlabs(const std::string& id, const Message& params, std::shared_ptr<SLLink> link,
                              Answered answered) {
    say("Streamlabs: " + id);
    auto action = std::make_shared<SLAction>();
    action->controller = weak_from_this();
    action->link = std::move(link);
    action->params = params;
    action->answered = std::move(answered);
    action->guarded([&] { action->start(id); });
}

}  // namespace corvane
