// This computer's figures, read from /proc, /sys and the file systems' sizes: what the Mac reads
// through the host's statistics, sysctl, I/O Kit and the volume list, Linux keeps in files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstring>
#include <set>
#include <utility>
#include <string_view>

#include "CorvaneConsoleMac/facilities/ProcText.h"
#include "CorvaneConsoleMac/facilities/ProcessTable.h"
#include "CorvaneConsoleMac/facilities/StatsSource.h"

namespace corvane {

namespace {

// Reads a small file whole; none when it can't be opened. For what is read once in a while.
std::optional<std::string> slurp(int dirFd, const char* path, std::size_t limit = 1 << 20) {
    // The path is taken relative to dirFd, so a root or /proc that couldn't be opened (-1) makes
    // this fail and gives none.
    int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read error ends the text just as the end of the file does, and what was read so far is
        // returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after a whole chunk is added, so the text can run past the limit by part of a
        // buffer; nothing is cut off.
        if (text.size() >= limit) break;
    }
    ::close(fd);
    return text;
}

// The words are views into the line, so the text behind it must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    ProcText::Words w(line);
    for (auto word = w.next(); !word.empty(); word = w.next()) out.push_back(word);
    return out;
}

std::optional<double> decimal(std::string_view text) { return ProcText::decimal(ProcText::trimmed(text)); }

std::string trimmedLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Mount paths in /proc/self/mountinfo write spaces and the like as octal escapes.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs three more characters after the backslash. In "My\040Disk" the digits 040 are
        // octal for 32, a space; skipping 3 here and 1 in the loop passes the whole escape.
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto code = field.substr(i + 1, 3);
            if (code.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(code), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// File systems that hold the user's files; the rest of the mounts are the kernel's own.
bool storesFiles(std::string_view type) {
    // The views point at string literals, so the set can live as long as the program.
    static const std::set<std::string_view> local = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat",
                                                     "ntfs", "ntfs3", "f2fs", "zfs", "hfsplus", "apfs", "fuseblk",
                                                     "overlay"};
    // These network types are also listed in networkFileSystem; one added only here would be
    // reported as a local drive.
    return local.count(type) || type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" ||
           type == "fuse.sshfs";
}

// Whether a comma-separated option list holds `option`.
bool hasOption(std::string_view options, std::string_view option) {
    for (std::size_t start = 0; start <= options.size();) {
        auto end = options.find(',', start);
        if (end == std::string_view::npos) end = options.size();
        // Compares whole items, so "ro" is not found in "rw,errors=remount-ro".
        if (options.substr(start, end - start) == option) return true;
        start = end + 1;
    }
    return false;
}

bool networkFileSystem(std::string_view type) {
    return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "fuse.sshfs";
}

// A file kept open and read again from its start at each sample.
class KeptFile {
public:
    // Holds -1 and owns nothing. Because moves are declared, the class can't be copied, so one
    // object closes each descriptor.
    KeptFile() = default;
    KeptFile(int dir, const std::string& path) : fd_(ProcText::openAt(dir, path.c_str())) {}
    ~KeptFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is left at -1, so its destructor doesn't close the file that has moved.
    KeptFile(KeptFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    KeptFile& operator=(KeptFile&& other) noexcept {
        // Without this test, moving an object onto itself would close its file and then keep the
        // closed number.
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    // The view is used only until the next read into the same buffer. All the readers below share
    // text_, so each finishes with one file's text before it reads another.
    std::optional<std::string_view> read(std::vector<char>& buffer) const { return ProcText::readAt(fd_, buffer); }
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What is listed in /sys (disks, graphics cards, power supplies, sensors) is listed again this
// often, in samples; in between the files found are kept open.
constexpr unsigned relistEvery = 60;

// now() opens a sample by raising sample_, and the other methods then answer for that sample.
// Files needed by several figures are read by readStat, readLoadavg and meminfo, which stamp their
// result with sample_ and reuse it. now() must come first: before it, the stamps and sample_ are
// all 0, so those three take their empty values as already read.
class SystemStats final : public StatsSource {
public:
    SystemStats(std::string root, std::function<std::uint64_t()> now, std::size_t keptProcessFiles)
        : root_(std::move(root)), now_(std::move(now)) {
        if (root_.empty()) root_ = "/";
        rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Opened under the root folder, so a fixture's own proc folder is used. If the root can't
        // be opened, both descriptors stay -1 and the readings fail one by one instead of the
        // constructor.
        procFd_ = rootFd_ < 0 ? -1 : ::openat(rootFd_, "proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ticksPerSecond_ = ::sysconf(_SC_CLK_TCK);
        if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
        pageSize_ = ::sysconf(_SC_PAGESIZE);
        if (pageSize_ <= 0) pageSize_ = 4096;
        // A fixture's proc is an ordinary folder with another file system type, so there machine_
        // stays false and uptime() reads the file.
        struct statfs fs {};
        // The machine's own /proc: its uptime is the boot-time clock's, read without a file.
        machine_ = procFd_ >= 0 && ::fstatfs(procFd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
        stat_ = KeptFile(procFd_, "stat");
        meminfo_ = KeptFile(procFd_, "meminfo");
        netdev_ = KeptFile(procFd_, "net/dev");
        uptime_ = KeptFile(procFd_, "uptime");
        loadavg_ = KeptFile(procFd_, "loadavg");
        // Made last, as it needs the /proc descriptor, the tick rate and the page size set above.
        table_ = std::make_unique<ProcessTable>(procFd_, keptProcessFiles, ticksPerSecond_, pageSize_);
    }
    ~SystemStats() override {
        // The table was given procFd_, so it goes before that descriptor is closed.
        table_.reset();
        if (procFd_ >= 0) ::close(procFd_);
        if (rootFd_ >= 0) ::close(rootFd_);
    }

    // Each sample begins here: what several figures read from one file is read once a sample.
    std::uint64_t now() override {
        ++sample_;
        // listedAt_ of 0 means nothing was listed yet: sample 1 lists at once, and the next
        // listing comes at sample 61.
        if (sample_ - listedAt_ >= relistEvery || listedAt_ == 0) relist();
        if (now_) return now_();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    std::int64_t cores() override {
        readStat();
        // An unreadable stat file gives 1, so the count sent is at least one.
        return cores_ > 0 ? cores_ : 1;
    }

    std::optional<StatsRules::Ticks> cpuTicks() override {
        readStat();
        return ticks_;
    }

    Memory memory() override {
        auto info = meminfo();
        const std::int64_t total = info.total;
        // Used is what is not available: 16 GiB in all with 10 available gives 6. Without a
        // MemAvailable line it is 0.
        std::int64_t used = info.available >= 0 ? total - info.available : 0;
        // The clamp covers an available figure above the total, and a total of 0 when the file
        // couldn't be read.
        return {std::clamp<std::int64_t>(used, 0, total), total};
    }

    std::optional<std::int64_t> swapUsed() override {
        auto info = meminfo();
        // A missing line is different from a machine without swap, where both are 0 and 0 is
        // returned.
        if (info.swapTotal < 0 || info.swapFree < 0) return std::nullopt;
        return std::max<std::int64_t>(0, info.swapTotal - info.swapFree);
    }

    Space startUpVolume() override {
        // Measured through the open root folder, so this follows the same root as the files. A
        // failure gives 0 of 0.
        auto space = spaceOf(rootFd_);
        if (!space) return {};
        return {std::max<std::int64_t>(0, space->first - space->second), space->first};
    }

    // Each disk's own counters (/sys/block/<disk>/stat, the line /proc/diskstats has for it): a
    // few short files cost less than the kernel's list of every block device and partition.
    std::optional<Counters> diskBytes() override {
        Counters sum;
        // Tells no readable disk, which gives none, from disks that have moved 0 bytes.
        bool any = false;
        for (const auto& disk : diskStats_) {
            auto text = disk.read(text_);
            if (!text) continue;
            // reads merged sectors-read ms writes merged sectors-written ...
            ProcText::Words f(*text);
            // Passes the two read counts to reach the sectors read; the next skip passes three
            // more fields to reach the sectors written. A figure of 2048 sectors adds 2048 × 512 =
            // 1,048,576 bytes.
            if (!f.skip(2)) continue;
            auto read = ProcText::number(f.next());
            if (!f.skip(3)) continue;
            auto written = ProcText::number(f.next());
            if (!read || !written) continue;
            // Sectors of 512 bytes, whatever the disk's own.
            sum.first += *read * 512;
            sum.second += *written * 512;
            any = true;
        }
        if (!any) return std::nullopt;
        return sum;
    }

    // One drive for each file system: a file system mounted again elsewhere, whole or a folder of
    // it (a bind mount such as /run/netns, a btrfs subvolume), is the same space, listed once where
    // it shows best: at "/", else where its own root is mounted, else where it was mounted first.
    std::vector<StatsRules::Volume> volumes() override {
        std::vector<StatsRules::Volume> list;
        auto mounts = slurp(procFd_, "self/mountinfo");
        if (!mounts) return list;
        struct Mount {
            std::string device, root, path, type, source;
            bool readOnly = false;
        };
        std::vector<Mount> shown;
        std::set<std::string> paths;
        ProcText::forLines(*mounts, [&](std::string_view line) {
            // id parent major:minor root mount-point options [optional...] - type source super-options
            auto f = words(line);
            // The number of optional fields varies, so the fields after them can only be found
            // from the dash.
            auto dash = std::find(f.begin(), f.end(), "-");
            // The fields f[5] and dash + 3 are read further down, so shorter lines are dropped
            // here. A line without a dash fails the second test.
            if (dash - f.begin() < 6 || f.end() - dash < 3) return;
            const auto type = *(dash + 1);
            Mount m{std::string(f[2]), unescaped(f[3]), unescaped(f[4]), std::string(type), unescaped(*(dash + 2))};
            // An overlay counts only as the root, as in a container; overlays mounted elsewhere
            // are left out.
            if (!storesFiles(type) || (type == "overlay" && m.path != "/")) return;
            if (!paths.insert(m.path).second) return;
            // Either the single mount or the whole file system can be read-only, and the two are
            // noted in different option lists.
            m.readOnly = hasOption(f[5], "ro") || hasOption(*(dash + 3), "ro");
            // A subvolume at /home ranks 2; if the same device is then met with its own root at
            // /mnt, rank 1, that mount takes its place in the list. Equal ranks change nothing, so
            // the first one mounted stays.
            auto rank = [](const Mount& x) { return x.path == "/" ? 0 : x.root == "/" ? 1 : 2; };
            auto same = std::find_if(shown.begin(), shown.end(), [&](const Mount& x) { return x.device == m.device; });
            if (same == shown.end()) shown.push_back(std::move(m));
            else if (rank(m) < rank(*same)) *same = std::move(m);
        });
        for (const auto& m : shown) {
            // A mount whose size can't be read is left out of the list.
            auto space = spaceOf(m.path == "/" ? root_ : joined(m.path));
            if (!space) continue;
            StatsRules::Volume v;
            v.path = m.path;
            v.total = space->first;
            v.available = space->second;
            // statvfs has a single figure for available space, so both fields get it.
            v.availableForImportant = space->second;
            v.root = m.path == "/";
            v.local = !networkFileSystem(m.type);
            v.readOnly = m.readOnly;
            v.internal = internalDevice(m.source);
            list.push_back(std::move(v));
        }
        return list;
    }

    std::optional<Counters> networkBytes() override {
        auto dev = netdev_.read(text_);
        if (!dev) return std::nullopt;
        Counters sum;
        bool any = false;
        ProcText::forLines(*dev, [&](std::string_view line) {
            auto colon = line.find(':');
            // The two heading lines have no colon and end here.
            if (colon == std::string_view::npos) return;
            ProcText::Words name(line.substr(0, colon));
            auto interface = name.next();
            // Exactly one word must stand before the colon, and StatsRules decides which
            // interfaces count.
            if (interface.empty() || !name.next().empty() || !StatsRules::countsForNetwork(interface)) return;
            // bytes packets errs drop fifo frame compressed multicast, then the same sent.
            ProcText::Words f(line.substr(colon + 1));
            auto down = ProcText::number(f.next());
            // The first number is bytes received; skipping the other seven receive columns leads
            // to the ninth, bytes sent.
            if (!f.skip(7)) return;
            auto up = ProcText::number(f.next());
            if (!down || !up) return;
            sum.first += *down;
            sum.second += *up;
            any = true;
        });
        if (!any) return std::nullopt;
        return sum;
    }

    std::optional<double> gpuUse() override {
        // Graphics drivers that say how busy they are (amdgpu) do so per card.
        std::optional<double> busiest;
        for (const auto& card : gpus_) {
            auto text = card.read(text_);
            if (!text) continue;
            // The busiest card stands for all: 20 and 65 give 65. Without a readable card the
            // result stays none.
            if (auto v = decimal(*text)) busiest = std::max(busiest.value_or(0.0), std::clamp(*v, 0.0, 100.0));
        }
        return busiest;
    }

    std::optional<Battery> battery() override {
        bool plugged = false;
        std::optional<Battery> found;
        // Goes through all the supplies even after a battery is found, because a mains adapter may
        // be listed after it.
        for (const auto& supply : supplies_) {
            if (!supply.battery) {
                auto online = supply.online.read(text_);
                if (online && ProcText::trimmed(*online) == "1") plugged = true;
                continue;
            }
            // The first battery with a readable level is the one reported.
            if (found) continue;
            auto value = [&](const KeptFile& file) -> std::optional<double> {
                auto text = file.read(text_);
                return text ? decimal(*text) : std::nullopt;
            };
            std::optional<double> level;
            // Energy is tried first, then charge, then the ready-made capacity percentage. With 30
            // now and 60 when full the level is 50; a full figure of 0 is passed over rather than
            // divided by.
            for (auto* pair : {&supply.energy, &supply.charge}) {
                auto n = value(pair->first);
                auto f = value(pair->second);
                if (n && f && *f > 0) {
                    level = *n / *f * 100;
                    break;
                }
            }
            if (!level) level = value(supply.capacity);
            if (!level) continue;
            auto status = supply.status.read(text_);
            // plugged is false only for now; it is filled in after the loop, when all the adapters
            // have been read.
            found = Battery{std::clamp<std::int64_t>(StatsRules::wholeNumber(*level), 0, 100),
                            status && ProcText::trimmed(*status) == "Charging", false};
        }
        if (found) found->plugged = plugged;
        return found;
    }

    std::int64_t uptime() override {
        struct timespec boot {};
        // What /proc/uptime writes, whole seconds of the clock that counts time asleep.
        if (machine_ && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) return boot.tv_sec > 0 ? boot.tv_sec : 0;
        auto text = uptime_.read(text_);
        if (!text) return 0;
        // The file's first word is the uptime with decimals, so "12345.67" becomes 12345; an
        // unreadable one becomes 0.
        auto v = ProcText::decimal(ProcText::Words(*text).next());
        return v && *v > 0 ? static_cast<std::int64_t>(*v) : 0;
    }

    std::optional<std::array<double, 3>> load() override {
        readLoadavg();
        return load_;
    }

    // The process table learns from the same /proc/loadavg which pids are new.
    void processes(std::vector<Process>& into) override {
        // Makes madeLast_ belong to this sample whether or not load() was called before.
        readLoadavg();
        table_->read(into, madeLast_);
    }

    std::optional<std::string> executablePath(std::int32_t pid) override {
        char link[64];
        std::snprintf(link, sizeof link, "%d/exe", pid);
        char target[4096];
        // readlinkat adds no terminating zero, so the length it returns is needed to build the
        // path.
        ssize_t n = ::readlinkat(procFd_, link, target, sizeof target);
        // A result that fills the buffer may have been cut short, so it is treated as no path.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
        std::string path(target, static_cast<std::size_t>(n));
        // A program replaced while it runs keeps its old path with this mark.
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        return path;
    }

    std::optional<std::string> shortName(std::int32_t pid) override {
        char name[64];
        std::snprintf(name, sizeof name, "%d/comm", pid);
        auto text = slurp(procFd_, name, 256);
        if (!text) return std::nullopt;
        auto trimmed = trimmedLine(*text);
        // An empty name counts as none, which lets StatsSampler fall back to the pid.
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }

    std::optional<std::vector<Sensor>> sensors() override {
        // None means that no sensor file was listed; an empty list means that there are files but
        // no reading could be taken now.
        if (sensors_.empty()) return std::nullopt;
        std::vector<Sensor> found;
        for (const auto& sensor : sensors_) {
            auto text = sensor.file.read(text_);
            // The files hold thousandths of a degree, so 45500 is 45.5 °C.
            if (auto milli = text ? decimal(*text) : std::nullopt) found.push_back({sensor.chip, *milli / 1000});
        }
        return found;
    }

    std::string sensorsPlace() const override { return place_; }

private:
    // -1 stands for a line that wasn't found, since 0 is a real value for swap.
    struct MemInfo {
        std::int64_t total = 0;
        std::int64_t available = -1;
        std::int64_t swapTotal = -1;
        std::int64_t swapFree = -1;
    };
    // A battery fills the last four fields and an adapter only online; the rest stay unopened. In
    // the pairs, the present amount comes first and the full one second.
    struct Supply {
        bool battery = false;
        KeptFile online;
        std::pair<KeptFile, KeptFile> energy;
        std::pair<KeptFile, KeptFile> charge;
        KeptFile capacity;
        KeptFile status;
    };
    struct SensorFile {
        std::string chip;
        KeptFile file;
    };

    // /proc/stat once a sample: the processors and their ticks.
    void readStat() {
        if (statAt_ == sample_) return;
        // Stamped and cleared before the read, so a failed read isn't tried again in this sample
        // and leaves no figures from the one before.
        statAt_ = sample_;
        cores_ = 0;
        ticks_.reset();
        auto text = stat_.read(text_);
        if (!text) return;
        ProcText::forLines(*text, [&](std::string_view line) {
            // Counts "cpu0", "cpu1" and so on; the line with the totals has a space after "cpu"
            // and is passed over.
            if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++cores_;
        });
        if (!text->starts_with("cpu ")) return;
        ProcText::Words f(text->substr(4, text->find('\n') - 4));
        std::uint64_t v[8] = {};
        std::size_t count = 0;
        // Stops after eight columns: the guest times that follow are already contained in user and
        // nice.
        for (auto word = f.next(); !word.empty() && count < 8; word = f.next()) {
            auto n = ProcText::number(word);
            if (!n) return;
            v[count++] = *n;
        }
        // The idle column is the fourth, so it must be there; later columns that are missing count
        // as 0.
        if (count < 4) return;
        // user nice system idle iowait irq softirq steal: waiting for the disk counts as idle.
        const std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        // The pair is busy and total. User 100, system 50, idle 800 and iowait 50 give 150 of
        // 1000.
        ticks_ = StatsRules::Ticks{busy, busy + v[3] + v[4]};
    }

    // /proc/loadavg once a sample: the load and the pid made last.
    void readLoadavg() {
        if (loadavgAt_ == sample_) return;
        loadavgAt_ = sample_;
        load_.reset();
        madeLast_.reset();
        auto text = loadavg_.read(text_);
        if (!text) return;
        // Taken before the loads are parsed, so a malformed load still leaves the pid for the
        // process table.
        madeLast_ = ProcessTable::lastPidOf(*text);
        ProcText::Words f(*text);
        std::array<double, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = ProcText::decimal(f.next());
            if (!v) return;
            out[i] = *v;
        }
        // Set only when all three numbers could be read.
        load_ = out;
    }

    // /proc/meminfo once a sample.
    MemInfo meminfo() {
        // The stored copy also holds the result of a failed read, with its -1 marks, until the
        // next sample.
        if (meminfoAt_ == sample_) return meminfoRead_;
        meminfoAt_ = sample_;
        MemInfo info;
        auto text = meminfo_.read(text_);
        if (text)
            ProcText::forLines(*text, [&](std::string_view line) {
                ProcText::Words f(line);
                auto key = f.next();
                std::int64_t* into = key == "MemTotal:"       ? &info.total
                                     : key == "MemAvailable:" ? &info.available
                                     : key == "SwapTotal:"    ? &info.swapTotal
                                     : key == "SwapFree:"     ? &info.swapFree
                                                              : nullptr;
                if (!into) return;
                auto kib = ProcText::number<std::int64_t>(f.next());
                // The file counts in units of 1024 bytes. A number that would overflow when
                // multiplied is ignored, and the field keeps its default.
                if (kib && *kib <= INT64_MAX / 1024) *into = *kib * 1024;
            });
        meminfoRead_ = info;
        return info;
    }

    // What /sys lists: the disks, graphics cards, power supplies and temperature sensors.
    void relist() {
        // The lists are emptied and built anew, which closes the files held so far and lets disks,
        // cards and sensors come and go.
        listedAt_ = sample_;
        disks_.clear();
        diskStats_.clear();
        // Loop devices are backed by files, and ram and zram by memory, so their traffic is not a
        // disk's own. disks_ also serves internalDevice.
        for (const auto& name : list("sys/block"))
            if (!name.starts_with("loop") && !name.starts_with("ram") && !name.starts_with("zram")) {
                disks_.push_back(name);
                diskStats_.emplace_back(rootFd_, "sys/block/" + name + "/stat");
            }

        gpus_.clear();
        // Entries such as card0-HDMI-A-1 are a card's connectors; the hyphen rules them out.
        for (const auto& card : list("sys/class/drm"))
            if (card.starts_with("card") && card.find('-') == std::string::npos) {
                KeptFile file(rootFd_, "sys/class/drm/" + card + "/device/gpu_busy_percent");
                // Kept only if the driver offers the file, so gpuUse() has nothing to read on
                // other cards.
                if (file.open()) gpus_.push_back(std::move(file));
            }

        supplies_.clear();
        for (const auto& name : list("sys/class/power_supply")) {
            const std::string base = "sys/class/power_supply/" + name + "/";
            auto type = slurp(rootFd_, (base + "type").c_str());
            if (!type) continue;
            const auto kind = trimmedLine(*type);
            Supply supply;
            if (kind == "Mains" || kind == "USB") {
                supply.online = KeptFile(rootFd_, base + "online");
            } else if (kind == "Battery") {
                supply.battery = true;
                supply.energy = {KeptFile(rootFd_, base + "energy_now"), KeptFile(rootFd_, base + "energy_full")};
                supply.charge = {KeptFile(rootFd_, base + "charge_now"), KeptFile(rootFd_, base + "charge_full")};
                supply.capacity = KeptFile(rootFd_, base + "capacity");
                supply.status = KeptFile(rootFd_, base + "status");
            } else {
                continue;
            }
            supplies_.push_back(std::move(supply));
        }

        sensors_.clear();
        for (const auto& monitor : list("sys/class/hwmon")) {
            const std::string base = "sys/class/hwmon/" + monitor + "/";
            auto name = slurp(rootFd_, (base + "name").c_str());
            if (!name) continue;
            const auto chip = trimmedLine(*name);
            // One monitor can have several temperature inputs; each becomes a sensor of its own
            // under the same chip name.
            for (const auto& file : list(base))
                if (file.starts_with("temp") && file.ends_with("_input"))
                    sensors_.push_back({chip, KeptFile(rootFd_, base + file)});
        }
        if (!sensors_.empty()) {
            place_ = "/sys/class/hwmon";
            return;
        }
        // Thermal zones are used only when the hardware monitors gave no sensor at all.
        for (const auto& zone : list("sys/class/thermal")) {
            if (!zone.starts_with("thermal_zone")) continue;
            const std::string base = "sys/class/thermal/" + zone + "/";
            auto type = slurp(rootFd_, (base + "type").c_str());
            if (type) sensors_.push_back({trimmedLine(*type), KeptFile(rootFd_, base + "temp")});
        }
        if (!sensors_.empty()) place_ = "/sys/class/thermal";
    }

    std::string joined(const std::string& path) const {
        // Mount paths begin with a slash, so putting "/" before them would double it.
        if (root_ == "/") return path;
        return root_ + path;
    }

    // (total, available) bytes.
    static std::optional<std::pair<std::int64_t, std::int64_t>> spaceOf(const std::string& path) {
        struct statvfs s {};
        if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
        return spaceOf(s);
    }
    static std::optional<std::pair<std::int64_t, std::int64_t>> spaceOf(int folder) {
        struct statvfs s {};
        if (folder < 0 || ::fstatvfs(folder, &s) != 0) return std::nullopt;
        return spaceOf(s);
    }
    static std::pair<std::int64_t, std::int64_t> spaceOf(const struct statvfs& s) {
        // Block counts are in units of f_frsize; f_bsize stands in when that is 0.
        const auto unit = static_cast<std::int64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
        // f_bavail leaves out the blocks reserved for the superuser, so startUpVolume() counts
        // those as used.
        return std::pair{static_cast<std::int64_t>(s.f_blocks) * unit, static_cast<std::int64_t>(s.f_bavail) * unit};
    }

    std::vector<std::string> list(const std::string& folder) const {
        std::vector<std::string> names;
        int fd = ::openat(rootFd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return names;
        // On success the stream owns the descriptor and closedir closes it; only after a failure
        // must it be closed here.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return names;
        }
        while (auto* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(dir);
        // readdir promises no order. Sorting keeps the order of disks, supplies and sensors steady
        // from one listing to the next, and with it which battery is found first.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A volume on a disk that can't be removed counts as internal.
    std::optional<bool> internalDevice(const std::string& device) const {
        // A network share or an overlay has no device path, so nothing is claimed about it.
        if (!device.starts_with("/dev/")) return std::nullopt;
        const std::string name = device.substr(5);
        for (const auto& disk : disks_) {
            // A partition's name begins with its disk's: sda1 belongs to sda, nvme0n1p2 to
            // nvme0n1.
            if (!name.starts_with(disk)) continue;
            auto removable = slurp(rootFd_, ("sys/block/" + disk + "/removable").c_str());
            if (!removable) return std::nullopt;
            return trimmedLine(*removable) == "0";
        }
        return std::nullopt;
    }

    std::string root_;
    int rootFd_ = -1;
    int procFd_ = -1;
    long ticksPerSecond_ = 100;
    long pageSize_ = 4096;
    std::function<std::uint64_t()> now_;
    std::string place_;

    // The number of the current sample. The four stamps below hold the sample at which something
    // was last listed or read, and 0 means not yet.
    std::uint64_t sample_ = 0;
    std::uint64_t listedAt_ = 0;
    std::uint64_t statAt_ = 0;
    std::uint64_t meminfoAt_ = 0;
    std::uint64_t loadavgAt_ = 0;
    std::optional<std::array<double, 3>> load_;
    std::optional<std::int32_t> madeLast_;
    bool machine_ = false;
    std::int64_t cores_ = 0;
    std::optional<StatsRules::Ticks> ticks_;
    MemInfo meminfoRead_;

    KeptFile stat_, meminfo_, netdev_, uptime_, loadavg_;
    std::vector<std::string> disks_;  // sorted, as /sys/block lists them
    std::vector<KeptFile> diskStats_;
    std::vector<KeptFile> gpus_;
    std::vector<Supply> supplies_;
    std::vector<SensorFile> sensors_;
    // The one buffer into which all the kept files are read, held here so that a sample need not
    // allocate a new one for each file.
    std::vector<char> text_ = std::vector<char>(16 * 1024);
    std::unique_ptr<ProcessTable> table_;
};

}  // namespace

std::unique_ptr<StatsSource> systemStats(std::string root, std::function<std::uint64_t()> now,
                                         std::size_t keptProcessFiles) {
    return std::make_unique<SystemStats>(std::move(root), std::move(now), keptProcessFiles);
}

}  // namespace corvane
