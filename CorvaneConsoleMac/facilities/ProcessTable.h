#pragma once
// The process table of the statistics: every process's processor time and resident memory, read
// once a second from /proc at a cost that stays far below the second.
//
// - Each process's files are opened once and read again from their start while it lives: a file
//   of a process that ended reads nothing (ESRCH), and a pid taken by a later process is told
//   apart by its start time.
// - A single-threaded process whose run time (/proc/<pid>/schedstat) has not moved since the last
//   sample has not run: its processor time is what it was, and only its memory is read. Only
//   processes that ran, and those with several threads, are read whole.
// - The kernel's own threads are no apps, as the Mac's kernel (pid 0) is none: they are read once,
//   to learn what they are, left out, and afterwards only checked for still being there.
// - /proc is listed with getdents64 into a buffer kept between samples. On the machine's own
//   /proc, whose last allocated pid /proc/loadavg tells, only pids made since two samples ago are
//   listed (resuming the listing at the position of the first of them), and nothing when none was
//   made; the whole of /proc is listed again every minute, after pids wrap, under any other root,
//   and always where the listing's positions don't follow the pids.
// - At most `keptFiles` files stay open (a quarter of the descriptor limit when that is lower),
//   so a machine with tens of thousands of processes can't exhaust the program's descriptors:
//   beyond them a process's stat is opened, read and closed each time.
//
// Not thread-safe: used on the statistics queue only.
#include <cstdint>
#include <optional>
#include <vector>

#include "CorvaneConsoleMac/facilities/StatsSource.h"

namespace corvane {

class ProcessTable {
public:
    // `proc` is the /proc folder (borrowed; it outlives the table).
    ProcessTable(int proc, std::size_t keptFiles, long ticksPerSecond, long pageSize);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    void read(std::vector<StatsSource::Process>& into);

    // Files kept open now, and the most that may be.
    std::size_t keptFiles() const { return kept_; }
    std::size_t keptFilesCap() const { return cap_; }

private:
    struct Entry {
        std::int32_t pid = 0;
        std::uint64_t started = 0;
        std::uint64_t ticks = 0;
        std::uint64_t residentPages = 0;
        std::uint64_t runtime = 0;  // schedstat's run time read before the last stat; 0 unknown
        bool single = false;        // one thread at the last stat
        bool kernel = false;  // a thread of the kernel's own, left out
        int stat = -1;
        int sched = -1;
        int statm = -1;
    };

    enum class Outcome { shown, skipped, gone };

    std::optional<std::int32_t> list();
    bool listFrom(std::int64_t position);
    std::optional<std::int32_t> lastPid();
    void merge(std::int32_t above);
    Outcome refresh(Entry& e);
    Outcome readWhole(Entry& e);
    Outcome openAndRead(Entry& e);
    int keep(const char* name, std::int32_t pid);
    void closeFiles(Entry& e);

    int proc_;
    int listing_ = -1;
    int loadavg_ = -1;
    bool ownProc_ = false;  // the machine's own /proc, of this program's pid namespace
    bool stale_ = false;    // kept files can outlive what they name (a folder of plain files)
    std::size_t cap_;
    std::size_t kept_ = 0;
    long ticksPerSecond_;
    long pageSize_;

    std::vector<Entry> entries_;  // by ascending pid
    std::vector<Entry> merged_;
    std::vector<std::int32_t> listed_;
    // Where a listing of /proc resumes at a pid is that pid plus this, when every full listing
    // has shown it so; nothing otherwise.
    std::optional<std::int64_t> pidPosition_;
    std::vector<char> dirents_;
    std::vector<char> text_;
    std::vector<std::int32_t> lastPids_;  // the last pid at the latest samples, newest last
    unsigned samplesSinceFull_ = 0;
    bool wholeListing_ = false;  // this reading listed the whole of /proc
};

}  // namespace corvane
