#pragma once
// The process table of the statistics: every process's processor time and resident memory, read
// once a second from /proc at a cost that stays far below the second.
//
// - Each process's files are opened once and read again from their start while it lives: a file
//   of a process that ended reads nothing (ESRCH), and a pid taken by a later process is told
//   apart by its start time. The pid of one that ended is looked up again only when it was listed
//   among the new ones.
// - A single-threaded process whose run time (/proc/<pid>/schedstat) has not moved since its stat
//   was last read has not run: its processor time is what it was, and so is its memory, but for
//   what the kernel takes back from it under memory pressure (or another process writes into it).
//   Such a process costs one small read a sample; its stat is read again at least every
//   `idleMemoryEvery` samples (spread over the samples by pid), so the memory shown of a process
//   that sleeps lags by at most that many seconds. Processes that ran, and those with several
//   threads (whose schedstat tells only of the first), have their stat read every sample. The
//   schedstat is opened at a process's second sample, so one that lives less costs one file.
// - A process's memory is what /proc/<pid>/statm gives as its own pages (anonymous memory) and,
//   apart, the pages it may share with others (files it maps, shared memory), which the sampler
//   counts once for each group of processes: an app's processes share mostly the same pages, which
//   counted once per process add up to more memory than the machine has. (Each
//   process's proportional share, /proc/<pid>/smaps_rollup, would be exact, but it walks the
//   process's page tables at each read: about 45 µs per MB in memory, far beyond the second's
//   budget on a machine with gigabytes in use.) statm is read when a process is first seen and
//   then in the same turn as the memory of a process that sleeps; in between, what its resident
//   pages grew or shrank by, from its stat, is added to its own.
// - The kernel's own threads are no apps, as the Mac's kernel (pid 0) is none: they are read once,
//   to learn what they are, and left out. Afterwards one is checked only when its pid shows in
//   the listing of new pids (it may be another's then), and dropped once a listing misses it.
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
#include <string_view>
#include <vector>

#include "CorvaneConsoleMac/facilities/StatsSource.h"

namespace corvane {

class ProcessTable {
public:
    // The stat of a process that has not run is read again at least this often, in samples.
    static constexpr unsigned idleMemoryEvery = 10;

    // `proc` is the /proc folder (borrowed; it outlives the table).
    ProcessTable(int proc, std::size_t keptFiles, long ticksPerSecond, long pageSize);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    void read(std::vector<StatsSource::Process>& into);
    // The same, given the last pid made as /proc/loadavg told it just now (nothing when unknown),
    // for a caller that reads that file anyway.
    void read(std::vector<StatsSource::Process>& into, std::optional<std::int32_t> madeLast);
    // The last pid made, from the text of /proc/loadavg.
    static std::optional<std::int32_t> lastPidOf(std::string_view loadavg);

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
        bool schedTried = false;    // its schedstat was opened (or could not be)
        bool kernel = false;  // a thread of the kernel's own, left out
        // Its memory as last measured: its own bytes, the bytes it may share with others, and its
        // resident pages then.
        std::int64_t ownBytes = 0;
        std::int64_t sharedBytes = 0;
        std::uint64_t residentAtMeasure = 0;
        int stat = -1;
        int sched = -1;
        int statm = -1;
    };

    enum class Outcome { shown, skipped, gone };

    std::optional<std::int32_t> list(std::optional<std::int32_t> last);
    bool listFrom(std::int64_t position);
    std::optional<std::int32_t> lastPid();
    void merge(std::int32_t above);
    Outcome refresh(Entry& e);
    Outcome readWhole(Entry& e);
    Outcome ended(Entry& e);
    bool madeLately(std::int32_t pid) const;
    Outcome openAndRead(Entry& e);
    bool memoryTurn(const Entry& e) const;
    void measureMemory(Entry& e);
    StatsSource::Process shown(const Entry& e) const;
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
    unsigned samples_ = 0;  // readings made, for spreading the idle processes' stats
    // The pids listed above this may have been handed out since the last reading; none when
    // nothing was listed.
    std::optional<std::int32_t> recentAbove_;
};

}  // namespace corvane
