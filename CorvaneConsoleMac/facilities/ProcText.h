#pragma once
// Reading the kernel's small text files (/proc, /sys) without allocating: a file kept open and
// read again from its start, and strict parsers for the lines the statistics read. A line that
// doesn't read as expected gives nothing, never a guess.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::ProcText {

// Reads the whole of an open file from its start into `buffer`, growing it when the file is
// larger; the text read, or nothing when the read fails (a process gone reads ESRCH).
inline std::optional<std::string_view> readAt(int fd, std::vector<char>& buffer) {
    if (fd < 0) return std::nullopt;
    if (buffer.size() < 4096) buffer.resize(4096);
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data() + used, buffer.size() - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        used += static_cast<std::size_t>(n);
        if (n == 0 || used < buffer.size()) break;
        // Kernel files are produced whole at each read from offset 0; one that filled the buffer
        // is read again, whole, into a larger one, so its text is never stitched from two moments.
        if (buffer.size() >= (std::size_t{16} << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
        used = 0;
    }
    return std::string_view(buffer.data(), used);
}

// Opens `path` under `dir` for reading; -1 when it can't.
inline int openAt(int dir, const char* path) { return dir < 0 ? -1 : ::openat(dir, path, O_RDONLY | O_CLOEXEC); }

// Reads a file once (open, read, close).
inline std::optional<std::string_view> readOnce(int dir, const char* path, std::vector<char>& buffer) {
    int fd = openAt(dir, path);
    if (fd < 0) return std::nullopt;
    auto text = readAt(fd, buffer);
    ::close(fd);
    return text;
}

// An unsigned decimal number making up the whole of `text`.
template <class T = std::uint64_t>
std::optional<T> number(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal number such as "1.25" or "-3" making up the whole of `text`.
inline std::optional<double> decimal(std::string_view text) {
    double value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The text without trailing newlines and spaces.
inline std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// Walks the words of a line separated by spaces or tabs.
class Words {
public:
    explicit Words(std::string_view line) : rest_(line) {}
    // The next word; empty at the end.
    std::string_view next() {
        std::size_t i = 0;
        while (i < rest_.size() && blank(rest_[i])) ++i;
        std::size_t start = i;
        while (i < rest_.size() && !blank(rest_[i])) ++i;
        auto word = rest_.substr(start, i - start);
        rest_.remove_prefix(i);
        return word;
    }
    // Skips `count` words; false when the line ends first.
    bool skip(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            if (next().empty()) return false;
        return true;
    }

private:
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
    std::string_view rest_;
};

// Calls `each` with every line of `text`.
template <class F>
void forLines(std::string_view text, F&& each) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

// What the statistics take from one process's /proc/<pid>/stat line.
struct ProcessStat {
    std::uint64_t flags = 0;
    std::uint64_t ticks = 0;  // user and system time, in clock ticks
    std::uint64_t threads = 0;
    std::uint64_t started = 0;  // clock ticks after boot
    std::uint64_t residentPages = 0;
};

// The kernel marks its own threads with this flag; they have no memory of their own.
inline constexpr std::uint64_t kernelThreadFlag = 0x00200000;

// Parses "<pid> (<name>) <state> <ppid> ... " for process `pid`. The name may hold spaces and
// parentheses, so the fields are counted from the last ")".
inline std::optional<ProcessStat> parseProcessStat(std::string_view line, std::int32_t pid) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || number<std::int32_t>(line.substr(0, space)) != pid) return std::nullopt;
    if (line.size() <= space + 1 || line[space + 1] != '(') return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string_view::npos || close <= space) return std::nullopt;
    Words f(line.substr(close + 1));
    // From the state (field 3): flags is field 9, utime 14, stime 15, num_threads 20, starttime 22, rss 24.
    if (f.next().empty() || !f.skip(5)) return std::nullopt;
    ProcessStat s;
    auto flags = number(f.next());
    if (!flags || !f.skip(4)) return std::nullopt;
    auto user = number(f.next());
    auto system = number(f.next());
    if (!user || !system || !f.skip(4)) return std::nullopt;
    auto threads = number(f.next());
    if (!threads || !f.skip(1)) return std::nullopt;
    auto started = number(f.next());
    if (!started || !f.skip(1)) return std::nullopt;
    auto rss = number(f.next());
    if (!rss) return std::nullopt;
    if (*user > UINT64_MAX - *system) return std::nullopt;
    s.flags = *flags;
    s.ticks = *user + *system;
    s.threads = *threads;
    s.started = *started;
    s.residentPages = *rss;
    return s;
}

// The first field of /proc/<pid>/schedstat: nanoseconds the thread has run. Kernels that keep no
// scheduler statistics write zeros, which tell nothing.
inline std::optional<std::uint64_t> parseRuntime(std::string_view text) {
    Words f(text);
    auto runtime = number(f.next());
    if (!runtime || *runtime == 0) return std::nullopt;
    return runtime;
}

// What /proc/<pid>/statm tells of a process's memory, in pages: all it has in memory, and of that
// the pages backed by files or shared memory, which other processes may map too.
struct ProcessPages {
    std::uint64_t resident = 0;
    std::uint64_t shared = 0;
};
inline std::optional<ProcessPages> parseStatm(std::string_view text) {
    Words f(text);
    if (!number(f.next())) return std::nullopt;
    auto resident = number(f.next());
    auto shared = number(f.next());
    if (!resident || !shared) return std::nullopt;
    return ProcessPages{*resident, std::min(*shared, *resident)};
}

}  // namespace corvane::ProcText
