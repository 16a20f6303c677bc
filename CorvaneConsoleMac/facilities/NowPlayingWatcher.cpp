/*
 * Assembles what is playing from two sources: a helper process, whose output is parsed into
 * messages, and, when that has no fresh track to offer, scripts sent to Spotify and Music. Helper
 * output goes through HelperReadings, which keeps the newest line and hands it over on the home
 * queue, where applied stores it for read. Covers are shrunk in the background into one slot for
 * each source, tagged with their track, so a late result for another track is dropped. seek
 * follows the same preference, the helper first and then a player.
 */
#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>

#include "CorvaneConsoleMac/facilities/CoverArt.h"
#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Process/PipedProcess.h"

namespace corvane {

namespace {

// The order counts: fallback asks in this order and seek picks its target in it, so Spotify goes
// before Music when both are equally suitable.
constexpr std::array<const char*, 2> players{NowPlayingWatcher::spotify, NowPlayingWatcher::music};
// Process ids seen come and go; the cache of their names starts afresh past this many.
constexpr std::size_t maxAppNames = 256;
// seek reports a script error with this number as a missing automation permission, and other
// errors as a plain failure.
constexpr int playerAutomationRefused = -1743;

// Escapes nothing, so it fits only ids without quotes or backslashes, such as those in `players`.
std::string quotedID(const std::string& id) { return "\"" + id + "\""; }

// Scripts run synchronously, so a player that doesn't answer would hold up the calling queue; with
// this the wait ends in a script error after two seconds.
std::string withTimeout(const std::string& body) { return "with timeout of 2 seconds\n" + body + "\nend timeout"; }

// The pointer leads into `line` and holds only while that message lives unchanged. A missing key
// and a value that isn't text both give null.
const std::string* textOf(const Message& line, const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> itemText(const platform::AppleEventDescriptor& result, std::size_t index) {
    if (index >= result.items.size()) return std::nullopt;
    return result.items[index].stringValue;
}

std::optional<double> itemNumber(const platform::AppleEventDescriptor& result, std::size_t index) {
    auto text = itemText(result, index);
    if (!text) return std::nullopt;
    char* end = nullptr;
    // strtod stops at the first character that doesn't fit, so "12.5 s" gives 12.5. Text that
    // doesn't start with a number, an infinity and a NaN give nothing.
    const double value = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The track a helper line names: its title, with its artist and album where they are texts.
std::optional<std::string> trackOf(const Message& line) {
    const std::string* title = textOf(line, "title");
    if (!title) return std::nullopt;
    const std::string* artist = textOf(line, "artist");
    const std::string* album = textOf(line, "album");
    return NowPlayingArt::trackKey(*title, artist ? std::optional(*artist) : std::nullopt,
                                   album ? std::optional(*album) : std::nullopt);
}

std::string executableFolder() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.parent_path().string();
}

}  // namespace

namespace NowPlayingScripts {

// ask reads the reply by position: state, title, artist, album, duration, player position. A
// stopped player returns a single item, which ask turns down for having fewer than six.
std::string reading(const std::string& player) {
    return "tell application id " + quotedID(player) + "\n" +
           withTimeout("if player state is stopped then return {\"stopped\"}\n"
                       "set t to current track\n"
                       "return {player state as string, name of t, artist of t, album of t, duration of t, "
                       "player position}") +
           "\nend tell";
}

// Spotify replies with two booleans, Music with a repeat word and a boolean.
// NowPlayingWatcher::modes brings both to the same words.
std::string modes(const std::string& player) {
    return withTimeout("tell application id " + quotedID(player) +
                       (player == NowPlayingWatcher::spotify ? " to return {repeating, shuffling}"
                                                             : " to return {song repeat as string, shuffle enabled}"));
}

// Music hands over the image's bytes, Spotify an address to download; loadCover handles the two
// replies separately.
std::string artwork(const std::string& player) {
    return withTimeout("tell application id " + quotedID(player) +
                       (player == NowPlayingWatcher::music ? " to return raw data of artwork 1 of current track"
                                                           : " to return artwork url of current track"));
}

std::string seek(const std::string& player, std::int64_t seconds) {
    return "tell application id " + quotedID(player) + " to set player position to " + std::to_string(seconds);
}

}  // namespace NowPlayingScripts

// ---- the helper's readings, between the output's thread and the home queue ----

std::shared_ptr<HelperReadings> HelperReadings::make(DispatchQueue& home, Apply apply) {
    return std::shared_ptr<HelperReadings>(new HelperReadings(home, std::move(apply)));
}

// Lines that come faster than the home queue takes them replace one another: after three lines
// before take runs, line_ holds the third and one call is queued.
void HelperReadings::received(std::span<const std::uint8_t> bytes) {
    for (auto& object : output_.received(bytes)) {
        // An error line is skipped without touching line_, so the previous reading stands until it
        // is too old for read.
        if (object.contains("error")) continue;
        auto track = trackOf(object);
        std::optional<Cover> cover;
        if (auto it = object.find("art"); it != object.end()) {
            const std::string* art = it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
            if (track && art)
                if (auto decoded = ContentBase64::decode(*art)) cover = Cover{*track, std::move(*decoded)};
            // The cover travels on its own; the reading is kept without its bytes.
            object.erase(it);
        }
        bool schedule = false;
        {
            // A cover waiting here survives later lines of its own track that carry none, or it
            // would be lost when they replace the line it came with. A line for another track, or
            // for none, drops it.
            std::lock_guard lock(mutex_);
            if (cover)
                cover_ = std::move(cover);
            else if (cover_ && cover_->track != track)
                cover_.reset();
            line_ = std::move(object);
            // Only the line that finds no call queued schedules one. take clears the flag under
            // the same lock under which it takes the line, so no line is left waiting without a
            // call.
            schedule = !std::exchange(queued_, true);
        }
        if (schedule) home_.async([self = shared_from_this()] { self->take(); });
    }
}

void HelperReadings::take() {
    std::optional<Message> line;
    std::optional<Cover> cover;
    {
        std::lock_guard lock(mutex_);
        queued_ = false;
        line = std::exchange(line_, std::nullopt);
        cover = std::exchange(cover_, std::nullopt);
    }
    // Applied after the lock is released, so the output's thread can store its next line
    // meanwhile.
    if (line) apply_(std::move(*line), std::move(cover));
}

// ---- the watcher ----

std::shared_ptr<NowPlayingWatcher> NowPlayingWatcher::make() { return make(Options{}); }

std::shared_ptr<NowPlayingWatcher> NowPlayingWatcher::make(Options options) {
    return std::shared_ptr<NowPlayingWatcher>(new NowPlayingWatcher(std::move(options)));
}

NowPlayingWatcher::NowPlayingWatcher(Options options)
    : options_(std::move(options)),
      queue_(options_.queue ? *options_.queue : DispatchQueue::main()),
      covers_(std::make_unique<CoverShrinker>(queue_.clock(), options_.covers)) {
    if (!options_.download)
        options_.download = [](const std::string& url, std::function<void(std::optional<Bytes>)> done) {
            platform::URLSession::download(url, std::move(done));
        };
}

// seek returns early under the dry-run flag; start and read don't look at it.
void NowPlayingWatcher::configure(bool dryRun, LogFunction log) {
    dryRun_ = dryRun;
    log_ = std::move(log);
}

void NowPlayingWatcher::say(const std::string& line) const {
    if (log_) log_(line);
}

std::optional<int> NowPlayingWatcher::helperPid() const {
    if (!helper_) return std::nullopt;
    return helper_->pid();
}

std::optional<std::string> NowPlayingWatcher::libraryPath() const {
    // A Mac app keeps it in its bundle's private frameworks folder; this program is not run from a
    // bundle, so the folder of its executable is the one candidate.
    const std::string candidate =
        options_.library ? *options_.library : executableFolder() + "/" + libraryName;
    std::error_code error;
    // Given an error code, the check doesn't throw: a path that can't be examined counts as no
    // library.
    if (candidate.empty() || !std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
    return candidate;
}

// ---- the helper ----

void NowPlayingWatcher::start() {
    // A start while a helper runs does nothing. Once helperFailed_ is set no further launch is
    // tried, and read lives on the fallback.
    if (helper_ || helperFailed_) return;
    auto library = libraryPath();
    if (!library) {
        helperFailed_ = true;
        say("now playing: no helper in this build, so only Music and Spotify are shown");
        return;
    }
    std::weak_ptr<NowPlayingWatcher> weak = weak_from_this();
    // The process is handed to the handlers once it exists; they tell their own process's bytes
    // and end from a later helper's.
    auto current = std::make_shared<const platform::PipedProcess*>(nullptr);
    platform::PipedProcess::Handlers handlers;
    DispatchQueue* home = &queue_;
    auto readings = HelperReadings::make(*home, [weak, current](Message line, std::optional<HelperReadings::Cover> cover) {
        if (auto self = weak.lock()) self->applied(*current, std::move(line), std::move(cover));
    });
    handlers.output = [weak, readings](std::span<const std::uint8_t> bytes) {
        if (!weak.expired()) readings->received(bytes);
    };
    // The queue outlives the watcher; a handler that still finds the watcher may use it.
    handlers.ended = [weak, current, home](int status) {
        if (auto alive = weak.lock())
            home->async([weak, current, status] {
            if (auto self = weak.lock()) self->ended(*current, status);
        });
    };
    try {
        helper_ = platform::PipedProcess::launch(perl, {"-e", loaderScript, *library},
                                                 {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"}, std::move(handlers));
    } catch (const std::system_error& error) {
        helperFailed_ = true;
        say(std::string("now playing: the helper didn't start (") + error.code().message() +
            "), so only Music and Spotify are shown");
        return;
    }
    // The handlers hop to this queue, so they see the process only after this block.
    *current = helper_.get();
    // Two limits count from here: read waits up to startGrace for the first line, and ended
    // compares the run with minimumRun.
    helperStarted_ = now();
    helperLine_.reset();
}

void NowPlayingWatcher::stop() {
    // helper_ is emptied before the process is told to end, so the ended call that follows finds
    // no match and neither restarts the helper nor marks it as failed.
    auto process = std::exchange(helper_, nullptr);
    helperLine_.reset();
    if (!process) return;
    process->closeInput();
    process->terminate();
}

void NowPlayingWatcher::applied(const platform::PipedProcess* from, Message line,
                                std::optional<HelperReadings::Cover> cover) {
    // A line may still be queued when its helper has been stopped or replaced; it must not pass
    // for the present helper's word.
    if (!helper_ || helper_.get() != from) return;
    helperAt_ = now();
    helperLine_ = std::move(line);
    // A cover sent again for a track whose JPEG is ready is ignored, which saves the work and
    // keeps the finished one in its slot.
    if (cover && !(helperArt_ && helperArt_->track == cover->track && helperArt_->jpeg))
        shrinkCover(&NowPlayingWatcher::helperArt_, CoverShrinker::Source::helper, cover->track,
                    std::move(cover->image));
}

void NowPlayingWatcher::ended(const platform::PipedProcess* process, int status) {
    if (!helper_ || helper_.get() != process) return;
    // Emptied before start is called, since start does nothing while helper_ is set.
    helper_.reset();
    helperLine_.reset();
    // Only a helper that ran for at least minimumRun is started again. One that ends sooner counts
    // as failed, or a helper that dies at launch would be relaunched without end.
    if (now() - helperStarted_ >= minimumRun) {
        start();
        return;
    }
    helperFailed_ = true;
    say("now playing: the helper stopped (" + std::to_string(status) + "), so only Music and Spotify are shown");
}

// ---- readings ----

std::optional<NowPlayingInfo> NowPlayingWatcher::read() {
    // Set when the helper's line is fresh but names no track. If a player turns out to be playing
    // all the same, the helper evidently can't see it, so blind_ is set and the fallback's
    // readings are marked limited.
    bool silent = false;
    if (helper_) {
        // No reading at all, rather than an empty one, so phones aren't told that nothing plays
        // while the helper is still starting.
        if (!helperLine_ && now() - helperStarted_ < startGrace) return std::nullopt;
        if (helperLine_ && now() - helperAt_ < lineFreshness) {
            const std::string* title = textOf(*helperLine_, "title");
            if (!helperLine_->empty() && title && !title->empty()) {
                auto info = helperReading();
                // Held back while the cover is being shrunk, so track and cover go out together;
                // coverComing limits the wait.
                if (coverComing(helperArt_, info)) return std::nullopt;
                return info;
            }
            silent = true;
        }
    }
    auto reading = fallback();
    // With no player to report, an empty reading still goes out, which tells the phones that
    // nothing plays.
    NowPlayingInfo info = reading ? *reading : NowPlayingInfo{};
    if (silent && info.playing) blind_ = true;
    info.limited = helperFailed_ || blind_;
    if (coverComing(fallbackArt_, info)) return std::nullopt;
    return info;
}

// Call it only with a helperLine_ that has a non-empty title, as read does: the line, the reading
// made from it and its title are dereferenced unchecked.
NowPlayingInfo NowPlayingWatcher::helperReading() {
    // The helper now names the track, so the player an earlier fallback found must not remain
    // seek's target.
    fallbackApp_.reset();
    const Message& line = *helperLine_;
    NowPlayingInfo info = *readingOfHelperLine(line, std::chrono::duration<double>(now() - helperAt_).count());
    int pid = 0;
    if (auto it = line.find("pid"); it != line.end() && it->is_number_integer()) {
        // A number no process can have counts as none.
        auto value = it->get<std::int64_t>();
        if (value > 0 && value <= std::numeric_limits<std::int32_t>::max()) pid = static_cast<int>(value);
    }
    info.app = appName(pid);
    auto track = NowPlayingArt::trackKey(*info.title, info.artist, info.album);
    // The slot may still hold the previous track's cover, so the track is compared before it is
    // attached.
    if (helperArt_ && helperArt_->track == track && helperArt_->jpeg) {
        info.artID = NowPlayingArt::artID(track);
        info.art = helperArt_->jpeg;
    }
    if (pid > 0) {
        for (const auto& app : platform::Workspace::shared().runningApplications()) {
            if (app.processIdentifier != pid || !app.bundleIdentifier) continue;
            // Only Spotify and Music have a script for their modes. When it fails, whatever the
            // helper's line gave stays.
            if (std::find(players.begin(), players.end(), *app.bundleIdentifier) != players.end()) {
                if (auto m = modes(*app.bundleIdentifier)) {
                    info.repeatMode = m->repeat;
                    info.shuffle = m->shuffle;
                }
            }
            break;
        }
    }
    return info;
}

std::optional<std::string> NowPlayingWatcher::appName(int pid) {
    if (pid <= 0) return std::nullopt;
    // Only names that were found are cached; a pid without one is looked up again at the next
    // reading.
    if (auto it = appNames_.find(pid); it != appNames_.end()) return it->second;
    for (const auto& app : platform::Workspace::shared().runningApplications()) {
        if (app.processIdentifier == pid && app.localizedName) {
            if (appNames_.size() >= maxAppNames) appNames_.clear();
            appNames_[pid] = *app.localizedName;
            return app.localizedName;
        }
    }
    return std::nullopt;
}

std::optional<NowPlayingInfo> NowPlayingWatcher::fallback() {
    std::set<std::string> running;
    for (const auto& app : platform::Workspace::shared().runningApplications())
        if (app.bundleIdentifier && !app.isTerminated) running.insert(*app.bundleIdentifier);
    std::optional<std::pair<std::string, NowPlayingInfo>> first;
    for (const std::string player : players) {
        // A script addressed to an app that isn't running would launch it, so only running players
        // are asked.
        if (!running.contains(player)) continue;
        auto reading = ask(player);
        if (!reading) continue;
        // A playing player wins at once; otherwise the first that has a track is taken. With
        // Spotify paused and Music playing it is Music, with both paused it is Spotify. The choice
        // is kept in fallbackApp_ for seek.
        if (reading->playing) {
            fallbackApp_ = player;
            return reading;
        }
        if (!first) first.emplace(player, *reading);
    }
    fallbackApp_ = first ? std::optional(first->first) : std::nullopt;
    return first ? std::optional(first->second) : std::nullopt;
}

// `source` is used only the first time a player is seen in `cache`; after that its compiled script
// runs again. Each cache must therefore hold one kind of script, which is why readings and modes
// have separate ones.
platform::AppleScript::Outcome NowPlayingWatcher::run(std::map<std::string, platform::AppleScript>& cache,
                                                      const std::string& player, const std::string& source) {
    auto it = cache.find(player);
    if (it == cache.end()) {
        it = cache.emplace(player, platform::AppleScript(source)).first;
        it->second.compile();
    }
    return it->second.execute();
}

std::optional<NowPlayingInfo> NowPlayingWatcher::ask(const std::string& player) {
    auto outcome = run(scripts_, player, NowPlayingScripts::reading(player));
    if (outcome.error || outcome.result.items.size() < 6) return std::nullopt;
    const auto& result = outcome.result;
    auto title = itemText(result, 1);
    if (!title || title->empty()) return std::nullopt;
    NowPlayingInfo info;
    info.title = *title;
    info.artist = itemText(result, 2);
    info.album = itemText(result, 3);
    double duration = itemNumber(result, 4).value_or(0);
    // Spotify gives milliseconds where Music gives seconds: 215000 becomes 215.
    if (player == spotify) duration /= 1000;
    // Comes before the look at fallbackArt_ below, so that the slot already belongs to this track
    // and a shrink begun here makes read hold the reading back.
    loadCover(player, NowPlayingArt::trackKey(*title, info.artist, info.album));
    info.playing = itemText(result, 0) == "playing";
    info.position = itemNumber(result, 5);
    // A duration of zero or one that can't be read is left out, and seeking is then not offered.
    if (duration > 0) info.duration = duration;
    info.app = player == spotify ? "Spotify" : "Music";
    info.canSeek = duration > 0;
    auto track = NowPlayingArt::trackKey(*title, info.artist, info.album);
    if (fallbackArt_ && fallbackArt_->track == track && fallbackArt_->jpeg) {
        info.artID = NowPlayingArt::artID(track);
        info.art = fallbackArt_->jpeg;
    }
    if (auto m = modes(player)) {
        info.repeatMode = m->repeat;
        info.shuffle = m->shuffle;
    }
    return info;
}

std::optional<NowPlayingWatcher::Modes> NowPlayingWatcher::modes(const std::string& player) {
    auto outcome = run(modeScripts_, player, NowPlayingScripts::modes(player));
    if (outcome.error || outcome.result.items.size() < 2) return std::nullopt;
    auto first = itemText(outcome.result, 0);
    auto second = itemText(outcome.result, 1);
    if (!first || !second) return std::nullopt;
    Modes m;
    // Spotify knows only repeating or not, so true becomes "all" and it never gives "one". Music's
    // word is used as it is, and an unexpected word gives no modes at all.
    std::string repeat = player == spotify ? (*first == "true" ? "all" : "off") : *first;
    if (repeat != "off" && repeat != "all" && repeat != "one") return std::nullopt;
    m.repeat = repeat;
    m.shuffle = *second == "true";
    return m;
}

void NowPlayingWatcher::loadCover(const std::string& player, const std::string& track) {
    if (fallbackArt_ && fallbackArt_->track == track) return;
    // The slot is claimed before anything is fetched, so a track whose cover fails isn't tried
    // again at every reading. With no shrinking time set, readings go out without a cover while a
    // download runs.
    fallbackArt_ = Art{track, std::nullopt, std::nullopt};
    platform::AppleScript script(NowPlayingScripts::artwork(player));
    auto outcome = script.execute();
    if (outcome.error) return;
    if (player == music) {
        if (!outcome.result.data.empty())
            shrinkCover(&NowPlayingWatcher::fallbackArt_, CoverShrinker::Source::player, track,
                        std::move(outcome.result.data));
        return;
    }
    const auto& url = outcome.result.stringValue;
    // Only https: the address comes from another app, and nothing else is fetched.
    if (!url || !url->starts_with("https://")) return;
    std::weak_ptr<NowPlayingWatcher> weak = weak_from_this();
    DispatchQueue* home = &queue_;
    // The body is taken to the home queue before the slot is touched. By then another track may
    // have claimed the slot or a cover may be in it, so both are checked again there.
    options_.download(*url, [weak, track, home](std::optional<Bytes> body) {
        if (!body || !weak.lock()) return;
        home->async([weak, track, body = std::move(*body)]() mutable {
            auto self = weak.lock();
            if (self && self->fallbackArt_ && self->fallbackArt_->track == track && !self->fallbackArt_->jpeg)
                self->shrinkCover(&NowPlayingWatcher::fallbackArt_, CoverShrinker::Source::player, track,
                                  std::move(body));
        });
    });
}

// `art` names the slot as a member, so the callback can find it again through the watcher it has
// locked, and one method serves both the helper's and the players' covers.
void NowPlayingWatcher::shrinkCover(std::optional<Art> NowPlayingWatcher::*art, CoverShrinker::Source source,
                                    const std::string& track, Bytes image) {
    // This replaces the slot, earlier JPEG included, and the time set here starts the wait that
    // coverComing measures.
    this->*art = Art{track, std::nullopt, now()};
    std::weak_ptr<NowPlayingWatcher> weak = weak_from_this();
    DispatchQueue* home = &queue_;
    covers_->shrink(source, std::move(image), [weak, home, art, track](std::optional<Bytes> jpeg) {
        if (!weak.lock()) return;
        home->async([weak, art, track, jpeg = std::move(jpeg)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            auto& slot = (*self).*art;
            // A cover for a track that has gone since is of no use; one that came to nothing
            // leaves the track without art.
            if (!slot || slot->track != track) return;
            if (jpeg) slot->jpeg = std::move(jpeg);
            // Cleared whether or not a JPEG came, so read stops holding the track back even when
            // shrinking failed.
            slot->shrinking.reset();
        });
    });
}

bool NowPlayingWatcher::coverComing(const std::optional<Art>& art, const NowPlayingInfo& info) const {
    // Once the budget has passed, the reading goes out without its cover rather than waiting for a
    // shrink that may not finish.
    if (!art || !art->shrinking || !info.title || now() - *art->shrinking >= CoverShrinker::budget) return false;
    return art->track == NowPlayingArt::trackKey(*info.title, info.artist, info.album);
}

// ---- seeking ----

void NowPlayingWatcher::seek(std::int64_t seconds) {
    if (dryRun_) return;
    // A negative position is taken as the start of the track.
    seconds = std::max<std::int64_t>(seconds, 0);
    if (helper_ && helperLine_ && now() - helperAt_ < lineFreshness) {
        const std::string* title = textOf(*helperLine_, "title");
        // The helper gets the command only while its line is fresh and names a track. If the write
        // fails, the seek goes on to a player.
        if (title && !title->empty() && helper_->write("seek " + std::to_string(seconds) + "\n")) return;
    }
    std::optional<std::string> target = fallbackApp_;
    // Without a player from the last fallback, the first running one in the order of `players` is
    // taken, whether or not it is playing.
    if (!target) {
        std::set<std::string> running;
        for (const auto& app : platform::Workspace::shared().runningApplications())
            if (app.bundleIdentifier && !app.isTerminated) running.insert(*app.bundleIdentifier);
        for (const std::string player : players)
            if (running.contains(player)) {
                target = player;
                break;
            }
    }
    if (!target) throw RunFailure("failed", std::nullopt, "Nothing is playing");
    platform::AppleScript script(NowPlayingScripts::seek(*target, seconds));
    auto outcome = script.execute();
    if (!outcome.error) return;
    if (outcome.error->number == playerAutomationRefused) throw RunFailure("needs_permission", std::string("automation"));
    throw RunFailure("failed", std::nullopt, "This player doesn't let other apps move its position");
}

}  // namespace corvane
