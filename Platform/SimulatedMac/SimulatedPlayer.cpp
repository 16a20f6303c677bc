// The simulated Mac's players and presentation app as scripts reach them: Music plays the track
// the stand-in media framework reports (the same scenario file, read afresh for each script), so
// a reading through Music agrees with the framework's; Spotify is not running; Keynote has a
// presentation open with a few slides and their notes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/MediaRemote/StandInFramework/Scenario.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

namespace {

namespace PlayerScenario = NowPlayingScenario;

constexpr const char* musicTarget = "tell application id \"com.apple.Music\"";
constexpr const char* spotifyTarget = "tell application id \"com.spotify.client\"";
constexpr std::string_view seekPrefix = "tell application id \"com.apple.Music\" to set player position to ";
// A cover bigger than this is not one a player hands out; reading it whole would not be bounded.
constexpr std::uintmax_t maxArtworkBytes = 8 * 1024 * 1024;

struct Slide {
    const char* notes;
};
constexpr Slide presentation[] = {
    {"Welcome everyone.\nIntroduce the team."},
    {"Three things changed this year.\nPause for questions."},
    {"Show the demo on the big screen."},
    {"Thank the audience.\nPoint to the feedback form."},
};
constexpr int currentSlide = 2;

// Where the running program's media framework sits, beside the program: its scenario is the one
// the framework reads. No file there: the framework's default track, as the framework plays it.
std::string scenarioFolder() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : (exe.parent_path() / "MediaRemote.framework").string();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

AppleEventDescriptor text(std::string value) { return {std::move(value), {}, {}}; }

AppleEventDescriptor list(std::vector<std::string> texts) {
    AppleEventDescriptor result;
    for (auto& value : texts) result.items.push_back(text(std::move(value)));
    return result;
}

std::string numberText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

AppleScript::Outcome failure(int number, std::string message) { return {{}, AppleScriptError{number, std::move(message)}}; }

// Music plays the scenario's track unless the scenario names another app as the player.
bool musicPlays(const PlayerScenario::Fields& fields) {
    auto bundle = fields.find("bundle");
    auto title = fields.find("title");
    return PlayerScenario::number(fields, "pid").value_or(0) != 0 && title != fields.end() && !title->second.empty() &&
           (bundle == fields.end() || bundle->second == "com.apple.Music");
}

std::string field(const PlayerScenario::Fields& fields, const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Music's repeat and shuffle, as the phone's steps set them; scripts are answered under the
// stand-in's lock, so one at a time.
std::string musicRepeat = "all";
bool musicShuffle = false;

std::optional<AppleScript::Outcome> answerMusic(std::string_view script) {
    // A one-line tell inside a bounded wait is the tell itself.
    constexpr std::string_view waitStart = "with timeout of 2 seconds\n", waitEnd = "\nend timeout";
    if (script.starts_with(waitStart) && script.ends_with(waitEnd))
        script = script.substr(waitStart.size(), script.size() - waitStart.size() - waitEnd.size());
    const std::string folder = scenarioFolder();
    if (script.starts_with(seekPrefix)) {
        auto fields = PlayerScenario::read(folder);
        if (!musicPlays(fields)) return failure(-1728, "Can't set player position: no current track.");
        PlayerScenario::setPosition(fields, std::strtod(std::string(script.substr(seekPrefix.size())).c_str(), nullptr));
        if (!PlayerScenario::write(folder, fields)) return failure(-10000, "Music couldn't move the position.");
        return AppleScript::Outcome{};
    }
    if (script == "tell application \"Music\"\nset shuffle enabled to not shuffle enabled\nend tell" ||
        script == std::string(musicTarget) + "\nset shuffle enabled to not shuffle enabled\nend tell") {
        musicShuffle = !musicShuffle;
        return AppleScript::Outcome{};
    }
    if (!script.starts_with(musicTarget)) return std::nullopt;
    const std::string_view rest = script.substr(std::string_view(musicTarget).size());
    for (const char* mode : {"off", "one", "all"})
        if (rest == std::string(" to set song repeat to ") + mode) {
            musicRepeat = mode;
            return AppleScript::Outcome{};
        }
    const auto fields = PlayerScenario::read(folder);
    const bool playing = PlayerScenario::number(fields, "playing").value_or(0) != 0;
    if (rest == " to return (player state as string)")
        return AppleScript::Outcome{text(!musicPlays(fields) ? "stopped" : playing ? "playing" : "paused"), std::nullopt};
    if (contains(rest, "set t to current track") && contains(rest, "return {player state as string, name of t")) {
        if (!musicPlays(fields)) return AppleScript::Outcome{list({"stopped"}), std::nullopt};
        return AppleScript::Outcome{
            list({playing ? "playing" : "paused", field(fields, "title"), field(fields, "artist"), field(fields, "album"),
                  numberText(PlayerScenario::number(fields, "duration").value_or(0)),
                  numberText(PlayerScenario::positionNow(fields))}),
            std::nullopt};
    }
    if (rest == " to return {song repeat as string, shuffle enabled}")
        return AppleScript::Outcome{list({musicRepeat, musicShuffle ? "true" : "false"}), std::nullopt};
    if (rest == " to return raw data of artwork 1 of current track") {
        const std::string art = field(fields, "artwork");
        std::error_code error;
        const auto path = std::filesystem::path(folder) / art;
        const auto size = art.empty() ? 0 : std::filesystem::file_size(path, error);
        if (!musicPlays(fields) || art.empty() || error || size == 0 || size > maxArtworkBytes)
            return failure(-1728, "Can't get artwork 1 of current track.");
        std::ifstream in(path, std::ios::binary);
        AppleEventDescriptor data;
        data.data.resize(size);
        if (!in.read(reinterpret_cast<char*>(data.data.data()), static_cast<std::streamsize>(size)))
            return failure(-1728, "Can't get artwork 1 of current track.");
        return AppleScript::Outcome{std::move(data), std::nullopt};
    }
    return std::nullopt;
}

std::optional<AppleScript::Outcome> answerKeynote(std::string_view script) {
    if (!contains(script, "presenter notes")) return std::nullopt;
    const int count = static_cast<int>(std::size(presentation));
    return AppleScript::Outcome{list({"false", "Quarterly Review.key", std::to_string(currentSlide),
                                      std::to_string(count), presentation[currentSlide - 1].notes}),
                                std::nullopt};
}

std::optional<AppleScript::Outcome> answerPlayerScript(const std::string& source) {
    const std::string_view script = source;
    if (contains(script, spotifyTarget) || contains(script, "tell application \"Spotify\"")) return failure(-600, "Application isn't running.");
    if (contains(script, "tell application id \"com.apple.Keynote\"") ||
        contains(script, "tell application id \"com.apple.iWork.Keynote\""))
        return answerKeynote(script);
    return answerMusic(script);
}

}  // namespace

void setUpPlayers() {
    auto& workspace = Workspace::shared();
    auto running = workspace.runningApplications();
    running.push_back({std::string("com.apple.Keynote"), std::string("Keynote"), keynotePid});
    workspace.setRunningApplications(std::move(running));
    musicRepeat = "all";
    musicShuffle = false;
    AppleScript::addResponder(answerPlayerScript);
}

}  // namespace corvane::platform::SimulatedMac
