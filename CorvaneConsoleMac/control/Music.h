#pragma once
// Music and Spotify driven by AppleScript: moving the playing track, its repeat mode and
// shuffle, and scripts written for whichever player was used last. Spotify is always asked
// first, then Music.
//
// Main queue only, with the action engine; the scripts block until the player answers. Failures
// are thrown as RunFailure.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane {

class Scripts;

class Music {
public:
    static constexpr const char* spotify = "com.spotify.client";
    static constexpr const char* music = "com.apple.Music";

    struct Needs {
        // Bundle identifiers, the app in front most recently first.
        std::function<std::vector<std::string>()> recentApps;
        // Presses a key combination as the engine's "keys" step does.
        std::function<void(const std::string&)> keys;
        // Whether the screen is locked at this moment.
        std::function<bool()> screenLocked;
    };

    Music(bool dryRun, const Scripts& scripts, LogFunction log, Needs needs);

    // The script for the player used last: `musicBody` for Music, `spotifyBody` for Spotify,
    // addressed by the player's name.
    std::string musicScript(const std::string& musicBody, const std::string& spotifyBody) const;
    // Moves the track of the player in front or playing by `seconds`; without one, presses the
    // arrow key so the front app seeks by its own rules.
    void seek(std::int64_t seconds);
    // "off", "all" or "one".
    void setRepeat(const std::string& mode);
    void setShuffle(bool on);
    // Whether the player with this identifier says it plays; false in dry run.
    bool isPlaying(const std::string& bundleID) const;
    // The running player to address: the one playing, else the one used last, else the first.
    std::string musicPlayer() const;

private:
    bool asksPlaying(const std::string& bundleID) const;

    const bool dryRun_;
    const Scripts& scripts_;
    const LogFunction log_;
    const Needs needs_;
};

}  // namespace corvane
