#pragma once
// What plays on the simulated Mac, as the stand-in media framework reads it: the file
// "NowPlaying.scenario" beside the framework, one "key=value" per line. Header-only, so that the
// framework (a library of its own, loaded into the helper's process) and the program's simulated
// players read and write it alike.
//
// Keys: "pid" (0: nothing plays), "playing" (0 or 1), "title", "artist", "album" (texts; a key
// left out is a value the framework does not give), "duration", "elapsed", "rate" (numbers),
// "timestamp" (seconds since 1970 when "elapsed" was measured), "artwork" (a file whose bytes are
// the cover, relative to the scenario's folder). Unknown keys and lines without "=" are skipped.
//
// With no file, a track plays, from when the Mac started: the simulated Mac is never silent.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace corvane::platform::NowPlayingScenario {

inline constexpr const char* fileName = "NowPlaying.scenario";

using Fields = std::map<std::string, std::string>;

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The track the simulated Mac plays when nobody said otherwise: it started at the top of the
// hour and plays on in a loop, in the simulated Mac's Music (its process is 733).
inline Fields defaults() {
    const double duration = 245;
    const double now = wallSeconds();
    char elapsed[64], stamp[64];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", std::fmod(now, duration));
    std::snprintf(stamp, sizeof stamp, "%.3f", now);
    return {{"pid", "733"},        {"playing", "1"},       {"title", "Northern Lights"},
            {"artist", "The Simulated Band"}, {"album", "Corvane Sessions"}, {"duration", "245"},
            {"elapsed", elapsed},   {"rate", "1"},         {"timestamp", stamp},
            {"app", "Music"},       {"bundle", "com.apple.Music"}};
}

inline std::optional<Fields> parse(const std::string& text) {
    Fields fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

inline Fields read(const std::string& folder) {
    std::ifstream in(folder + "/" + fileName, std::ios::binary);
    if (!in) return defaults();
    std::ostringstream text;
    text << in.rdbuf();
    return *parse(text.str());
}

// Written whole to a new file that replaces the old one, so a reader never sees half of it.
inline bool write(const std::string& folder, const Fields& fields) {
    const std::string path = folder + "/" + fileName;
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        for (const auto& [key, value] : fields) out << key << '=' << value << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

inline std::optional<double> number(const Fields& fields, const std::string& key) {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str()) return std::nullopt;
    return value;
}

// Where playback is now, from the elapsed time and when it was measured.
inline double positionNow(const Fields& fields) {
    double position = number(fields, "elapsed").value_or(0);
    auto stamp = number(fields, "timestamp");
    if (stamp && number(fields, "playing").value_or(0) != 0)
        position += (wallSeconds() - *stamp) * number(fields, "rate").value_or(1);
    return position;
}

// The position moved: measured afresh from now.
inline void setPosition(Fields& fields, double seconds) {
    char elapsed[64], stamp[64];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", seconds);
    std::snprintf(stamp, sizeof stamp, "%.3f", wallSeconds());
    fields["elapsed"] = elapsed;
    fields["timestamp"] = stamp;
}

}  // namespace corvane::platform::NowPlayingScenario
