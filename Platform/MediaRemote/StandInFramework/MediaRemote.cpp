// The stand-in media framework: the functions the now-playing helper looks up, answering from the
// scenario file beside this library. Every call reads the file afresh, so a test's change is seen
// at the next report. Callbacks run at once, on the caller's thread, which is the helper's queue.
//
// Built twice: once whole, and once without the information call (CORVANE_MEDIAREMOTE_WITHOUT_INFO),
// for the helper's refusal to run without it.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "Platform/MediaRemote/MediaRemote.h"
#include "Platform/MediaRemote/StandInFramework/Scenario.h"

namespace {

namespace Scenario = corvane::platform::NowPlayingScenario;

std::string folderOfThisLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&folderOfThisLibrary), &info) == 0 || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

[[maybe_unused]] std::string bytesOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void MRMediaRemoteRegisterForNowPlayingNotifications(MRQueue) {}

__attribute__((visibility("default"))) void MRMediaRemoteGetNowPlayingApplicationPID(MRQueue, void* context,
                                                                                      MRPidCallback callback) {
    auto fields = Scenario::read(folderOfThisLibrary());
    callback(context, static_cast<int32_t>(Scenario::number(fields, "pid").value_or(0)));
}

__attribute__((visibility("default"))) void MRMediaRemoteGetNowPlayingApplicationIsPlaying(
    MRQueue, void* context, MRPlayingCallback callback) {
    auto fields = Scenario::read(folderOfThisLibrary());
    callback(context, Scenario::number(fields, "playing").value_or(0) != 0 ? 1 : 0);
}

#ifndef CORVANE_MEDIAREMOTE_WITHOUT_INFO
__attribute__((visibility("default"))) void MRMediaRemoteGetNowPlayingInfo(MRQueue, void* context,
                                                                            MRInfoCallback callback) {
    const std::string folder = folderOfThisLibrary();
    auto fields = Scenario::read(folder);
    std::vector<MRInfoEntry> entries;
    auto text = [&](const char* key, const char* field) {
        auto it = fields.find(field);
        if (it != fields.end()) entries.push_back({key, MRValueText, it->second.c_str(), 0, nullptr, 0});
    };
    auto number = [&](const char* key, const char* field, MRValueKind kind = MRValueNumber) {
        if (auto value = Scenario::number(fields, field)) entries.push_back({key, kind, nullptr, *value, nullptr, 0});
    };
    text(MR_INFO_TITLE, "title");
    text(MR_INFO_ARTIST, "artist");
    text(MR_INFO_ALBUM, "album");
    number(MR_INFO_DURATION, "duration");
    number(MR_INFO_ELAPSED, "elapsed");
    number(MR_INFO_RATE, "rate");
    number(MR_INFO_TIMESTAMP, "timestamp", MRValueDate);
    std::string artwork;
    if (auto it = fields.find("artwork"); it != fields.end()) {
        artwork = bytesOfFile(it->second.starts_with("/") ? it->second : folder + "/" + it->second);
        entries.push_back({MR_INFO_ARTWORK, MRValueData, nullptr, 0,
                           reinterpret_cast<const unsigned char*>(artwork.data()), artwork.size()});
    }
    if (fields.contains("absent"))
        callback(context, nullptr, 0);
    else
        callback(context, entries.data(), entries.size());
}
#endif

__attribute__((visibility("default"))) void MRMediaRemoteSetElapsedTime(double seconds) {
    const std::string folder = folderOfThisLibrary();
    auto fields = Scenario::read(folder);
    Scenario::setPosition(fields, seconds);
    Scenario::write(folder, fields);
}

}  // extern "C"
