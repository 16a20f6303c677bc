#pragma once
// What is playing on this Mac, and the tracker that decides when phones hear about it.
#include <chrono>
#include <optional>
#include <string>

#include "CorvaneCore/link/Types.h"

namespace corvane {

// One reading of the current track, as the now-playing watcher assembles it. The server passes
// it on to its tracker without looking inside.
struct NowPlayingInfo {
    bool playing = false;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> app;
    std::optional<double> position;
    std::optional<double> duration;
    std::optional<double> rate;
    bool canSeek = false;
    std::optional<std::string> artID;
    std::optional<Bytes> art;
    bool limited = false;
    std::optional<std::string> repeatMode;
    std::optional<bool> shuffle;
};

// Kept by the server for the "now_playing" push. A fresh tracker has pushed nothing yet.
struct NowPlayingTracker {
    static constexpr std::size_t maxArtBytes = 9216;

    std::optional<std::string> lastKey;
    std::optional<double> lastPosition;
    std::chrono::system_clock::time_point lastAt{};  // the distant past
    double lastRate = 1.0;
    bool lastPlaying = false;
    std::optional<std::string> artSent;

    // The next reading then goes out whole, with its art.
    void reset() {
        lastKey.reset();
        artSent.reset();
    }
};

}  // namespace corvane
