// The simulated Mac's players and presentation app as scripts and media keys reach them: Music
// plays the track the stand-in media framework reports (the same scenario file, read afresh for
// each script), so a reading through Music agrees with the framework's, and what moves the track
// rewrites that file; Spotify is not running; Keynote has a presentation open with a few slides
// and their notes.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "Platform/AppKit/Workspace.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/CoreGraphics/Events.h"
#include "Platform/MediaRemote/StandInFramework/Scenario.h"
#include "Platform/SimulatedMac/SimulatedMac.h"

namespace corvane::platform::SimulatedMac {

namespace {

namespace PlayerScenario = NowPlayingScenario;

constexpr std::string_view musicByID = "tell application id \"com.apple.Music\"";
constexpr std::string_view musicByName = "tell application \"Music\"";
constexpr const char* spotifyTarget = "tell application id \"com.spotify.client\"";
constexpr std::string_view spotifyGuard = "if application \"Spotify\" is running then ";
constexpr std::string_view musicGuard = "if application \"Music\" is running then ";
constexpr const char* keynoteID = "com.apple.iWork.Keynote";
constexpr std::string_view keynoteTargets[] = {"tell application id \"com.apple.Keynote\"",
                                               "tell application id \"com.apple.iWork.Keynote\""};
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

// The players' own state. Scripts are answered under the stand-in's lock and media keys on the
// thread that posts them: both take this lock, which also keeps the scenario's rewrites whole.
struct Players {
    std::mutex mutex;
    std::string folder;
    std::string repeat = "all";
    bool shuffle = false;
    int slide = 2;
    bool presenting = false;
};

Players& players() {
    static Players instance;
    return instance;
}

// Where the running program's media framework sits, beside the program: its scenario is the one
// the framework reads. No file there: the framework's default track, as the framework plays it.
std::string folderBesideProgram() {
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

AppleScript::Outcome answer(AppleEventDescriptor result) { return {std::move(result), std::nullopt}; }

std::string numberText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

std::optional<double> numberIn(std::string_view value) {
    double number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return number;
}

AppleScript::Outcome notUnderstood(const char* app) {
    return AppleScript::failure(AppleScript::errorNotUnderstood,
                                std::string(app) + " got an error: It doesn't understand the message.");
}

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

// The one track plays in a loop: where it is now, within its length, however long ago the
// scenario was written.
double placeInLoop(const PlayerScenario::Fields& fields) {
    const double position = PlayerScenario::positionNow(fields);
    const double duration = PlayerScenario::number(fields, "duration").value_or(0);
    return duration > 0 && position > duration ? std::fmod(position, duration) : position;
}

// What a change to Music's track does: the scenario rewritten, which the media framework then
// reports; a failure when no track is current or the scenario can't be written.
template <class Change>
AppleScript::Outcome changeTrack(const char* what, Change change) {
    const std::string& folder = players().folder;
    auto fields = PlayerScenario::read(folder);
    if (!musicPlays(fields))
        return AppleScript::failure(AppleScript::errorNoSuchObject, std::string("Can't ") + what + ": no current track.");
    change(fields);
    if (!PlayerScenario::write(folder, fields))
        return AppleScript::failure(-10000, std::string("Music couldn't ") + what + ".");
    return AppleScript::Outcome{};
}

// The position stays where it is now and goes on from there only while playing.
AppleScript::Outcome setPlaying(std::optional<bool> playing) {
    return changeTrack("play", [playing](PlayerScenario::Fields& fields) {
        const bool now = PlayerScenario::number(fields, "playing").value_or(0) != 0;
        PlayerScenario::setPosition(fields, placeInLoop(fields));
        fields["playing"] = playing.value_or(!now) ? "1" : "0";
    });
}

// Within the track: before its start is its start, past its end its end.
AppleScript::Outcome moveTo(double seconds) {
    return changeTrack("set player position", [seconds](PlayerScenario::Fields& fields) {
        const double duration = PlayerScenario::number(fields, "duration").value_or(0);
        PlayerScenario::setPosition(fields, std::max(0.0, duration > 0 ? std::min(seconds, duration) : seconds));
    });
}

// The one track plays in a loop: the next track and the previous one are it, from its start.
AppleScript::Outcome restartTrack() {
    return changeTrack("change track", [](PlayerScenario::Fields& fields) {
        PlayerScenario::setPosition(fields, 0);
        fields["playing"] = "1";
    });
}

// The command of a script told to Music in one line ("tell … to command") or in a block.
std::optional<std::string_view> musicCommand(std::string_view script) {
    for (auto target : {musicByID, musicByName}) {
        if (!script.starts_with(target)) continue;
        auto rest = script.substr(target.size());
        if (rest.starts_with(" to ")) return rest.substr(4);
        constexpr std::string_view blockEnd = "\nend tell";
        if (rest.starts_with("\n") && rest.ends_with(blockEnd) && rest.size() > blockEnd.size())
            return rest.substr(1, rest.size() - 1 - blockEnd.size());
    }
    return std::nullopt;
}

std::optional<AppleScript::Outcome> answerMusic(std::string_view script) {
    // A one-line tell inside a bounded wait is the tell itself; so is one guarded by Music
    // running, which it always is here.
    constexpr std::string_view waitStart = "with timeout of 2 seconds\n", waitEnd = "\nend timeout";
    if (script.starts_with(waitStart) && script.ends_with(waitEnd))
        script = script.substr(waitStart.size(), script.size() - waitStart.size() - waitEnd.size());
    if (script.starts_with(musicGuard)) script.remove_prefix(musicGuard.size());
    auto command = musicCommand(script);
    if (!command) return std::nullopt;
    auto& state = players();
    const std::string_view c = *command;

    constexpr std::string_view absoluteSeek = "set player position to ";
    if (c.starts_with(absoluteSeek)) {
        auto seconds = numberIn(c.substr(absoluteSeek.size()));
        if (!seconds) return AppleScript::failure(AppleScript::errorCantMakeType, "Can't make it into type number.");
        return moveTo(*seconds);
    }
    constexpr std::string_view relativeSeek = "set p to (player position) + (";
    constexpr std::string_view relativeSeekEnd = ")\nif p < 0 then set p to 0\nset player position to p";
    if (c.starts_with(relativeSeek) && c.ends_with(relativeSeekEnd)) {
        auto seconds = numberIn(c.substr(relativeSeek.size(), c.size() - relativeSeek.size() - relativeSeekEnd.size()));
        if (!seconds) return AppleScript::failure(AppleScript::errorCantMakeType, "Can't make it into type number.");
        return moveTo(placeInLoop(PlayerScenario::read(state.folder)) + *seconds);
    }
    if (c == "set shuffle enabled to not shuffle enabled" || c == "set shuffle enabled to true" ||
        c == "set shuffle enabled to false") {
        state.shuffle = c.ends_with("true") || (c.ends_with("not shuffle enabled") && !state.shuffle);
        return AppleScript::Outcome{};
    }
    for (const char* mode : {"off", "one", "all"})
        if (c == std::string("set song repeat to ") + mode) {
            state.repeat = mode;
            return AppleScript::Outcome{};
        }
    if (c == "if song repeat is off then\nset song repeat to all\nelse if song repeat is all then\n"
             "set song repeat to one\nelse\nset song repeat to off\nend if") {
        state.repeat = state.repeat == "off" ? "all" : state.repeat == "all" ? "one" : "off";
        return AppleScript::Outcome{};
    }
    if (c == "play") return setPlaying(true);
    if (c == "pause") return setPlaying(false);
    if (c == "playpause") return setPlaying(std::nullopt);
    if (c == "next track" || c == "previous track" || c == "back track") return restartTrack();

    const auto fields = PlayerScenario::read(state.folder);
    const bool playing = PlayerScenario::number(fields, "playing").value_or(0) != 0;
    if (c == "set favorited of current track to true" || c == "set favorited of current track to false") {
        // Music keeps the mark with the track, which nothing here reads back: noted, and done.
        if (!musicPlays(fields)) return AppleScript::failure(AppleScript::errorNoSuchObject, "Can't get current track.");
        return AppleScript::Outcome{};
    }
    if (c == "return (player state as string)")
        return answer(text(!musicPlays(fields) ? "stopped" : playing ? "playing" : "paused"));
    if (contains(c, "set t to current track") && contains(c, "return {player state as string, name of t")) {
        if (!musicPlays(fields)) return answer(list({"stopped"}));
        return answer(list({playing ? "playing" : "paused", field(fields, "title"), field(fields, "artist"),
                            field(fields, "album"), numberText(PlayerScenario::number(fields, "duration").value_or(0)),
                            numberText(placeInLoop(fields))}));
    }
    if (c == "return {song repeat as string, shuffle enabled}")
        return answer(list({state.repeat, state.shuffle ? "true" : "false"}));
    if (c == "return raw data of artwork 1 of current track") {
        const std::string art = field(fields, "artwork");
        std::error_code error;
        const auto path = std::filesystem::path(state.folder) / art;
        const auto size = art.empty() ? 0 : std::filesystem::file_size(path, error);
        if (!musicPlays(fields) || art.empty() || error || size == 0 || size > maxArtworkBytes)
            return AppleScript::failure(AppleScript::errorNoSuchObject, "Can't get artwork 1 of current track.");
        std::ifstream in(path, std::ios::binary);
        AppleEventDescriptor data;
        data.data.resize(size);
        if (!in.read(reinterpret_cast<char*>(data.data.data()), static_cast<std::streamsize>(size)))
            return AppleScript::failure(AppleScript::errorNoSuchObject, "Can't get artwork 1 of current track.");
        return answer(std::move(data));
    }
    return notUnderstood("Music");
}

std::optional<AppleScript::Outcome> answerKeynote(std::string_view script) {
    auto& state = players();
    if (contains(script, "presenter notes")) {
        const int count = static_cast<int>(std::size(presentation));
        return answer(list({state.presenting ? "true" : "false", "Quarterly Review.key", std::to_string(state.slide),
                            std::to_string(count), presentation[state.slide - 1].notes}));
    }
    if (script.ends_with(" to start (front document) from (slide 1 of front document)")) {
        state.slide = 1;
        state.presenting = true;
        return AppleScript::Outcome{};
    }
    return notUnderstood("Keynote");
}

std::optional<AppleScript::Outcome> answerPlayerScript(const std::string& source) {
    std::string_view script = source;
    // Spotify isn't running: what is guarded by its running does nothing.
    if (script.starts_with(spotifyGuard)) return AppleScript::Outcome{};
    if (contains(script, spotifyTarget) || contains(script, "tell application \"Spotify\""))
        return AppleScript::failure(-600, "Application isn't running.");
    std::lock_guard lock(players().mutex);
    for (auto target : keynoteTargets)
        if (script.starts_with(target)) return answerKeynote(script);
    return answerMusic(script);
}

// The play key plays or pauses what plays; the next and previous keys change its track.
void pressPlayerKey(MediaKey key) {
    std::lock_guard lock(players().mutex);
    if (key == MediaKey::play) setPlaying(std::nullopt);
    if (key == MediaKey::next || key == MediaKey::previous) restartTrack();
}

// Keynote in front takes its own keys: the arrows move through the slides, Option-Command-P
// plays the presentation.
void pressKeynoteKey(const CoreGraphics::Event& event) {
    constexpr CoreGraphics::KeyCode left = 123, right = 124, p = 35;
    if (event.type != CoreGraphics::EventType::keyDown) return;
    auto front = Workspace::shared().frontmostApplication();
    if (!front || front->bundleIdentifier != keynoteID) return;
    const auto modifiers = event.flags & (CoreGraphics::flagShift | CoreGraphics::flagControl |
                                          CoreGraphics::flagAlternate | CoreGraphics::flagCommand);
    auto& state = players();
    std::lock_guard lock(state.mutex);
    const int count = static_cast<int>(std::size(presentation));
    if (modifiers == 0 && event.keyCode == right) state.slide = std::min(state.slide + 1, count);
    if (modifiers == 0 && event.keyCode == left) state.slide = std::max(state.slide - 1, 1);
    if (modifiers == (CoreGraphics::flagAlternate | CoreGraphics::flagCommand) && event.keyCode == p)
        state.presenting = true;
}

}  // namespace

void setUpPlayers(const std::string& scenarioFolder) {
    auto& workspace = Workspace::shared();
    auto running = workspace.runningApplications();
    running.push_back({std::string(keynoteID), std::string("Keynote"), keynotePid});
    workspace.setRunningApplications(std::move(running));
    {
        std::lock_guard lock(players().mutex);
        auto& state = players();
        state.folder = scenarioFolder.empty() ? folderBesideProgram() : scenarioFolder;
        state.repeat = "all";
        state.shuffle = false;
        state.slide = 2;
        state.presenting = false;
    }
    AppleScript::addResponder(answerPlayerScript);
    CoreGraphics::addReceiver([](CoreGraphics::EventTapLocation, const CoreGraphics::Event& event) {
        if (auto key = mediaKeyPressed(event)) pressPlayerKey(*key);
        pressKeynoteKey(event);
    });
}

}  // namespace corvane::platform::SimulatedMac
