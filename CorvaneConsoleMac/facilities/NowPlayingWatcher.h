#pragma once
// What plays on the Mac, and moving its position. The main source is the now-playing helper: the
// library loaded into /usr/bin/perl, which reports the system's now-playing information as JSON
// lines and takes "seek " lines. When the helper is missing, cannot start, stopped early, or
// reports nothing while Music or Spotify plays, Music and Spotify are asked by AppleScript instead
// and the readings say they are limited. Cover art is shrunk to a small JPEG once per track.
//
// Everything runs on the main queue: the helper's newest reading and its end are handed there,
// and the AppleScripts run there synchronously (each bounded to 2 s by the script itself). What
// costs in proportion to what a peer sends runs elsewhere: the helper's output is cut and parsed
// where it is read, and covers are shrunk by a `CoverShrinker`.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "CorvaneConsoleMac/facilities/CoverArt.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneCore/facilities/HelperOutput.h"
#include "CorvaneCore/facilities/NowPlaying.h"
#include "Platform/AppleScript/AppleScript.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

namespace platform {
class PipedProcess;
}

// The scripts the watcher runs, by player; each bounds its wait for the player to 2 s.
namespace NowPlayingScripts {
std::string reading(const std::string& player);
std::string modes(const std::string& player);
std::string artwork(const std::string& player);
std::string seek(const std::string& player, std::int64_t seconds);
}  // namespace NowPlayingScripts

// The helper's output on its way to the watcher's queue. It is cut into lines and parsed where it
// is read, and only the newest reading waits to be applied: readings that a busy queue has not
// taken yet are replaced, never queued, so a stall costs one reading however much the helper says
// meanwhile. A cover that came with a reading waits beside it until a reading of another track
// comes.
class HelperReadings : public std::enable_shared_from_this<HelperReadings> {
public:
    struct Cover {
        std::string track;  // the track key it belongs to
        Bytes image;        // as the helper sent it, Base64 decoded
    };
    // On the home queue: the newest reading (without its "art"), and the cover that came for its
    // track since the last reading was taken.
    using Apply = std::function<void(Message line, std::optional<Cover> cover)>;

    static std::shared_ptr<HelperReadings> make(DispatchQueue& home, Apply apply);

    // From the one thread that reads the output: bytes as they come.
    void received(std::span<const std::uint8_t> bytes);

private:
    HelperReadings(DispatchQueue& home, Apply apply) : home_(home), apply_(std::move(apply)) {}
    void take();

    DispatchQueue& home_;
    const Apply apply_;
    HelperOutput output_;  // the reading thread's
    std::mutex mutex_;     // guards the rest
    std::optional<Message> line_;
    std::optional<Cover> cover_;
    bool queued_ = false;  // a block that takes them is on the home queue
};

class NowPlayingWatcher final : public NowPlayingService, public std::enable_shared_from_this<NowPlayingWatcher> {
public:
    static constexpr const char* libraryName = "libCorvaneNowPlaying.dylib";
    static constexpr const char* perl = "/usr/bin/perl";
    static constexpr const char* loaderScript =
        "use DynaLoader; my $l = DynaLoader::dl_load_file($ARGV[0], 0) or die DynaLoader::dl_error(); "
        "my $s = DynaLoader::dl_find_symbol($l, \"corvane_now_playing\") or die DynaLoader::dl_error(); "
        "DynaLoader::dl_install_xsub(\"main::run\", $s); run();";
    static constexpr const char* spotify = "com.spotify.client";
    static constexpr const char* music = "com.apple.Music";

    static constexpr Duration startGrace = std::chrono::seconds(2);
    static constexpr Duration lineFreshness = std::chrono::seconds(3);
    static constexpr Duration minimumRun = std::chrono::seconds(60);

    // Fetches an https address's body, off the main queue, and calls back once from any thread
    // with the body or nothing.
    using Download = std::function<void(const std::string& url, std::function<void(std::optional<Bytes>)> done)>;

    struct Options {
        // Where the helper library is; none: beside the program's executable.
        std::optional<std::string> library;
        // The queue the watcher lives on, whose clock times the helper's grace and freshness; the
        // main queue when none.
        DispatchQueue* queue = nullptr;
        // Spotify's cover art; none: fetched by the URL session, over HTTPS with the system's
        // trust store.
        Download download;
        // Where covers are shrunk; a queue of the watcher's own when none.
        DispatchQueue* covers = nullptr;
    };

    static std::shared_ptr<NowPlayingWatcher> make();
    static std::shared_ptr<NowPlayingWatcher> make(Options options);

    void configure(bool dryRun, LogFunction log) override;
    void start() override;
    void stop() override;
    std::optional<NowPlayingInfo> read() override;
    void seek(std::int64_t seconds) override;

    // The running helper's process id, for tests and the log.
    std::optional<int> helperPid() const;
    bool helperFailed() const { return helperFailed_; }

private:
    explicit NowPlayingWatcher(Options options);

    struct Art {
        std::string track;
        std::optional<Bytes> jpeg;
        std::optional<TimePoint> shrinking;  // since when its cover is being shrunk
    };
    struct Modes {
        std::optional<std::string> repeat;
        bool shuffle = false;
    };

    std::optional<std::string> libraryPath() const;
    void applied(const platform::PipedProcess* from, Message line, std::optional<HelperReadings::Cover> cover);
    void ended(const platform::PipedProcess* process, int status);
    NowPlayingInfo helperReading();
    std::optional<std::string> appName(int pid);
    std::optional<NowPlayingInfo> fallback();
    std::optional<NowPlayingInfo> ask(const std::string& player);
    std::optional<Modes> modes(const std::string& player);
    void loadCover(const std::string& player, const std::string& track);
    // `art` (a member) becomes this track's, its cover on its way from the shrinker.
    void shrinkCover(std::optional<Art> NowPlayingWatcher::*art, CoverShrinker::Source source, const std::string& track,
                     Bytes image);
    // Whether the reading waits for its track's cover, which is being shrunk and is due within
    // the shrinker's budget: the track then goes out once, with its cover.
    bool coverComing(const std::optional<Art>& art, const NowPlayingInfo& info) const;
    platform::AppleScript::Outcome run(std::map<std::string, platform::AppleScript>& cache, const std::string& player,
                                       const std::string& source);
    void say(const std::string& line) const;
    TimePoint now() const { return queue_.clock().now(); }

    Options options_;
    DispatchQueue& queue_;
    bool dryRun_ = false;
    LogFunction log_;
    std::shared_ptr<platform::PipedProcess> helper_;
    TimePoint helperStarted_{};
    bool helperFailed_ = false;
    std::optional<Message> helperLine_;
    TimePoint helperAt_{};
    std::optional<Art> helperArt_;
    bool blind_ = false;
    std::map<int, std::string> appNames_;
    std::optional<std::string> fallbackApp_;
    std::map<std::string, platform::AppleScript> scripts_;
    std::optional<Art> fallbackArt_;
    std::map<std::string, platform::AppleScript> modeScripts_;
    std::unique_ptr<CoverShrinker> covers_;
};

}  // namespace corvane
