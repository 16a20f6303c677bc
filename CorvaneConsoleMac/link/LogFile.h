#pragma once
// The program's log on disk: "log.txt" in the data folder, private to the user, rotated to
// "log.txt.old" once it grows past 1,000,000 bytes. Lines are stamped on the caller's
// thread and appended in order on a serial queue; writing never blocks on the disk and
// never fails towards the caller.
#include <string>
#include <string_view>

#include "Platform/Dispatch/Dispatch.h"

namespace corvane {

class LogFile {
public:
    // A file larger than this is rotated before the next line; one of exactly this size is not.
    static constexpr std::uintmax_t rotationSize = 1'000'000;

    // Touches no file.
    explicit LogFile(std::string path, Clock& clock = Clock::system());
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Stamps the line with the local date and time ("[yyyy-MM-dd HH:mm:ss] ") and queues it.
    void write(std::string_view line);

    // Returns once every line written before the call is in the file.
    void flush();

    const std::string& path() const { return path_; }
    std::string rotatedPath() const { return path_ + ".old"; }

    // Text from a phone, a TV or a file can hold line breaks and terminal controls; written
    // as they are they could forge a line of their own. Each control character (and the
    // Unicode line and paragraph separators) becomes a visible escape: "\n", "\r", "\t",
    // or "\xHH" / "\u2028"; so does each invisible format character, such as a bidirectional
    // override that would turn the rest of the line around ("\u202e").
    static std::string escapeControls(std::string_view line);

    // "yyyy-MM-dd HH:mm:ss" and "HH:mm:ss" in the local time zone.
    static std::string dateTimeStamp(WallTime at);
    static std::string timeStamp(WallTime at);

private:
    void append(const std::string& stamped);

    std::string path_;
    Clock& clock_;
    DispatchQueue queue_;
};

}  // namespace corvane
