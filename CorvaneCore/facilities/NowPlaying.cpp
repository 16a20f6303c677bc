/*
 * Decides which readings become pushes and builds the message for them. `next` compares a
 * reading's key and position with those of the last push, held in the tracker's fields, and
 * overwrites them only when it pushes; `reset` forgets enough of them to force a push.
 * `readingOfHelperLine` makes a reading from one line of helper JSON, and the functions in
 * `NowPlayingArt` derive a stable cover ID from a track's texts.
 */
#include "CorvaneCore/facilities/NowPlaying.h"

#include <cmath>
#include <cstdio>

#include <sodium.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/requests/Characters.h"

namespace corvane {

namespace {

constexpr char unitSeparator = '\x1F';
constexpr std::size_t maxTitleCharacters = 200;
constexpr std::size_t maxAppCharacters = 60;
// In seconds: how far a position may stray from where steady playback would have brought it before
// it counts as a jump.
constexpr double positionJump = 2.0;

std::string shownTitle(const NowPlayingInfo& info) {
    return info.title ? std::string(Characters::trimmed(*info.title)) : std::string();
}

bool hasDuration(const NowPlayingInfo& info) { return info.duration && *info.duration > 0; }

const char* flag(bool value) { return value ? "true" : "false"; }

// Whole seconds, halves away from zero, written without a fraction. Any double prints: an
// infinite duration reads "inf" rather than overflowing an integer.
std::string wholeSeconds(double value) {
    // The largest double has 309 digits before the point, so 400 bytes hold any value with its
    // sign and terminator.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", std::round(value));
    return text;
}

// Every different rate gives a different text.
std::string exactDecimal(double value) {
    char text[64];
    // Seventeen significant digits are enough to tell any two doubles apart.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// With a scale of 10, 12.34 becomes 123.4, then 123, then 12.3.
double roundedTo(double value, double scale) { return std::round(value * scale) / scale; }

// The first `characters` user-perceived characters. A text of no more bytes than that has no more
// characters either, and is whole without asking the break rules, the dearest step of a push.
std::string_view firstCharacters(std::string_view text, std::size_t characters) {
    return text.size() <= characters ? text : Characters::firstCharacters(text, characters);
}

// Trimming comes first, so that leading white space does not use up the characters allowed.
std::string cut(std::string_view text, std::size_t characters) {
    return std::string(firstCharacters(Characters::trimmed(text), characters));
}

}  // namespace

std::string NowPlayingTracker::changeKey(const NowPlayingInfo& info) { return keyOf(info, shownTitle(info)); }

// Joins the fields in a fixed order, an absent one as empty text, so a value keeps its place and
// cannot be mistaken for its neighbour's. Without a title only `limited` counts, so other fields
// may change while nothing is shown without causing a push. Duration enters in whole seconds,
// which hides small wobbles in what the player reports.
std::string NowPlayingTracker::keyOf(const NowPlayingInfo& info, const std::string& title) {
    const std::string sep(1, unitSeparator);
    if (title.empty()) return "off" + sep + flag(info.limited);
    std::string key;
    auto add = [&](std::string_view field, bool first = false) {
        if (!first) key += unitSeparator;
        key += field;
    };
    add(flag(info.playing), true);
    add(title);
    add(info.artist.value_or(""));
    add(info.album.value_or(""));
    add(info.app.value_or(""));
    add(hasDuration(info) ? wholeSeconds(*info.duration) : "");
    add(info.rate ? exactDecimal(*info.rate) : "");
    add(flag(info.canSeek));
    add(info.artID.value_or(""));
    add(flag(info.limited));
    add(info.repeatMode.value_or(""));
    add(info.shuffle ? flag(*info.shuffle) : "");
    return key;
}

std::optional<Message> NowPlayingTracker::next(const NowPlayingInfo& info, Time now) {
    const std::string title = shownTitle(info);
    const std::string key = keyOf(info, title);
    // A position that is not a finite number counts as none for the jump test, or it would never
    // be near the last one and push every second.
    const std::optional<double> position =
        info.position && std::isfinite(*info.position) ? info.position : std::nullopt;
    // With an unchanged key only a jump in position can cause a push, and that needs a title and a
    // usable position both now and at the last push.
    if (lastKey_ && *lastKey_ == key) {
        if (title.empty() || !position || !lastPosition_) return std::nullopt;
        // The expected position moves on only if the last push was playing. Pushed at 10 s with
        // rate 1.5, a track is expected at 16 s four seconds later: a reading of 17.9 stays quiet,
        // one of 18 is pushed.
        double expected = *lastPosition_;
        if (lastPlaying_) expected += std::chrono::duration<double>(now - lastAt_).count() * lastRate_;
        if (std::fabs(*position - expected) < positionJump) return std::nullopt;
    }

    // Reached only when pushing, so later positions are measured against the last push and not the
    // last reading. Slow drift therefore adds up until it reaches the limit, instead of being
    // forgiven each second.
    lastKey_ = key;
    lastPosition_ = title.empty() ? std::nullopt : position;
    lastAt_ = now;
    // A missing, zero or negative rate counts as normal speed when predicting the position.
    lastRate_ = info.rate && *info.rate > 0 ? *info.rate : 1.0;
    lastPlaying_ = info.playing;

    Message msg = Message::object();
    msg["t"] = "now_playing";
    msg["playing"] = info.playing && !title.empty();
    if (info.limited) msg["limited"] = true;
    if (title.empty()) return msg;

    msg["title"] = std::string(firstCharacters(title, maxTitleCharacters));
    if (info.artist && !info.artist->empty()) msg["artist"] = cut(*info.artist, maxTitleCharacters);
    if (info.album && !info.album->empty()) msg["album"] = cut(*info.album, maxTitleCharacters);
    if (info.app && !info.app->empty()) msg["app"] = cut(*info.app, maxAppCharacters);
    if (hasDuration(info)) {
        const double duration = *info.duration;
        if (info.position) {
            double position = *info.position;
            // The position is forced into 0 to the duration: NaN and negative values give 0, and
            // an infinite one gives the duration. This uses the raw reading, not the filtered
            // `position` above, and a track without a duration sends no position at all.
            if (std::isnan(position) || position <= 0) position = 0;
            if (position > duration) position = duration;
            msg["position_s"] = roundedTo(position, 10);
        }
        msg["duration_s"] = roundedTo(duration, 10);
    }
    if (info.rate && *info.rate > 0 && *info.rate != 1.0) msg["rate"] = roundedTo(*info.rate, 100);
    if (info.canSeek && hasDuration(info)) msg["can_seek"] = true;
    if (info.repeatMode && (*info.repeatMode == "off" || *info.repeatMode == "all" || *info.repeatMode == "one"))
        msg["repeat"] = *info.repeatMode;
    if (info.shuffle) msg["shuffle"] = *info.shuffle;
    if (info.artID) {
        msg["art_id"] = *info.artID;
        // Only the latest ID is remembered, so going from cover A to B and back to A sends A's
        // image again. While the ID stays the same, later pushes carry `art_id` alone.
        if (artSent_ != info.artID) {
            artSent_ = info.artID;
            if (info.art && !info.art->empty() && info.art->size() <= maxArtBytes)
                msg["art"] = ContentBase64::encode(*info.art);
        }
    }
    return msg;
}

// The position fields may keep their old values: without `lastKey_` the comparison is skipped, and
// the next push overwrites them.
void NowPlayingTracker::reset() {
    lastKey_.reset();
    artSent_.reset();
}

std::optional<NowPlayingInfo> readingOfHelperLine(const Message& line, double age) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = line.find(key);
        if (it == line.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto number = [&](const char* key) -> std::optional<double> {
        auto it = line.find(key);
        if (it == line.end() || !it->is_number()) return std::nullopt;
        // A number too large for a double reads as infinite: no phone message could carry it.
        const double value = it->get<double>();
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    };
    // Checked before either lambda runs, since both look up keys and need an object.
    if (!line.is_object()) return std::nullopt;
    NowPlayingInfo info;
    info.title = text("title");
    if (!info.title || info.title->empty()) return std::nullopt;
    auto playing = line.find("playing");
    info.playing = playing != line.end() && playing->is_boolean() && playing->get<bool>();
    auto rate = number("rate");
    info.position = number("position");
    // The helper's position is as old as the line, so a playing track is moved on: 30 s at rate
    // 1.5, read 2 s later, gives 33 s. A missing rate counts as 1, and a paused track stays put.
    if (info.position && info.playing) *info.position += age * rate.value_or(1.0);
    info.duration = number("duration");
    info.artist = text("artist");
    info.album = text("album");
    if (info.playing) info.rate = rate;
    info.canSeek = info.duration && *info.duration > 0;
    return info;
}

namespace NowPlayingArt {

// Both separators are written even when a field is missing, so title "A" with artist "B" and title
// "A" with album "B" give different keys.
std::string trackKey(std::string_view title, const std::optional<std::string>& artist,
                     const std::optional<std::string>& album) {
    std::string key(title);
    key += unitSeparator;
    key += artist.value_or("");
    key += unitSeparator;
    key += album.value_or("");
    return key;
}

std::string artID(std::string_view trackKey) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(trackKey.data()), trackKey.size());
    return hexEncode(Bytes(digest, digest + 6));
}

}  // namespace NowPlayingArt

}  // namespace corvane
