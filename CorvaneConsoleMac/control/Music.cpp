/*
 * Steers Music and Spotify by building AppleScript text and passing it to Scripts. The methods
 * choose their player in different ways: setRepeat() and setShuffle() go through musicPlayer(),
 * which looks at what is running and playing, while musicScript() looks only at which player was
 * in front last. seek() takes the player in front, then a playing one, and otherwise falls back to
 * an arrow key.
 */
#include "CorvaneConsoleMac/control/Music.h"

#include <algorithm>
#include <set>

#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"

namespace corvane {

namespace {

// The order counts: musicPlayer() and seek() try the players in it, so Spotify wins a tie.
const std::vector<std::string>& players() {
    static const std::vector<std::string> ids{Music::spotify, Music::music};
    return ids;
}

std::string tellPrefix(const std::string& bundleID) { return "tell application id \"" + bundleID + "\""; }

std::set<std::string> runningIDs() {
    std::set<std::string> ids;
    for (const auto& app : platform::Workspace::shared().runningApplications())
        if (app.bundleIdentifier) ids.insert(*app.bundleIdentifier);
    return ids;
}

}  // namespace

Music::Music(bool dryRun, const Scripts& scripts, LogFunction log, Needs needs)
    : dryRun_(dryRun), scripts_(scripts), log_(std::move(log)), needs_(std::move(needs)) {}

// Asked directly rather than through the engine's runner: a player that can't answer simply
// doesn't count as playing.
bool Music::asksPlaying(const std::string& bundleID) const {
    // Telling an app that isn't running to do something would launch it, so musicPlayer() and
    // seek() check runningIDs() before they come here.
    platform::AppleScript script(tellPrefix(bundleID) + " to return (player state as string)");
    auto outcome = script.execute();
    return !outcome.error && outcome.result.stringValue == "playing";
}

bool Music::isPlaying(const std::string& bundleID) const { return !dryRun_ && asksPlaying(bundleID); }

std::string Music::musicPlayer() const {
    auto running = runningIDs();
    std::vector<std::string> candidates;
    for (const auto& id : players())
        if (running.contains(id)) candidates.push_back(id);
    // Candidates are running players only, so the scripts built on this answer don't start one.
    if (candidates.empty()) throw RunFailure("failed", std::nullopt, "Open Music or Spotify first.");
    if (!dryRun_)
        for (const auto& id : candidates)
            if (asksPlaying(id)) return id;
    // The list starts with the latest app, so its first candidate is the player used last.
    for (const auto& id : needs_.recentApps())
        if (std::find(candidates.begin(), candidates.end(), id) != candidates.end()) return id;
    return candidates.front();
}

// Doesn't check that the player runs. With neither player among the recent apps, Music is
// addressed.
std::string Music::musicScript(const std::string& musicBody, const std::string& spotifyBody) const {
    bool useSpotify = false;
    for (const auto& id : needs_.recentApps()) {
        if (id == spotify || id == music) {
            useSpotify = id == spotify;
            break;
        }
    }
    return std::string("tell application ") + (useSpotify ? "\"Spotify\"" : "\"Music\"") + "\n" +
           (useSpotify ? spotifyBody : musicBody) + "\nend tell";
}

void Music::seek(std::int64_t seconds) {
    auto running = runningIDs();
    std::optional<std::string> target;
    auto front = platform::Workspace::shared().frontmostApplication();
    // A player in front is taken even when paused; only the others have to be playing, which in
    // dry run none is.
    if (front && front->bundleIdentifier &&
        std::find(players().begin(), players().end(), *front->bundleIdentifier) != players().end()) {
        target = *front->bundleIdentifier;
    } else {
        for (const auto& id : players())
            if (running.contains(id) && isPlaying(id)) {
                target = id;
                break;
            }
    }
    if (!target) {
        // Arrow keys on the lock screen would reach nothing the user meant.
        if (needs_.screenLocked())
            throw RunFailure("failed", std::nullopt,
                             "While the Mac is locked, Back and Forward 10 s only work in Music and Spotify.");
        // Only the direction survives here: -10 and -60 both press "left" once.
        needs_.keys(seconds < 0 ? "left" : "right");
        return;
    }
    if (log_) log_("seek " + std::to_string(seconds) + " s in " + *target);
    // The parentheses keep a negative step valid in the sum. At position 4, a step of -10 gives 4
    // + (-10) = -6, which is raised to 0.
    scripts_.appleScript(tellPrefix(*target) + "\nset p to (player position) + (" + std::to_string(seconds) +
                         ")\nif p < 0 then set p to 0\nset player position to p\nend tell");
}

void Music::setRepeat(const std::string& mode) {
    const std::string player = musicPlayer();
    // Spotify's repeat is a plain switch, so "all" becomes true and "off" false, and "one" is
    // refused before a script is sent. Music takes the mode word itself, so it has to be one that
    // AppleScript knows there.
    if (player == spotify) {
        if (mode == "one")
            throw RunFailure("failed", std::nullopt, "Spotify on a Mac can only repeat the whole playlist.");
        scripts_.appleScript(tellPrefix(player) + " to set repeating to " + (mode == "all" ? "true" : "false"));
    } else {
        scripts_.appleScript(tellPrefix(player) + " to set song repeat to " + mode);
    }
    if (log_) log_("repeat " + mode + " in " + player);
}

void Music::setShuffle(bool on) {
    const std::string player = musicPlayer();
    scripts_.appleScript(tellPrefix(player) + " to set " + (player == spotify ? "shuffling" : "shuffle enabled") +
                         " to " + (on ? "true" : "false"));
    if (log_) log_(std::string("shuffle ") + (on ? "on" : "off") + " in " + player);
}

}  // namespace corvane
