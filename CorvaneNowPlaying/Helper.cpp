// The now-playing helper: loaded into /usr/bin/perl by the program and called as a perl function,
// it owns the process from then on. It loads the system's media framework, reports what plays as
// one JSON object per line on standard output (once a second, and 0.3 s after every seek), moves
// the position on "seek " lines from standard input, and exits when that input ends.
//
// Everything runs on this one thread: the loop waits on standard input until the next report is
// due, and the framework answers on the queue it is given, which is this loop.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneNowPlaying/Commands.h"
#include "CorvaneNowPlaying/Text.h"
#include "Platform/MediaRemote/MediaRemote.h"

namespace corvane::helper {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto tickInterval = std::chrono::seconds(1);
constexpr auto afterSeek = std::chrono::milliseconds(300);
// Reports waiting after seeks: more seeks within 0.3 s share the last one's report.
constexpr std::size_t maxPendingReports = 16;
constexpr char missingLine[] = "{\"error\":\"MediaRemote is missing\"}\n";
constexpr char trackPlaceholder[] = "(none)";

struct Framework {
    MRGetNowPlayingInfoFunction getInfo = nullptr;
    MRGetNowPlayingApplicationIsPlayingFunction getPlaying = nullptr;
    MRGetNowPlayingApplicationPIDFunction getPid = nullptr;
    MRSetElapsedTimeFunction setElapsed = nullptr;
};

Framework framework;
std::optional<std::string> lastTrack;
std::optional<std::string> lastArt;

std::string frameworkPath() {
#ifdef __APPLE__
    return "/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote";
#else
    // The simulated Mac keeps its framework beside the helper.
    Dl_info info{};
    std::string folder = ".";
    if (dladdr(reinterpret_cast<void*>(&frameworkPath), &info) != 0 && info.dli_fname) {
        std::string path = info.dli_fname;
        if (auto slash = path.rfind('/'); slash != std::string::npos) folder = path.substr(0, slash);
    }
    return folder + "/MediaRemote.framework/MediaRemote";
#endif
}

// Writes all of `line`; a program that went away ends the helper.
void writeLine(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void missing() {
    framework = {};
    writeLine(missingLine);
    _exit(2);
}

// A value the report may carry: a text or a number, nothing else.
struct Clean {
    std::optional<std::string> text;
    std::optional<double> number;
    bool present() const { return text || number; }
    double numeric() const { return number ? *number : leadingNumber(*text); }
    std::string description() const {
        if (text) return *text;
        char out[40];
        std::snprintf(out, sizeof out, "%.17g", *number);
        return out;
    }
    void addTo(JsonObject& object, std::string_view key) const {
        if (text)
            object.addText(key, *text);
        else
            object.addNumber(key, *number);
    }
};

const MRInfoEntry* find(const MRInfoEntry* entries, std::size_t count, const char* key) {
    for (std::size_t i = 0; i < count && entries; ++i)
        if (entries[i].key && std::strcmp(entries[i].key, key) == 0) return &entries[i];
    return nullptr;
}

Clean clean(const MRInfoEntry* entry) {
    if (!entry) return {};
    if (entry->kind == MRValueText && entry->text) return {entry->text, std::nullopt};
    if (entry->kind == MRValueNumber) return {std::nullopt, entry->number};
    return {};
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void finish(std::int32_t pid, bool playing, const MRInfoEntry* entries, std::size_t count) {
    JsonObject object;
    object.addInteger("pid", pid);
    const Clean title = clean(find(entries, count, MR_INFO_TITLE));
    if (pid > 0 && title.text && !title.text->empty()) {
        object.addBool("playing", playing);
        object.addText("title", *title.text);
        const Clean artist = clean(find(entries, count, MR_INFO_ARTIST));
        const Clean album = clean(find(entries, count, MR_INFO_ALBUM));
        const std::string track = *title.text + '\x1F' + (artist.present() ? artist.description() : trackPlaceholder) +
                                  '\x1F' + (album.present() ? album.description() : trackPlaceholder);
        if (track != lastTrack) {
            lastTrack = track;
            lastArt.reset();
        }
        if (artist.present()) artist.addTo(object, "artist");
        if (album.present()) album.addTo(object, "album");
        const Clean duration = clean(find(entries, count, MR_INFO_DURATION));
        if (duration.present() && duration.numeric() > 0) duration.addTo(object, "duration");
        const Clean elapsed = clean(find(entries, count, MR_INFO_ELAPSED));
        const Clean rate = clean(find(entries, count, MR_INFO_RATE));
        if (elapsed.present()) {
            double position = elapsed.numeric();
            const MRInfoEntry* stamp = find(entries, count, MR_INFO_TIMESTAMP);
            if (playing && stamp && stamp->kind == MRValueDate)
                position += (wallSeconds() - stamp->number) * (rate.present() ? rate.numeric() : 1.0);
            object.addNumber("position", std::isnan(position) ? 0.0 : std::max(position, 0.0));
        }
        if (rate.present() && playing) rate.addTo(object, "rate");
        const MRInfoEntry* art = find(entries, count, MR_INFO_ARTWORK);
        const bool artBytes = art && art->kind == MRValueData && art->bytes && art->length > 0;
        if (artBytes) {
            std::string bytes(reinterpret_cast<const char*>(art->bytes), art->length);
            if (bytes != lastArt) {
                object.addText("art", base64(art->bytes, art->length));
                lastArt = std::move(bytes);
            }
        } else {
            lastArt.reset();
        }
    } else {
        lastArt.reset();
        lastTrack.reset();
    }
    writeLine(object.text() + "\n");
}

// The three answers arrive one after another; each asks the next.
struct Answers {
    std::int32_t pid = 0;
    bool playing = false;
};

void report() {
    Answers answers;
    framework.getPid(nullptr, &answers, [](void* context, std::int32_t pid) {
        auto* a = static_cast<Answers*>(context);
        a->pid = pid;
        framework.getPlaying(nullptr, a, [](void* context, int playing) {
            auto* a = static_cast<Answers*>(context);
            a->playing = playing != 0;
            framework.getInfo(nullptr, a, [](void* context, const MRInfoEntry* entries, std::size_t count) {
                auto* a = static_cast<Answers*>(context);
                finish(a->pid, a->playing, entries, count);
            });
        });
    });
}

[[noreturn]] void run() {
    // A program that closed its end must not kill the helper mid-line; the failed write ends it.
    ::signal(SIGPIPE, SIG_IGN);
    void* handle = ::dlopen(frameworkPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) missing();
    auto registerFor = reinterpret_cast<MRRegisterForNowPlayingNotificationsFunction>(
        ::dlsym(handle, "MRMediaRemoteRegisterForNowPlayingNotifications"));
    framework.getInfo = reinterpret_cast<MRGetNowPlayingInfoFunction>(::dlsym(handle, "MRMediaRemoteGetNowPlayingInfo"));
    framework.getPlaying = reinterpret_cast<MRGetNowPlayingApplicationIsPlayingFunction>(
        ::dlsym(handle, "MRMediaRemoteGetNowPlayingApplicationIsPlaying"));
    framework.getPid = reinterpret_cast<MRGetNowPlayingApplicationPIDFunction>(
        ::dlsym(handle, "MRMediaRemoteGetNowPlayingApplicationPID"));
    framework.setElapsed = reinterpret_cast<MRSetElapsedTimeFunction>(::dlsym(handle, "MRMediaRemoteSetElapsedTime"));
    if (!registerFor || !framework.getInfo || !framework.getPlaying || !framework.getPid) missing();
    registerFor(nullptr);

    CommandReader commands;
    std::vector<Clock::time_point> pending;
    auto nextTick = Clock::now();
    for (;;) {
        auto now = Clock::now();
        if (now >= nextTick) {
            report();
            nextTick += tickInterval;
            // After a stall, the next tick is a whole interval on, not a burst of missed ones.
            if (nextTick <= now) nextTick = now + tickInterval;
        }
        std::sort(pending.begin(), pending.end());
        while (!pending.empty() && pending.front() <= now) {
            pending.erase(pending.begin());
            report();
        }
        auto due = nextTick;
        if (!pending.empty()) due = std::min(due, pending.front());
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) _exit(0);
        if (ready == 0) continue;
        char chunk[CommandReader::maxChunk];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) _exit(0);
        for (double seconds : commands.received(chunk, static_cast<std::size_t>(n))) {
            if (!std::isnan(seconds) && framework.setElapsed) framework.setElapsed(seconds);
            if (pending.size() < maxPendingReports) pending.push_back(Clock::now() + afterSeek);
        }
    }
}

}  // namespace
}  // namespace corvane::helper

// Called by perl as a function of its own (interpreter and call frame as arguments, both
// unused); never returns.
extern "C" __attribute__((visibility("default"))) void corvane_now_playing(void*, void*) { corvane::helper::run(); }
