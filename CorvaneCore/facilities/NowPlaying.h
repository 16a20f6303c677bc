#pragma once
// What plays on the Mac and when phones hear of it. `NowPlayingInfo` is one reading of the current
// track, from the now-playing helper or from Music and Spotify; `NowPlayingTracker` turns the
// readings taken once a second into "now_playing" pushes: a reading goes out when its change key
// differs from the last one pushed or its position jumped, and each cover image goes out once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneCore/link/Messages.h"
#include "CorvaneCore/link/Types.h"

namespace corvane {

struct NowPlayingInfo {
    bool playing = false;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> app;  // display name of the player
    std::optional<double> position;  // seconds from the start
    std::optional<double> duration;  // seconds
    std::optional<double> rate;      // 1 is normal speed
    bool canSeek = false;
    std::optional<std::string> artID;  // twelve lowercase hexadecimal digits
    std::optional<Bytes> art;          // JPEG
    bool limited = false;              // only Music and Spotify can be seen
    std::optional<std::string> repeatMode;
    std::optional<bool> shuffle;

    bool operator==(const NowPlayingInfo&) const = default;
};

class NowPlayingTracker {
public:
    using Time = std::chrono::steady_clock::time_point;

    // The largest cover image a push carries, in bytes before encoding.
    static constexpr std::size_t maxArtBytes = 9216;

    // The complete "now_playing" message when the phones should hear of this reading (and the
    // reading is then recorded as pushed), else nothing.
    std::optional<Message> next(const NowPlayingInfo& info, Time now);
    // The next reading is pushed whatever it holds, with its cover image again.
    void reset();

    // The change key of a reading: what, besides the position, makes a push.
    static std::string changeKey(const NowPlayingInfo& info);

private:
    static std::string keyOf(const NowPlayingInfo& info, const std::string& shownTitle);

    std::optional<std::string> lastKey_;
    std::optional<double> lastPosition_;
    Time lastAt_{};
    double lastRate_ = 1.0;
    bool lastPlaying_ = false;
    std::optional<std::string> artSent_;
};

// The reading a helper line gives, `age` seconds after it arrived: its title, artist, album,
// duration, and its position moved on at its rate while playing. Nothing when it has no title.
// The app, the art and the repeat and shuffle modes are the watcher's to add.
std::optional<NowPlayingInfo> readingOfHelperLine(const Message& line, double age);

namespace NowPlayingArt {
// Names one track for the cover caches: title, artist and album (empty when missing) joined by
// U+001F.
std::string trackKey(std::string_view title, const std::optional<std::string>& artist,
                     const std::optional<std::string>& album);
// The first six bytes of the key's SHA-256, as twelve lowercase hexadecimal digits.
std::string artID(std::string_view trackKey);
}  // namespace NowPlayingArt

}  // namespace corvane
