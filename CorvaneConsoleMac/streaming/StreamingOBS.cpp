// OBS Studio's side of the controller: reading its whole state, applying its events, and the
// "stream." actions as obs-websocket 5 requests.
#include <algorithm>
#include <ctime>
#include <set>

#include "CorvaneConsoleMac/streaming/AppAction.h"
#include "CorvaneConsoleMac/streaming/Streaming.h"
#include "CorvaneCore/facilities/NameText.h"
#include "CorvaneCore/requests/Fields.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

// Nothing for a missing key or a value that is not text; an empty text is still returned as a
// value.
std::optional<std::string> obsText(const Message& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A missing or non-boolean value reads as false, so a reply without the key counts as off,
// unpaused or unmuted.
bool obsFlag(const Message& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

std::optional<double> obsNumber(const Message& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// "inputVolumeMul" 0 or less is silence; otherwise "inputVolumeDb".
std::optional<double> obsVolume(const Message& data) {
    // The multiplier is checked first because silence has no useful decibel value. A multiplier of
    // 0 gives nothing whatever the decibels say; 0.5 with -6.02 dB gives -6.02, and so does a
    // reply with no multiplier at all.
    if (auto mul = obsNumber(data, "inputVolumeMul"); mul && *mul <= 0) return std::nullopt;
    return obsNumber(data, "inputVolumeDb");
}

// The number after "stream.scene_": a decimal integer with an optional sign.
std::optional<long long> obsSceneNumber(const std::string& rest) {
    // One leading sign is skipped when counting digits: "+3" gives 3 and "-2" gives -2, which the
    // range check in start then refuses. An empty text, a lone sign and "3a" give nothing.
    std::size_t digits = rest.size() > 0 && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    // At most 12 digits are let through, which keeps std::stoll from throwing for a number out of
    // range.
    if (rest.size() == digits || rest.size() - digits > 12 || rest.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    return std::stoll(rest);
}

// The order here is the order in which these inputs lead the source list.
const char* const obsSpecialInputs[] = {"desktop1", "desktop2", "mic1", "mic2", "mic3", "mic4"};

}  // namespace

// Asks one blocking request after another and lays the answers over `base`. With `all` false, just
// the version and the scenes are renewed and the outputs and sources stay as they were. A refused
// version or scene request keeps the value from `base`, but a stream or record status that cannot
// be read counts as stopped.
StreamState Streaming::read(OBSLink& link, StreamState base, bool all, StreamTime now) {
    StreamState s = std::move(base);
    s.app = "obs";
    s.connected = true;
    s.problem.reset();
    auto version = link.requestSync("GetVersion", std::nullopt, requestTimeout);
    if (version.ok) s.version = obsText(version.data, "obsVersion");
    auto scenes = link.requestSync("GetSceneList", std::nullopt, requestTimeout);
    if (scenes.ok) {
        auto list = scenes.data.find("scenes");
        s.scenes = StreamState::scenesTopFirst(list != scenes.data.end() ? *list : Message::array());
        s.scene = obsText(scenes.data, "currentProgramSceneName");
    }
    if (!all) return s;
    auto stream = link.requestSync("GetStreamStatus", std::nullopt, requestTimeout);
    // OBS gives the duration in milliseconds and the state counts in seconds: 90500 becomes 90.5 s
    // before `now`, so the clock is right even when the stream began before this connection.
    if (obsFlag(stream.data, "outputActive"))
        s.streamStarted(obsNumber(stream.data, "outputDuration").value_or(0) / 1000.0, now);
    else
        s.streamStopped();
    auto record = link.requestSync("GetRecordStatus", std::nullopt, requestTimeout);
    if (obsFlag(record.data, "outputActive"))
        s.recordStarted(obsNumber(record.data, "outputDuration").value_or(0) / 1000.0, obsFlag(record.data, "outputPaused"),
                        now);
    else
        s.recordStopped();
    auto replay = link.requestSync("GetReplayBufferStatus", std::nullopt, requestTimeout);
    // Nothing and false differ: a refusal means that OBS has no replay buffer to report on, false
    // that there is one and it is not running. The virtual camera below is treated the same way.
    s.replay = replay.ok ? std::optional<bool>(obsFlag(replay.data, "outputActive")) : std::nullopt;
    auto camera = link.requestSync("GetVirtualCamStatus", std::nullopt, requestTimeout);
    s.virtualCam = camera.ok ? std::optional<bool>(obsFlag(camera.data, "outputActive")) : std::nullopt;
    s.sources = readSources(link);
    return s;
}

// Lists the inputs that have a volume, OBS's global audio devices first and the others in OBS's
// own order. Each input costs two or three blocking requests, which is why the length is capped.
std::vector<StreamSource> Streaming::readSources(OBSLink& link) {
    std::vector<std::string> special;
    auto specials = link.requestSync("GetSpecialInputs", std::nullopt, requestTimeout);
    for (const char* key : obsSpecialInputs) {
        if (auto name = obsText(specials.data, key)) special.push_back(*name);
    }
    auto list = link.requestSync("GetInputList", std::nullopt, requestTimeout);
    std::vector<Message> inputs;
    if (auto it = list.data.find("inputs"); it != list.data.end() && it->is_array())
        inputs.assign(it->begin(), it->end());
    // The rank is the input's place among the special names. With "Desktop Audio" and "Mic/Aux" as
    // specials these get 0 and 1, and any other input, or an entry without a name, gets 2.
    auto rank = [&](const Message& input) {
        auto name = input.is_object() ? obsText(input, "inputName") : std::nullopt;
        auto at = name ? std::find(special.begin(), special.end(), *name) : special.end();
        return static_cast<std::size_t>(at - special.begin());
    };
    // The sort must be stable: all ordinary inputs share one rank and would otherwise lose OBS's
    // order.
    std::stable_sort(inputs.begin(), inputs.end(), [&](const Message& a, const Message& b) { return rank(a) < rank(b); });

    std::vector<StreamSource> sources;
    for (const auto& input : inputs) {
        if (!input.is_object()) continue;
        auto name = obsText(input, "inputName");
        if (!name) continue;
        // Enough for the phone's list and a little more; OBS may have any number of inputs.
        if (sources.size() >= 4 * StreamState::maxSources) break;
        const Message nameData = {{"inputName", *name}};
        auto volume = link.requestSync("GetInputVolume", nameData, requestTimeout);
        // An input that refuses its volume, as one without sound does, is left out before more
        // requests are spent on it.
        if (!volume.ok) continue;
        auto mute = link.requestSync("GetInputMute", nameData, requestTimeout);
        // The unversioned kind is preferred because it stays the same when OBS revises an input
        // type; the plain kind is the fallback, then an empty text.
        std::string kind = obsText(input, "unversionedInputKind").value_or(obsText(input, "inputKind").value_or(""));
        std::optional<std::int64_t> captureType;
        // For this kind the name alone does not settle what is captured, so the "type" in its
        // settings is read and passed to obsKind as well.
        if (kind == "sck_audio_capture") {
            auto settings = link.requestSync("GetInputSettings", nameData, requestTimeout);
            auto it = settings.data.find("inputSettings");
            if (it != settings.data.end() && it->is_object()) captureType = Fields::integer(*it, "type");
        }
        sources.push_back(StreamSource{*name, StreamSource::obsKind(kind, captureType), obsVolume(volume.data),
                                       obsFlag(mute.data, "inputMuted")});
    }
    return sources;
}

// Applies one event to a copy of the state and hands the copy to set at the end. Events that
// change nothing here return early and never reach set, and events before sign-in are dropped.
// Where an event does not carry enough to update the copy, the state is read again instead.
void Streaming::event(const std::string& type, const Message& data) {
    if (!signedIn_ || !link_) return;
    StreamState s = state_;
    // Points into the sources of the copy `s`, so a change made through it is part of what set
    // receives. Null when the input is not in the list, for instance because it lies past the cap
    // in readSources.
    auto source = [&]() -> StreamSource* {
        auto name = obsText(data, "inputName");
        if (!name) return nullptr;
        for (auto& src : s.sources)
            if (src.name == *name) return &src;
        return nullptr;
    };
    const std::string output = obsText(data, "outputState").value_or("");
    if (type == "CurrentProgramSceneChanged") {
        s.scene = obsText(data, "sceneName");
    } else if (type == "SceneListChanged") {
        auto it = data.find("scenes");
        s.scenes = StreamState::scenesTopFirst(it != data.end() ? *it : Message::array());
    } else if (type == "SceneNameChanged" || type == "SceneCreated" || type == "SceneRemoved") {
        // These events do not carry the whole scene list, so it is fetched again; the outputs and
        // sources are not affected.
        return reload(false);
    } else if (type == "StreamStateChanged") {
        // OBS also reports the steps in between, such as starting and stopping. Those fall to the
        // last branch and leave the state alone until the output has really started or stopped.
        if (output == "OBS_WEBSOCKET_OUTPUT_STARTED")
            s.streamStarted(0, now());
        else if (output == "OBS_WEBSOCKET_OUTPUT_STOPPED")
            s.streamStopped();
        else
            return;
    } else if (type == "RecordStateChanged") {
        if (output == "OBS_WEBSOCKET_OUTPUT_STARTED")
            s.recordStarted(0, false, now());
        else if (output == "OBS_WEBSOCKET_OUTPUT_PAUSED")
            s.recordPaused(now());
        else if (output == "OBS_WEBSOCKET_OUTPUT_RESUMED")
            s.recordResumed(now());
        else if (output == "OBS_WEBSOCKET_OUTPUT_STOPPED")
            s.recordStopped();
        else
            return;
    } else if (type == "ReplayBufferStateChanged") {
        s.replay = obsFlag(data, "outputActive");
    } else if (type == "VirtualcamStateChanged") {
        s.virtualCam = obsFlag(data, "outputActive");
    } else if (type == "InputVolumeChanged") {
        auto* src = source();
        if (!src) return;
        src->db = obsVolume(data);
    } else if (type == "InputMuteStateChanged") {
        auto* src = source();
        if (!src) return;
        src->muted = obsFlag(data, "inputMuted");
    } else if (type == "InputCreated" || type == "InputRemoved" || type == "InputNameChanged" ||
               type == "InputSettingsChanged" || type == "CurrentSceneCollectionChanged" ||
               type == "CurrentProfileChanged") {
        // Each of these can change which inputs exist, what they are called or what kind they
        // count as, so everything is read again. Settings matter because the capture type helps
        // decide a source's kind.
        return reload(true);
    } else if (type == "ExitStarted") {
        // Closed while it stays the current link, so its ending is handled as any other.
        link_->close();
        return;
    } else {
        return;
    }
    set(std::move(s));
}

namespace {

// One OBS action under way. Its requests go one after another from the main queue, each step
// handed the answer of the one before there; the first failure, thrown by a step or by OBS,
// ends the action, and requests already sent are not undone.
struct OBSAction : AppAction, std::enable_shared_from_this<OBSAction> {
    using Then = std::function<void(const OBSReply&)>;

    std::shared_ptr<OBSLink> link;

    // The request, its answer taken as it comes: the refusals that have texts of their own.
    void direct(const std::string& type, Then then) {
        // The callback holds the action, and nothing else here does once runOBS has returned: a
        // waiting request is what keeps the action alive.
        auto self = shared_from_this();
        link->requestThenMain(type, std::nullopt, Streaming::requestTimeout,
                              [self, then = std::move(then)](OBSReply reply) { self->guarded([&] { then(reply); }); });
    }

    // The request; `then` gets a reply that is ok or refused with one of the `fine` codes.
    void ask(const std::string& type, std::optional<Message> data, std::set<std::int64_t> fine, Then then) {
        auto self = shared_from_this();
        link->requestThenMain(type, std::move(data), Streaming::requestTimeout,
                              [self, fine = std::move(fine), then = std::move(then)](OBSReply reply) {
                                  self->guarded([&] {
                                      // A listed code passes as success: with {500}, StartStream
                                      // on a stream that is already running goes on to `then`
                                      // instead of failing.
                                      if (!reply.ok && !fine.count(reply.code)) {
                                          // The code -1 stands for no answer at all, as opposed to
                                          // a refusal by OBS, so it gets its own text.
                                          if (reply.code == -1)
                                              throw RunFailure("failed", std::nullopt, "OBS didn't answer. Is it still open?");
                                          throw RunFailure("failed", std::nullopt,
                                                           "OBS said no: " + (reply.comment.empty()
                                                                                  ? "code " + std::to_string(reply.code)
                                                                                  : reply.comment));
                                      }
                                      then(reply);
                                  });
                              });
    }
    void ask(const std::string& type, std::optional<Message> data = std::nullopt) {
        // This form is for the last request of an action: an ok reply finishes it and any refusal
        // fails it.
        auto self = shared_from_this();
        ask(type, std::move(data), {}, [self](const OBSReply&) { self->done(); });
    }
    void askFine(const std::string& type, std::set<std::int64_t> fine) {
        // Also ends the action, but counts the listed refusals as done. It suits requests whose
        // goal is already met, such as stopping what is not running.
        auto self = shared_from_this();
        ask(type, std::nullopt, std::move(fine), [self](const OBSReply&) { self->done(); });
    }

    void recording(std::function<void(bool on, bool paused)> then) {
        ask("GetRecordStatus", std::nullopt, {}, [then = std::move(then)](const OBSReply& r) {
            then(obsFlag(r.data, "outputActive"), obsFlag(r.data, "outputPaused"));
        });
    }

    // Checks the recording before and after the request, since OBS can accept PauseRecord without
    // pausing. The sequence is status, PauseRecord, status; if the second status is still
    // unpaused, the action fails with the likely cause.
    void pause() {
        auto self = shared_from_this();
        recording([self](bool on, bool) {
            if (!on) throw RunFailure("failed", std::nullopt, "OBS isn't recording.");
            // Refusal 502 says that the recording is already paused, so the check that follows
            // will find it so.
            self->ask("PauseRecord", std::nullopt, {502}, [self](const OBSReply&) {
                self->recording([self](bool, bool paused) {
                    if (!paused)
                        throw RunFailure("failed", std::nullopt,
                                         "OBS didn't pause the recording. It can't pause one that uses the stream's "
                                         "quality: in OBS, Settings › Output, choose another Recording Quality.");
                    self->done();
                });
            });
        });
    }

    // Hands on the name of OBS's first microphone device. The names "mic2" to "mic4" are not
    // tried, so the mic actions all mean the same input.
    void mic(std::function<void(const std::string&)> then) {
        ask("GetSpecialInputs", std::nullopt, {}, [then = std::move(then)](const OBSReply& r) {
            auto name = obsText(r.data, "mic1");
            if (!name) throw RunFailure("not_found", std::nullopt, "OBS has no Mic/Aux. Choose one in OBS's Settings › Audio.");
            then(*name);
        });
    }

    // Prefers the global desktop device; without one, it takes each source in the state whose kind
    // is "desktop". `then` never gets an empty list, and the toggle in start relies on that when
    // it looks at the first name.
    void desktop(std::function<void(const std::vector<std::string>&)> then) {
        auto self = shared_from_this();
        ask("GetSpecialInputs", std::nullopt, {}, [self, then = std::move(then)](const OBSReply& r) {
            std::vector<std::string> names;
            if (auto name = obsText(r.data, "desktop1")) {
                names.push_back(*name);
            } else {
                // This comes from the controller's last known state, not from a new request, so it
                // is as fresh as the latest read or event.
                for (const auto& src : self->state().sources)
                    if (src.kind == "desktop") names.push_back(src.name);
            }
            if (names.empty()) throw RunFailure("not_found", std::nullopt, "OBS has no desktop audio source.");
            then(names);
        });
    }

    // Sets the mute of each input in turn, from the one at `next`.
    void setEachMute(std::vector<std::string> names, std::size_t next, bool muted) {
        // The end of the chain. For two names the calls run with `next` 0, 1 and 2: the first two
        // each send a request, the third finishes the action. If the second request is refused,
        // the first input keeps its new mute.
        if (next == names.size()) return done();
        auto self = shared_from_this();
        // The message copies the name before `names` is moved into the callback below; the other
        // way round would read from an emptied list.
        Message data = {{"inputName", names[next]}, {"inputMuted", muted}};
        ask("SetInputMute", std::move(data), {}, [self, names = std::move(names), next, muted](const OBSReply&) mutable {
            self->setEachMute(std::move(names), next + 1, muted);
        });
    }

    // The input the phone means: the state's spelling, else one of OBS's inputs by its exact name.
    void source(std::function<void(const std::string&)> then) {
        // An exact match in the state wins over one that differs in case, so with both "Mic" and
        // "mic" present each can still be reached.
        auto text = params.is_object() ? obsText(params, "source") : std::nullopt;
        if (!text || text->empty()) throw RunFailure("bad_request");
        for (const auto& src : state().sources)
            if (src.name == *text) return then(src.name);
        for (const auto& src : state().sources)
            if (NameText::equalIgnoringCase(src.name, *text)) return then(src.name);
        // The state lists neither inputs that refused their volume nor those past the cap, so
        // OBS's full list is asked before giving up. Here the spelling must match exactly.
        ask("GetInputList", std::nullopt, {}, [text = *text, then = std::move(then)](const OBSReply& r) {
            if (auto it = r.data.find("inputs"); it != r.data.end() && it->is_array()) {
                for (const auto& input : *it)
                    if (input.is_object() && obsText(input, "inputName") == text) return then(text);
            }
            throw RunFailure("not_found", std::nullopt, "OBS has no sound source called “" + text + "”.");
        });
    }

    void scenes(std::function<void(const std::vector<std::string>&)> then) {
        // Asks OBS afresh instead of using the state, and puts the scenes in the same top-first
        // order, so the numbers count from the top of the list.
        ask("GetSceneList", std::nullopt, {}, [then = std::move(then)](const OBSReply& r) {
            auto it = r.data.find("scenes");
            then(StreamState::scenesTopFirst(it != r.data.end() ? *it : Message::array()));
        });
    }

    void switchTo(const std::string& scene) { ask("SetCurrentProgramScene", Message{{"sceneName", scene}}); }

    void start(const std::string& id);
};

// Picks the work for one action id. Each branch sends its first request and returns, leaving the
// later steps to callbacks, or throws; runOBS calls this inside guarded, so a throw ends the
// action like one from a later step.
void OBSAction::start(const std::string& id) {
    auto self = shared_from_this();
    auto failed = [](const std::string& text) { return RunFailure("failed", std::nullopt, text); };
    const std::string noReplayBuffer = "Turn on the replay buffer in OBS first: Settings › Output › Replay Buffer.";

    if (id == "stream.toggle_stream") return ask("ToggleStream");
    // The explicit start and stop actions accept the code for "already so": 500 when starting what
    // runs, 501 when stopping what does not. The toggles accept no refusal, since for them it
    // means nothing changed.
    if (id == "stream.start_stream") return askFine("StartStream", {500});
    if (id == "stream.stop_stream") return askFine("StopStream", {501});
    if (id == "stream.toggle_record") return ask("ToggleRecord");
    if (id == "stream.start_record") return askFine("StartRecord", {500});
    if (id == "stream.stop_record") return askFine("StopRecord", {501});
    if (id == "stream.pause_record") {
        // A toggle made of two requests: a paused recording is resumed, any other goes to pause,
        // which asks for the status again and fails if nothing is being recorded.
        return recording([self](bool, bool paused) {
            if (!paused) return self->pause();
            // Refusal 503 means that the recording is no longer paused, for example because it was
            // resumed in OBS since the status was read.
            self->askFine("ResumeRecord", {503});
        });
    }
    if (id == "stream.pause_recording") return pause();
    // Unlike pausing, resuming when nothing is being recorded counts as done: 501 is accepted
    // beside 503.
    if (id == "stream.resume_recording") return askFine("ResumeRecord", {501, 503});
    if (id == "stream.save_replay") {
        // Sent with direct because two refusals need advice of their own: 501 for a replay buffer
        // that is not running and 604 for one that is not turned on in the settings.
        return direct("SaveReplayBuffer", [self, failed, noReplayBuffer](const OBSReply& r) {
            if (r.ok) return self->done();
            if (r.code == 501) throw failed("Start the replay buffer first.");
            if (r.code == 604) throw failed(noReplayBuffer);
            throw failed("OBS said no: " + r.comment);
        });
    }
    if (id == "stream.start_replay") {
        return direct("StartReplayBuffer", [self, failed, noReplayBuffer](const OBSReply& r) {
            if (r.ok || r.code == 500) return self->done();
            if (r.code == 604) throw failed(noReplayBuffer);
            throw failed("OBS said no: " + r.comment);
        });
    }
    // With no replay buffer set up there is nothing to stop, so 604 is success here although it
    // fails the start.
    if (id == "stream.stop_replay") return askFine("StopReplayBuffer", {501, 604});
    if (id == "stream.virtual_camera") return ask("ToggleVirtualCam");
    if (id == "stream.start_virtual_camera") return askFine("StartVirtualCam", {500});
    if (id == "stream.stop_virtual_camera") return askFine("StopVirtualCam", {501});
    // Refusal 506 means that studio mode is off; the action then finishes without a transition.
    if (id == "stream.transition") return askFine("TriggerStudioModeTransition", {506});
    if (id == "stream.screenshot") {
        // Three requests in a row: the current scene, the recording folder, then a picture of that
        // scene written by OBS as a PNG file. Each needs the answers before it.
        return ask("GetCurrentProgramScene", std::nullopt, {}, [self](const OBSReply& current) {
            auto scene = obsText(current.data, "currentProgramSceneName").value_or("");
            self->ask("GetRecordDirectory", std::nullopt, {}, [self, scene](const OBSReply& directory) {
                auto folder = obsText(directory.data, "recordDirectory").value_or(platform::homeDirectory() + "/Movies");
                std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
                std::tm local{};
                localtime_r(&t, &local);
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
                // The slash is added only where the folder lacks one, so /rec and /rec/ lead to
                // the same file. The time in the name uses hyphens, as a colon is awkward in file
                // names.
                std::string path =
                    folder + (folder.empty() || folder.back() != '/' ? "/" : "") + "Screenshot " + stamp + ".png";
                self->ask("SaveSourceScreenshot",
                          Message{{"sourceName", scene}, {"imageFormat", "png"}, {"imageFilePath", path}});
            });
        });
    }
    // The toggle is left to OBS, so it does not depend on the mute in our state being current.
    if (id == "stream.mute_mic") return mic([self](const std::string& name) { self->ask("ToggleInputMute", Message{{"inputName", name}}); });
    if (id == "stream.mic_mute" || id == "stream.mic_unmute") {
        const bool muted = id == "stream.mic_mute";
        // A list of one name reuses the mute chain, which also finishes the action.
        return mic([self, muted](const std::string& name) { self->setEachMute({name}, 0, muted); });
    }
    if (id == "stream.mute_desktop") {
        return desktop([self](const std::vector<std::string>& names) {
            // The first name decides and the others follow, so several desktop sources end up
            // alike: if the first is unmuted and the second muted, both become muted. A first name
            // that is not in the state is muted.
            bool muted = true;
            for (const auto& src : self->state().sources) {
                if (src.name == names.front()) {
                    muted = !src.muted;
                    break;
                }
            }
            self->setEachMute(names, 0, muted);
        });
    }
    if (id == "stream.desktop_mute" || id == "stream.desktop_unmute") {
        const bool muted = id == "stream.desktop_mute";
        return desktop([self, muted](const std::vector<std::string>& names) { self->setEachMute(names, 0, muted); });
    }
    if (id == "stream.chapter_marker") {
        return direct("CreateRecordChapter", [self, failed](const OBSReply& r) {
            if (r.ok) return self->done();
            if (r.code == 501) throw failed("OBS isn't recording.");
            // Any refusal but 501 is put down to the recording format, so the text OBS sends with
            // it is not shown.
            throw failed("OBS adds chapter markers only to Hybrid MP4 and Hybrid MOV recordings: Settings › Output › Recording Format.");
        });
    }
    if (id == "stream.split_recording") {
        return direct("SplitRecordFile", [self, failed](const OBSReply& r) {
            if (r.ok) return self->done();
            if (r.code == 501) throw failed("OBS isn't recording.");
            throw failed("Turn on automatic file splitting in OBS first: Settings › Output › Recording.");
        });
    }
    if (id == "stream.switch_scene") {
        auto text = params.is_object() ? obsText(params, "scene") : std::nullopt;
        if (!text || text->empty()) throw RunFailure("bad_request");
        // The scene is looked for in a new list, first by exact name and then ignoring case. OBS
        // is sent its own spelling, so "intro" can switch to "Intro".
        return scenes([self, text = *text](const std::vector<std::string>& names) {
            auto found = std::find(names.begin(), names.end(), text);
            if (found == names.end())
                found = std::find_if(names.begin(), names.end(),
                                     [&](const std::string& n) { return NameText::equalIgnoringCase(n, text); });
            if (found == names.end()) throw RunFailure("not_found", std::nullopt, "OBS has no scene called “" + text + "”.");
            self->switchTo(*found);
        });
    }
    if (id == "stream.set_source_volume") {
        auto raw = params.is_object() ? params.find("level") : params.end();
        // The level must be a whole number in the message: 50.5 or the text "50" is a bad request,
        // as is anything outside 0 to 100.
        if (raw == params.end() || !raw->is_number_integer()) throw RunFailure("bad_request");
        const std::int64_t level = raw->get<std::int64_t>();
        if (level < 0 || level > 100) throw RunFailure("bad_request");
        return source([self, level](const std::string& name) {
            auto db = StreamLevels::db(level);
            // A level without a decibel value is sent as multiplier 0, the same form that
            // obsVolume reads back as silence.
            if (!db) return self->ask("SetInputVolume", Message{{"inputName", name}, {"inputVolumeMul", 0.0}});
            self->ask("SetInputVolume", Message{{"inputName", name}, {"inputVolumeDb", *db}});
        });
    }
    if (id == "stream.mute_source" || id == "stream.unmute_source") {
        const bool muted = id == "stream.mute_source";
        return source([self, muted](const std::string& name) { self->setEachMute({name}, 0, muted); });
    }
    if (id.rfind("stream.scene_", 0) == 0) {
        // 13 is the length of "stream.scene_". A rest that is no number skips this block and meets
        // the failure at the end, like an unknown id.
        if (auto number = obsSceneNumber(id.substr(13))) {
            return scenes([self, n = *number](const std::vector<std::string>& names) {
                // Scenes are numbered from 1: with three scenes, 2 picks names[1], while 0, -2 and
                // 4 are refused with the number of scenes there are.
                if (n < 1 || static_cast<std::size_t>(n) > names.size()) {
                    throw RunFailure("not_found", std::nullopt,
                                     names.size() == 1 ? std::string("OBS has only 1 scene.")
                                                       : "OBS has only " + std::to_string(names.size()) + " scenes.");
                }
                self->switchTo(names[static_cast<std::size_t>(n - 1)]);
            });
        }
    }
    throw failed("Not built yet in this test version");
}

}  // namespace

// Fills in the action completely before starting it, because the first step may already use the
// link, the parameters or the controller's state. The controller is handed over as a weak pointer,
// so a slow request does not keep it alive.
void Streaming::runOBS(const std::string& id, const Message& params, std::shared_ptr<OBSLink> link, Answered answered) {
    say("OBS: " + id);
    auto action = std::make_shared<OBSAction>();
    action->controller = weak_from_this();
    action->link = std::move(link);
    action->params = params;
    action->answered = std::move(answered);
    // start can throw before any request is sent, for instance for a missing scene name; guarded
    // treats that like a failure in a later step.
    action->guarded([&] { action->start(id); });
}

}  // namespace corvane
