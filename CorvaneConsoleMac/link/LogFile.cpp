#include "CorvaneConsoleMac/link/LogFile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorvaneCore/requests/Characters.h"

namespace corvane {

namespace {

std::string formatLocal(WallTime at, const char* pattern) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    // to_time_t rounds on some libraries; the stamp must never show the next second early.
    if (std::chrono::system_clock::from_time_t(t) > at) --t;
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, n);
}

}  // namespace

LogFile::LogFile(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock), queue_("log file", clock) {}

LogFile::~LogFile() { flush(); }

std::string LogFile::dateTimeStamp(WallTime at) { return formatLocal(at, "%Y-%m-%d %H:%M:%S"); }
std::string LogFile::timeStamp(WallTime at) { return formatLocal(at, "%H:%M:%S"); }

std::string LogFile::escapeControls(std::string_view given) {
    // A name from a phone must not turn the rest of its line around (or hide part of it) in a viewer.
    const std::string formatsEscaped = Characters::withFormatsEscaped(given);
    const std::string_view line = formatsEscaped;
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            continue;
        }
        // NEL (U+0085), LINE SEPARATOR (U+2028) and PARAGRAPH SEPARATOR (U+2029) break lines in some viewers.
        if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
            continue;
        }
        if (c == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(line[i + 2]) == 0xa8 || static_cast<unsigned char>(line[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(line[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

void LogFile::write(std::string_view line) {
    std::string stamped = "[" + dateTimeStamp(clock_.wallNow()) + "] " + escapeControls(line) + "\n";
    queue_.async([this, stamped = std::move(stamped)] { append(stamped); });
}

void LogFile::flush() {
    queue_.sync([] {});
}

void LogFile::append(const std::string& stamped) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotationSize) {
        // rename replaces an older rotated file in one step; if it fails the line goes to the large file.
        ::rename(path_.c_str(), rotatedPath().c_str());
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const char* p = stamped.data();
    std::size_t left = stamped.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace corvane
