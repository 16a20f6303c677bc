/*
 * Keeps the state of the streaming app and builds the phone's message from it. Reports from either
 * app are read leniently: a field that is missing or of the wrong type falls back to a default
 * instead of failing. Clocks are stored as starting moments, not as counters, so message() can
 * work out the seconds for whatever moment it is given. The recording clock is recBase, the time
 * already collected, plus the stretch since recSince, which is empty during a pause.
 */
#include "CorvaneCore/streaming/StreamState.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace corvane {

namespace {

double roundHalfAway(double v) { return std::round(v); }

std::optional<std::string> textAt(const Message& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A JSON integer (not a boolean, not a fraction).
std::optional<std::int64_t> integerAt(const Message& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

double secondsBetween(StreamTime from, StreamTime to) {
    return std::chrono::duration<double>(to - from).count();
}

// The moment `seconds` before now. The clamp to a billion seconds, about 31 years, keeps the
// conversion within the clock's range, and NaN has to go first because clamp would let it through.
StreamTime minus(StreamTime now, double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -1e9, 1e9);
    return now - std::chrono::duration_cast<StreamTime::duration>(std::chrono::duration<double>(seconds));
}

// Whole seconds counted toward zero, never below 0.
std::int64_t wholeSeconds(double s) {
    if (!std::isfinite(s) || s <= 0) return 0;
    // The cap lies below the largest 64-bit integer, so the cast is always defined. 12.9 becomes
    // 12.
    return static_cast<std::int64_t>(std::min(s, 9.0e15));
}

// Counts bytes, not characters: 50 two-byte letters just fit. Longer names are left out of the
// message, not cut, which could split a character.
bool fits(const std::string& name) { return name.size() <= StreamState::maxNameBytes; }

// "2024-05-01T12:00:00.123Z", "+02:00" offsets too; `fraction` says whether the seconds carry one.
std::optional<StreamTime> parseInternetTime(const std::string& text, bool fraction) {
    // Gives nothing when the text is too short, so the fixed positions below can be read before
    // the length is checked.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > text.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), s = digits(17, 2);
    if (!Y || !M || !D || !h || !m || !s || text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // Second 60 is let through for leap seconds.
    if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
    std::size_t at = 19;
    double frac = 0;
    if (fraction) {
        if (at >= text.size() || text[at] != '.') return std::nullopt;
        ++at;
        double scale = 0.1;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Each digit weighs a tenth of the one before: ".123" adds 0.1, 0.02 and 0.003.
            frac += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int offset = 0;
    // Nothing to do for Z, as the offset is already 0; it has to be the last character.
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        // "+02:00" gives 7200 and "-05:30" gives -19800. The offset is subtracted below, so
        // 12:00+02:00 becomes 10:00 UTC.
        offset = (*oh * 60 + *om) * 60 * (text[at] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = *Y - 1900;
    tm.tm_mon = *M - 1;
    tm.tm_mday = *D;
    tm.tm_hour = *h;
    tm.tm_min = *m;
    tm.tm_sec = *s;
    // timegm reads the fields as UTC, where mktime would apply the computer's own time zone.
    std::time_t t = timegm(&tm);
    return StreamTime(std::chrono::seconds(t - offset)) +
           std::chrono::duration_cast<StreamTime::duration>(std::chrono::duration<double>(frac));
}

// A missing or unreadable time and one that lies in the future all give 0. Both forms are tried
// because the parser either demands a fraction or rejects one.
double secondsSince(const Message& model, const char* key, StreamTime now) {
    auto text = textAt(model, key);
    if (!text) return 0;
    auto at = parseInternetTime(*text, true);
    if (!at) at = parseInternetTime(*text, false);
    if (!at) return 0;
    return std::max(0.0, secondsBetween(*at, now));
}

}  // namespace

namespace StreamLevels {

// For example level 50: 17^-0.5 is about 0.2425, times 102 is 24.74, so about -18.74 dB. The ends
// are returned directly, free of rounding error.
std::optional<double> db(std::int64_t level) {
    if (level <= 0) return std::nullopt;
    if (level >= 100) return 0.0;
    return 6.0 - 102.0 * std::pow(17.0, -static_cast<double>(level) / 100.0);
}

std::int64_t level(std::optional<double> db) {
    if (!db || std::isnan(*db) || *db <= -96.0) return 0;
    if (*db >= 0.0) return 100;
    // The inverse of db(): for -18.74, 102 / 24.74 is about 4.123, and its logarithm over that of
    // 17 is 0.5, so level 50. The checks above keep the quotient between 1 and 17 and so the level
    // between 0 and 100.
    return static_cast<std::int64_t>(roundHalfAway(100.0 * std::log(102.0 / (6.0 - *db)) / std::log(17.0)));
}

std::optional<double> round(std::optional<double> value, double step) {
    if (!value || !std::isfinite(*value) || !(step > 0)) return std::nullopt;
    // Works with the number of steps in one unit: step 0.5 gives k = 2, so -18.74 becomes -37.48,
    // then -37, then -18.5. A step above 2 makes k 0, which would divide by zero, and gives
    // nothing.
    double k = roundHalfAway(1.0 / step);
    if (k == 0) return std::nullopt;
    return roundHalfAway(*value * k) / k;
}

}  // namespace StreamLevels

Message StreamSource::json() const {
    Message out = Message::object();
    out["name"] = name;
    out["kind"] = kind;
    out["muted"] = muted;
    // A reported fader position wins over the one worked out from decibels, and is clamped because
    // it comes from outside.
    out["level"] = level ? std::clamp<std::int64_t>(*level, 0, 100) : StreamLevels::level(db);
    // Infinite, NaN or absurdly large values are sent as null; -18.74 is sent as -18.7.
    if (db && std::isfinite(*db) && std::fabs(*db) < 1e12)
        out["db"] = roundHalfAway(*db * 10.0) / 10.0 + 0.0;  // never "-0"
    else
        out["db"] = nullptr;
    return out;
}

std::string StreamSource::obsKind(const std::string& k, std::optional<std::int64_t> captureType) {
    if (k == "coreaudio_input_capture" || k == "wasapi_input_capture" || k == "pulse_input_capture" ||
        k == "alsa_input_capture" || k == "jack_input_client")
        return "mic";
    if (k == "coreaudio_output_capture" || k == "wasapi_output_capture" || k == "pulse_output_capture")
        return "desktop";
    if (k == "wasapi_process_output_capture") return "app";
    // Only capture type 1 is a single app; a missing type counts as desktop.
    if (k == "sck_audio_capture") return captureType == 1 ? "app" : "desktop";
    return "other";
}

bool StreamState::sameForPhone(const StreamState& other) const {
    // Compares copies with the clock fields blanked, so a field added to the struct later is
    // compared without a change here. Starting, stopping and pausing still show through the flags.
    StreamState a = *this, b = other;
    a.liveSince.reset();
    b.liveSince.reset();
    a.recSince.reset();
    b.recSince.reset();
    a.recBase = 0;
    b.recBase = 0;
    return a == b;
}

Message StreamState::message(StreamTime now) const {
    Message out = Message::object();
    out["t"] = "streaming";
    out["connected"] = connected;
    if (app) out["app"] = *app;
    // While disconnected, scenes, outputs and sources are left out even if the state still holds
    // old ones, and a problem is sent only along with its app.
    if (!connected) {
        if (app && problem) out["problem"] = *problem;
        return out;
    }
    if (version) out["version"] = *version;
    Message names = Message::array();
    for (const auto& name : scenes) {
        // The limit counts names already accepted, so one that is too long doesn't use up a place.
        if (names.size() >= maxScenes) break;
        if (fits(name)) names.push_back(name);
    }
    out["scenes"] = std::move(names);
    // Sent even when the current scene lies beyond the names that made it into the list.
    if (scene && fits(*scene)) out["scene"] = *scene;
    out["live"] = live;
    if (live) out["live_s"] = liveSince ? wholeSeconds(secondsBetween(*liveSince, now)) : 0;
    out["recording"] = recording;
    if (recording) {
        // With 90 seconds collected and 30.5 more since recSince this is 120.5, sent as 120. While
        // paused only recBase counts, so the number stands still.
        double s = recBase + (recSince ? secondsBetween(*recSince, now) : 0.0);
        out["rec_s"] = wholeSeconds(s);
        out["paused"] = paused;
    }
    // An unknown replay buffer is sent as null, whereas an unknown virtual camera leaves its key
    // out.
    out["replay"] = replay ? Message(*replay) : Message(nullptr);
    if (virtualCam) out["virtual_cam"] = *virtualCam;
    Message list = Message::array();
    for (const auto& source : sources) {
        if (list.size() >= maxSources) break;
        if (fits(source.name)) list.push_back(source.json());
    }
    out["sources"] = std::move(list);
    return out;
}

void StreamState::streamStarted(double secondsSoFar, StreamTime now) {
    live = true;
    // Moving the start back by the time already run lets the clock go on without further reports.
    liveSince = minus(now, secondsSoFar);
}

void StreamState::streamStopped() {
    live = false;
    liveSince.reset();
}

void StreamState::recordStarted(double secondsSoFar, bool isPaused, StreamTime now) {
    recording = true;
    paused = isPaused;
    // A recording met while already paused keeps its time here with no running stretch, so the
    // clock waits for recordResumed().
    recBase = std::isfinite(secondsSoFar) ? secondsSoFar : 0;
    if (isPaused)
        recSince.reset();
    else
        recSince = now;
}

void StreamState::recordPaused(StreamTime now) {
    // A repeated pause changes nothing, so no time is added twice.
    if (!recording || paused) return;
    // Banks the stretch that just ended: a pause after 40 seconds leaves 40 in recBase, and 10
    // seconds after resuming the clock shows 50.
    if (recSince) recBase += secondsBetween(*recSince, now);
    recSince.reset();
    paused = true;
}

void StreamState::recordResumed(StreamTime now) {
    if (!recording || !paused) return;
    paused = false;
    recSince = now;
}

void StreamState::recordStopped() {
    recording = false;
    paused = false;
    recBase = 0;
    recSince.reset();
}

std::vector<std::string> StreamState::scenesTopFirst(const Message& obsScenes) {
    // Holds pointers into obsScenes, so nothing is copied for sorting.
    std::vector<std::pair<std::int64_t, const Message*>> keyed;
    if (obsScenes.is_array()) {
        std::int64_t position = 0;
        for (const auto& element : obsScenes) {
            // A scene without an index takes its place in the list, as if the list ran from the
            // bottom up.
            keyed.emplace_back(integerAt(element, "sceneIndex").value_or(position), &element);
            ++position;
        }
    }
    // Highest index first, so 0, 1, 2 comes out as 2, 1, 0. The stable sort keeps scenes with
    // equal keys in list order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> names;
    for (const auto& [key, element] : keyed) {
        if (auto name = textAt(*element, "sceneName")) names.push_back(std::move(*name));
    }
    return names;
}

// Replaces the stream, recording and replay fields whole, so it can be called again with each new
// model. A model that lacks the status fields reads as everything stopped.
void StreamState::streamlabs(const Message& model, StreamTime now) {
    const std::string streaming = textAt(model, "streamingStatus").value_or("");
    // Reconnecting still counts as live, so a short dropout doesn't reset the phone's clock.
    if (streaming == "live" || streaming == "reconnecting")
        streamStarted(secondsSince(model, "streamingStatusTime", now), now);
    else
        streamStopped();
    if (textAt(model, "recordingStatus") == "recording") {
        recording = true;
        paused = false;
        // Assigned, not added: the time since the recording began is computed afresh from the
        // model, and recSince carries it on from now.
        recBase = secondsSince(model, "recordingStatusTime", now);
        recSince = now;
    } else {
        recordStopped();
    }
    const std::string replayStatus = textAt(model, "replayBufferStatus").value_or("");
    replay = replayStatus == "running" || replayStatus == "saving";
}

std::string StreamState::streamlabsKind(const std::string& type, std::optional<std::int64_t> channel) {
    if (channel) {
        if (*channel >= 3 && *channel <= 6) return "mic";
        if (*channel == 1 || *channel == 2) return "desktop";
    }
    // Reached without a channel or with one outside 1 to 6. No capture type is known here, so
    // "sck_audio_capture" comes out as "desktop".
    return StreamSource::obsKind(type, std::nullopt);
}

std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>> StreamState::streamlabsScenes(
    const Message* result) {
    std::vector<std::pair<std::string, std::string>> list;
    if (!result || !result->is_object()) return {list, std::nullopt};
    auto order = result->find("displayOrder");
    auto scenes = result->find("scenes");
    if (order != result->end() && order->is_array()) {
        for (const auto& id : *order) {
            // The scenes are looked up by id, so the order comes from displayOrder alone. Ids
            // without an entry or a name are skipped.
            if (!id.is_string() || scenes == result->end() || !scenes->is_object()) continue;
            auto entry = scenes->find(id.get<std::string>());
            if (entry == scenes->end()) continue;
            if (auto name = textAt(*entry, "name")) list.emplace_back(id.get<std::string>(), std::move(*name));
        }
    }
    // The active id is passed on as reported, even if its scene was skipped above, so callers
    // can't count on finding it in the list.
    return {list, textAt(*result, "activeSceneId")};
}

}  // namespace corvane
