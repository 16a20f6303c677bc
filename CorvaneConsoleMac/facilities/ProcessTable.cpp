#include "CorvaneConsoleMac/facilities/ProcessTable.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "CorvaneConsoleMac/facilities/ProcText.h"

namespace corvane {

namespace {

// The whole of /proc is listed again this often (in samples), whatever the last pid says.
constexpr unsigned fullListingEvery = 60;

std::size_t descriptorShare(std::size_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    return std::min<std::size_t>(wanted, static_cast<std::size_t>(limit.rlim_cur / 4));
}

// Clock ticks to nanoseconds without overflowing for any tick count the kernel can hold.
std::uint64_t nanosecondsOf(std::uint64_t ticks, std::uint64_t perSecond) {
    return ticks / perSecond * 1'000'000'000ULL + ticks % perSecond * 1'000'000'000ULL / perSecond;
}

// Pages (of at most 64 KiB) to bytes, without overflowing for any count the kernel can write.
std::int64_t pageBytes(std::uint64_t pages, long pageSize) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(pages, INT64_MAX / 65536)) * pageSize;
}

}  // namespace

ProcessTable::ProcessTable(int proc, std::size_t keptFiles, long ticksPerSecond, long pageSize)
    : proc_(proc),
      cap_(descriptorShare(keptFiles)),
      ticksPerSecond_(ticksPerSecond > 0 ? ticksPerSecond : 100),
      pageSize_(pageSize > 0 ? pageSize : 4096) {
    dirents_.resize(32 * 1024);
    text_.resize(4096);
    if (proc_ < 0) return;
    listing_ = ::openat(proc_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs fs {};
    const bool procfs = ::fstatfs(proc_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    // A plain folder (a test's) keeps a removed file readable through an open descriptor: a kept
    // file is then checked for still being linked before it is believed.
    stale_ = !procfs;
    if (procfs) {
        char self[32] = {};
        const auto n = ::readlinkat(proc_, "self", self, sizeof self - 1);
        // Only in the program's own pid namespace does /proc/loadavg's last pid name /proc's pids.
        ownProc_ = n > 0 && ProcText::number<std::int32_t>(std::string_view(self, static_cast<std::size_t>(n))) ==
                                ::getpid();
        if (ownProc_) loadavg_ = ProcText::openAt(proc_, "loadavg");
    }
}

ProcessTable::~ProcessTable() {
    for (auto& e : entries_) closeFiles(e);
    if (listing_ >= 0) ::close(listing_);
    if (loadavg_ >= 0) ::close(loadavg_);
}

void ProcessTable::closeFiles(Entry& e) {
    for (int* fd : {&e.stat, &e.sched, &e.statm}) {
        if (*fd < 0) continue;
        ::close(*fd);
        *fd = -1;
        --kept_;
    }
}

int ProcessTable::keep(const char* name, std::int32_t pid) {
    if (kept_ >= cap_) return -1;
    char path[48];
    std::snprintf(path, sizeof path, "%d/%s", pid, name);
    int fd = ProcText::openAt(proc_, path);
    if (fd >= 0) ++kept_;
    return fd;
}

std::optional<std::int32_t> ProcessTable::lastPid() {
    auto text = ProcText::readAt(loadavg_, text_);
    if (!text) return std::nullopt;
    return lastPidOf(*text);
}

std::optional<std::int32_t> ProcessTable::lastPidOf(std::string_view loadavg) {
    // "0.52 0.58 0.59 2/300 4242": the last field is the pid made last.
    ProcText::Words f(loadavg);
    if (!f.skip(4)) return std::nullopt;
    auto pid = ProcText::number<std::int32_t>(f.next());
    if (!pid || *pid < 1) return std::nullopt;
    return pid;
}

bool ProcessTable::listFrom(std::int64_t position) {
    listed_.clear();
    if (listing_ < 0 || ::lseek(listing_, position, SEEK_SET) < 0) return false;
    // The position of an entry is where the entry before it says the next one is.
    std::int64_t here = position;
    std::optional<std::int64_t> offset;
    bool steady = position == 0;
    for (;;) {
        const auto n = ::getdents64(listing_, dirents_.data(), dirents_.size());
        if (n < 0) return false;
        if (n == 0) break;
        for (std::size_t at = 0; at + offsetof(struct dirent64, d_name) < static_cast<std::size_t>(n);) {
            struct dirent64 head;
            std::memcpy(&head, dirents_.data() + at, offsetof(struct dirent64, d_name));
            if (head.d_reclen <= offsetof(struct dirent64, d_name) || at + head.d_reclen > static_cast<std::size_t>(n))
                return false;
            const char* name = dirents_.data() + at + offsetof(struct dirent64, d_name);
            const std::size_t room = head.d_reclen - offsetof(struct dirent64, d_name);
            const std::string_view text(name, ::strnlen(name, room));
            if (auto pid = ProcText::number<std::int32_t>(text); pid && *pid > 0) {
                listed_.push_back(*pid);
                if (!offset) offset = here - *pid;
                if (here - *pid != *offset) steady = false;
            }
            here = static_cast<std::int64_t>(head.d_off);
            at += head.d_reclen;
        }
    }
    // /proc lists pids in order; a folder of a test's need not.
    if (!std::is_sorted(listed_.begin(), listed_.end())) {
        std::sort(listed_.begin(), listed_.end());
        steady = false;
    }
    if (position == 0) pidPosition_ = steady && offset && listed_.size() > 1 ? offset : std::nullopt;
    return true;
}

// Lists /proc, wholly or only the pids made lately. Gives the floor above which the entries are
// to be replaced by the listing, or nothing when there is nothing to merge; sets the floor above
// which a listed pid may have been handed out again since the last reading (`recentAbove_`).
std::optional<std::int32_t> ProcessTable::list(std::optional<std::int32_t> last) {
    recentAbove_.reset();
    const std::int32_t made = ownProc_ && last ? *last : 0;  // 0 when unknown
    if (made < 1 || (!lastPids_.empty() && made < lastPids_.back())) lastPids_.clear();
    if (made >= 1) {
        lastPids_.push_back(made);
        if (lastPids_.size() > 3) lastPids_.erase(lastPids_.begin());
    }
    // Pids are handed out in turn: while they have not wrapped, every pid made since two samples
    // ago is above the last pid of then.
    const bool inTurn = pidPosition_ && lastPids_.size() == 3;
    if (inTurn && ++samplesSinceFull_ < fullListingEvery) {
        // A pid made just before a listing may not be in it yet: resume from the last pid of two
        // samples ago, which every process not yet listed is above.
        const auto from = lastPids_.front();
        if (lastPids_.back() == from) return std::nullopt;
        if (!listFrom(*pidPosition_ + from + 1)) return std::nullopt;
        recentAbove_ = from;
        return from;
    }
    samplesSinceFull_ = 0;
    if (!listFrom(0)) return std::nullopt;
    recentAbove_ = inTurn ? lastPids_.front() : 0;
    return std::int32_t{0};
}

void ProcessTable::merge(std::int32_t above) {
    merged_.clear();
    auto old = entries_.begin();
    for (; old != entries_.end() && old->pid <= above; ++old) merged_.push_back(*old);
    for (const auto pid : listed_) {
        if (pid <= above) continue;
        while (old != entries_.end() && old->pid < pid) closeFiles(*old++);
        if (old != entries_.end() && old->pid == pid) {
            merged_.push_back(*old++);
        } else {
            Entry e;
            e.pid = pid;
            merged_.push_back(e);
        }
    }
    for (; old != entries_.end(); ++old) closeFiles(*old);
    entries_.swap(merged_);
}

ProcessTable::Outcome ProcessTable::openAndRead(Entry& e) {
    closeFiles(e);
    e.runtime = 0;
    e.schedTried = false;
    char path[48];
    std::snprintf(path, sizeof path, "%d/stat", e.pid);
    // Without room to keep it (or descriptors to spare), the stat is opened for this reading only.
    int once = -1;
    if (kept_ < cap_) e.stat = keep("stat", e.pid);
    if (e.stat < 0) {
        once = ProcText::openAt(proc_, path);
        if (once < 0) return Outcome::gone;
    }
    auto text = ProcText::readAt(e.stat >= 0 ? e.stat : once, text_);
    if (once >= 0) ::close(once);
    auto s = text ? ProcText::parseProcessStat(*text, e.pid) : std::nullopt;
    if (!s) {
        closeFiles(e);
        return text ? Outcome::skipped : Outcome::gone;
    }
    e.started = s->started;
    e.ticks = s->ticks;
    e.residentPages = s->residentPages;
    e.single = s->threads == 1;
    e.kernel = (s->flags & ProcText::kernelThreadFlag) != 0;
    // The kernel's own threads are no apps (as the Mac's kernel, pid 0, is none): they are not
    // read again, only checked for still being there when their pid may be another's.
    if (e.kernel) return Outcome::skipped;
    measureMemory(e);
    return Outcome::shown;
}

// Whether this reading is a process's turn to have its memory measured again.
bool ProcessTable::memoryTurn(const Entry& e) const {
    return (samples_ + static_cast<std::uint32_t>(e.pid)) % idleMemoryEvery == 0;
}

void ProcessTable::measureMemory(Entry& e) {
    e.residentAtMeasure = e.residentPages;
    if (e.statm < 0) e.statm = keep("statm", e.pid);
    std::optional<std::string_view> text;
    if (e.statm >= 0) {
        text = ProcText::readAt(e.statm, text_);
    } else {
        char path[48];
        std::snprintf(path, sizeof path, "%d/statm", e.pid);
        text = ProcText::readOnce(proc_, path, text_);
    }
    if (auto pages = text ? ProcText::parseStatm(*text) : std::nullopt) {
        e.ownBytes = pageBytes(pages->resident - pages->shared, pageSize_);
        e.sharedBytes = pageBytes(pages->shared, pageSize_);
        return;
    }
    // Without statm, all its resident pages count as its own.
    e.ownBytes = pageBytes(e.residentPages, pageSize_);
    e.sharedBytes = 0;
}

// Between measures, what its resident pages changed by is taken as its own: what a process
// allocates or frees is mostly private memory.
StatsSource::Process ProcessTable::shown(const Entry& e) const {
    const auto grown = pageBytes(e.residentPages, pageSize_) - pageBytes(e.residentAtMeasure, pageSize_);
    return {e.pid, e.started, nanosecondsOf(e.ticks, static_cast<std::uint64_t>(ticksPerSecond_)),
            std::max<std::int64_t>(0, e.ownBytes + grown), e.sharedBytes};
}

// Whether this reading listed `pid` as one that may be a process made lately (any, when pids
// wrapped or can't be followed).
bool ProcessTable::madeLately(std::int32_t pid) const {
    return recentAbove_ && pid > *recentAbove_ && std::binary_search(listed_.begin(), listed_.end(), pid);
}

// A kept file that no longer reads: its process ended. Another process can hold its pid only
// when the pid was handed out again, so only then is it looked up again.
ProcessTable::Outcome ProcessTable::ended(Entry& e) {
    if (madeLately(e.pid)) return openAndRead(e);
    closeFiles(e);
    return Outcome::gone;
}

ProcessTable::Outcome ProcessTable::readWhole(Entry& e) {
    auto text = ProcText::readAt(e.stat, text_);
    if (!text) return ended(e);
    auto s = ProcText::parseProcessStat(*text, e.pid);
    if (!s) return Outcome::skipped;
    const bool single = s->threads == 1;
    const bool kernel = (s->flags & ProcText::kernelThreadFlag) != 0;
    // Another process, or one whose kind changed (threads came or went, a helper became a
    // program): read it afresh, with the files that suit it now.
    if (s->started != e.started || single != e.single || kernel != e.kernel) return openAndRead(e);
    e.ticks = s->ticks;
    e.residentPages = s->residentPages;
    if (memoryTurn(e)) measureMemory(e);
    return Outcome::shown;
}

ProcessTable::Outcome ProcessTable::refresh(Entry& e) {
    if (e.kernel) {
        // Still there, unless its pid was listed as one made lately: it may be another's now. (One
        // that ended and was not listed again is dropped with the listing.)
        if (!madeLately(e.pid)) return Outcome::skipped;
        if (!ProcText::readAt(e.stat, text_)) return ended(e);
        return Outcome::skipped;
    }
    if (e.stat < 0) return openAndRead(e);
    if (stale_) {
        struct stat st {};
        if (::fstat(e.stat, &st) != 0 || st.st_nlink == 0) return openAndRead(e);
    }
    if (e.sched < 0 && e.single && !e.schedTried) {
        // A single-threaded process seen again (most that live less than a second never are): its
        // run time tells from now on whether it ran. The run time is read before the stat, so
        // that a process running between the two reads shows as having run at the next sample.
        e.schedTried = true;
        e.sched = keep("schedstat", e.pid);
    }
    if (e.sched >= 0) {
        auto text = ProcText::readAt(e.sched, text_);
        if (!text) return ended(e);
        auto runtime = ProcText::parseRuntime(*text);
        // One thread that has not run since the last stat: its processor time is unchanged, it
        // can't have made threads, and its memory can only have been taken back from it, which
        // is read again in its turn.
        if (runtime && *runtime == e.runtime && !memoryTurn(e))
            return Outcome::shown;
        if (!runtime) {
            // A kernel that keeps no run times: the stat is read every sample.
            ::close(e.sched);
            e.sched = -1;
            --kept_;
        }
        e.runtime = runtime.value_or(0);
    }
    return readWhole(e);
}

void ProcessTable::read(std::vector<StatsSource::Process>& into) {
    read(into, ownProc_ ? lastPid() : std::nullopt);
}

void ProcessTable::read(std::vector<StatsSource::Process>& into, std::optional<std::int32_t> madeLast) {
    into.clear();
    ++samples_;
    auto floor = list(madeLast);
    if (floor) merge(*floor);
    auto kept = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto outcome = refresh(*it);
        if (outcome == Outcome::gone) {
            closeFiles(*it);
            continue;
        }
        if (outcome == Outcome::shown) into.push_back(shown(*it));
        if (kept != it) *kept = *it;
        ++kept;
    }
    entries_.erase(kept, entries_.end());
}

}  // namespace corvane
