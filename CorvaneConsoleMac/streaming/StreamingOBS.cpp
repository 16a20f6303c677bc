// OBS Studio's side of the controller: reading its whole state, applying its events, and the
// "stream." actions as obs-websocket 5 requests.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "CorvaneConsoleMac/streaming/Streaming.h"
#include "CorvaneCore/requests/Fields.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace {

std::optional<std::string> obsText(const Message& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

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
    if (auto mul = obsNumber(data, "inputVolumeMul"); mul && *mul <= 0) return std::nullopt;
    return obsNumber(data, "inputVolumeDb");
}

std::string obsLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The number after "stream.scene_": a decimal integer with an optional sign.
std::optional<long long> obsSceneNumber(const std::string& rest) {
    std::size_t digits = rest.size() > 0 && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    if (rest.size() == digits || rest.size() - digits > 12 || rest.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    return std::stoll(rest);
}

const char* const obsSpecialInputs[] = {"desktop1", "desktop2", "mic1", "mic2", "mic3", "mic4"};

}  // namespace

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
    s.replay = replay.ok ? std::optional<bool>(obsFlag(replay.data, "outputActive")) : std::nullopt;
    auto camera = link.requestSync("GetVirtualCamStatus", std::nullopt, requestTimeout);
    s.virtualCam = camera.ok ? std::optional<bool>(obsFlag(camera.data, "outputActive")) : std::nullopt;
    s.sources = readSources(link);
    return s;
}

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
    auto rank = [&](const Message& input) {
        auto name = input.is_object() ? obsText(input, "inputName") : std::nullopt;
        auto at = name ? std::find(special.begin(), special.end(), *name) : special.end();
        return static_cast<std::size_t>(at - special.begin());
    };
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
        if (!volume.ok) continue;
        auto mute = link.requestSync("GetInputMute", nameData, requestTimeout);
        std::string kind = obsText(input, "unversionedInputKind").value_or(obsText(input, "inputKind").value_or(""));
        std::optional<std::int64_t> captureType;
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

void Streaming::event(const std::string& type, const Message& data) {
    if (!signedIn_ || !link_) return;
    StreamState s = state_;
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
        return reload(false);
    } else if (type == "StreamStateChanged") {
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

void Streaming::runOBS(const std::string& id, const Message& params, OBSLink& link) {
    say("OBS: " + id);
    auto ask = [&](const std::string& type, std::optional<Message> data, std::set<std::int64_t> fine = {}) {
        OBSReply reply = link.requestSync(type, std::move(data), requestTimeout);
        if (reply.ok || fine.count(reply.code)) return reply;
        if (reply.code == -1) throw RunFailure("failed", std::nullopt, "OBS didn't answer. Is it still open?");
        throw RunFailure("failed", std::nullopt,
                         "OBS said no: " + (reply.comment.empty() ? "code " + std::to_string(reply.code) : reply.comment));
    };
    auto direct = [&](const std::string& type) { return link.requestSync(type, std::nullopt, requestTimeout); };
    auto failed = [](const std::string& text) { return RunFailure("failed", std::nullopt, text); };
    auto recording = [&] {
        auto r = ask("GetRecordStatus", std::nullopt);
        return std::pair{obsFlag(r.data, "outputActive"), obsFlag(r.data, "outputPaused")};
    };
    auto pause = [&] {
        if (!recording().first) throw failed("OBS isn't recording.");
        ask("PauseRecord", std::nullopt, {502});
        if (!recording().second)
            throw failed("OBS didn't pause the recording. It can't pause one that uses the stream's quality: in OBS, "
                         "Settings › Output, choose another Recording Quality.");
    };
    auto mic = [&] {
        auto r = ask("GetSpecialInputs", std::nullopt);
        if (auto name = obsText(r.data, "mic1")) return *name;
        throw RunFailure("not_found", std::nullopt, "OBS has no Mic/Aux. Choose one in OBS's Settings › Audio.");
    };
    auto desktop = [&] {
        auto r = ask("GetSpecialInputs", std::nullopt);
        std::vector<std::string> names;
        if (auto name = obsText(r.data, "desktop1")) {
            names.push_back(*name);
        } else {
            for (const auto& src : state_.sources)
                if (src.kind == "desktop") names.push_back(src.name);
        }
        if (names.empty()) throw RunFailure("not_found", std::nullopt, "OBS has no desktop audio source.");
        return names;
    };
    auto source = [&] {
        auto text = params.is_object() ? obsText(params, "source") : std::nullopt;
        if (!text || text->empty()) throw RunFailure("bad_request");
        for (const auto& src : state_.sources)
            if (src.name == *text) return src.name;
        for (const auto& src : state_.sources)
            if (obsLower(src.name) == obsLower(*text)) return src.name;
        auto list = ask("GetInputList", std::nullopt);
        if (auto it = list.data.find("inputs"); it != list.data.end() && it->is_array()) {
            for (const auto& input : *it)
                if (input.is_object() && obsText(input, "inputName") == *text) return *text;
        }
        throw RunFailure("not_found", std::nullopt, "OBS has no sound source called “" + *text + "”.");
    };
    auto scenes = [&] {
        auto r = ask("GetSceneList", std::nullopt);
        auto it = r.data.find("scenes");
        return StreamState::scenesTopFirst(it != r.data.end() ? *it : Message::array());
    };
    auto setMute = [&](const std::string& name, bool muted) {
        ask("SetInputMute", Message{{"inputName", name}, {"inputMuted", muted}});
    };

    if (id == "stream.toggle_stream") return (void)ask("ToggleStream", std::nullopt);
    if (id == "stream.start_stream") return (void)ask("StartStream", std::nullopt, {500});
    if (id == "stream.stop_stream") return (void)ask("StopStream", std::nullopt, {501});
    if (id == "stream.toggle_record") return (void)ask("ToggleRecord", std::nullopt);
    if (id == "stream.start_record") return (void)ask("StartRecord", std::nullopt, {500});
    if (id == "stream.stop_record") return (void)ask("StopRecord", std::nullopt, {501});
    if (id == "stream.pause_record") {
        if (!recording().second) return pause();
        return (void)ask("ResumeRecord", std::nullopt, {503});
    }
    if (id == "stream.pause_recording") return pause();
    if (id == "stream.resume_recording") return (void)ask("ResumeRecord", std::nullopt, {501, 503});
    if (id == "stream.save_replay") {
        auto r = direct("SaveReplayBuffer");
        if (r.ok) return;
        if (r.code == 501) throw failed("Start the replay buffer first.");
        if (r.code == 604) throw failed("Turn on the replay buffer in OBS first: Settings › Output › Replay Buffer.");
        throw failed("OBS said no: " + r.comment);
    }
    if (id == "stream.start_replay") {
        auto r = direct("StartReplayBuffer");
        if (r.ok || r.code == 500) return;
        if (r.code == 604) throw failed("Turn on the replay buffer in OBS first: Settings › Output › Replay Buffer.");
        throw failed("OBS said no: " + r.comment);
    }
    if (id == "stream.stop_replay") return (void)ask("StopReplayBuffer", std::nullopt, {501, 604});
    if (id == "stream.virtual_camera") return (void)ask("ToggleVirtualCam", std::nullopt);
    if (id == "stream.start_virtual_camera") return (void)ask("StartVirtualCam", std::nullopt, {500});
    if (id == "stream.stop_virtual_camera") return (void)ask("StopVirtualCam", std::nullopt, {501});
    if (id == "stream.transition") return (void)ask("TriggerStudioModeTransition", std::nullopt, {506});
    if (id == "stream.screenshot") {
        auto scene = obsText(ask("GetCurrentProgramScene", std::nullopt).data, "currentProgramSceneName").value_or("");
        auto folder = obsText(ask("GetRecordDirectory", std::nullopt).data, "recordDirectory")
                          .value_or(platform::homeDirectory() + "/Movies");
        std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
        std::string path = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + "Screenshot " + stamp + ".png";
        return (void)ask("SaveSourceScreenshot",
                         Message{{"sourceName", scene}, {"imageFormat", "png"}, {"imageFilePath", path}});
    }
    if (id == "stream.mute_mic") return (void)ask("ToggleInputMute", Message{{"inputName", mic()}});
    if (id == "stream.mic_mute" || id == "stream.mic_unmute") return setMute(mic(), id == "stream.mic_mute");
    if (id == "stream.mute_desktop") {
        auto names = desktop();
        bool muted = true;
        for (const auto& src : state_.sources) {
            if (src.name == names.front()) {
                muted = !src.muted;
                break;
            }
        }
        for (const auto& name : names) setMute(name, muted);
        return;
    }
    if (id == "stream.desktop_mute" || id == "stream.desktop_unmute") {
        for (const auto& name : desktop()) setMute(name, id == "stream.desktop_mute");
        return;
    }
    if (id == "stream.chapter_marker") {
        auto r = direct("CreateRecordChapter");
        if (r.ok) return;
        if (r.code == 501) throw failed("OBS isn't recording.");
        throw failed("OBS adds chapter markers only to Hybrid MP4 and Hybrid MOV recordings: Settings › Output › Recording Format.");
    }
    if (id == "stream.split_recording") {
        auto r = direct("SplitRecordFile");
        if (r.ok) return;
        if (r.code == 501) throw failed("OBS isn't recording.");
        throw failed("Turn on automatic file splitting in OBS first: Settings › Output › Recording.");
    }
    if (id == "stream.switch_scene") {
        auto text = params.is_object() ? obsText(params, "scene") : std::nullopt;
        if (!text || text->empty()) throw RunFailure("bad_request");
        auto names = scenes();
        auto found = std::find(names.begin(), names.end(), *text);
        if (found == names.end())
            found = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return obsLower(n) == obsLower(*text); });
        if (found == names.end())
            throw RunFailure("not_found", std::nullopt, "OBS has no scene called “" + *text + "”.");
        return (void)ask("SetCurrentProgramScene", Message{{"sceneName", *found}});
    }
    if (id == "stream.set_source_volume") {
        auto raw = params.is_object() ? params.find("level") : params.end();
        if (raw == params.end() || !raw->is_number_integer()) throw RunFailure("bad_request");
        const std::int64_t level = raw->get<std::int64_t>();
        if (level < 0 || level > 100) throw RunFailure("bad_request");
        auto name = source();
        auto db = StreamLevels::db(level);
        if (!db) return (void)ask("SetInputVolume", Message{{"inputName", name}, {"inputVolumeMul", 0.0}});
        return (void)ask("SetInputVolume", Message{{"inputName", name}, {"inputVolumeDb", *db}});
    }
    if (id == "stream.mute_source" || id == "stream.unmute_source") return setMute(source(), id == "stream.mute_source");
    if (id.rfind("stream.scene_", 0) == 0) {
        if (auto number = obsSceneNumber(id.substr(13))) {
            const long long n = *number;
            auto names = scenes();
            if (n < 1 || static_cast<std::size_t>(n) > names.size()) {
                throw RunFailure("not_found", std::nullopt,
                                 names.size() == 1 ? std::string("OBS has only 1 scene.")
                                                   : "OBS has only " + std::to_string(names.size()) + " scenes.");
            }
            return (void)ask("SetCurrentProgramScene", Message{{"sceneName", names[static_cast<std::size_t>(n - 1)]}});
        }
    }
    throw failed("Not built yet in this test version");
}

}  // namespace corvane
