// This computer's figures, read from /proc, /sys and the file systems' sizes: what the Mac reads
// through the host's statistics, sysctl, I/O Kit and the volume list, Linux keeps in files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>

#include "CorvaneConsoleMac/facilities/StatsSource.h"

namespace corvane {

namespace {

// Reads a small file whole; none when it can't be opened. /proc files report no size, so they
// are read until the end.
std::optional<std::string> slurp(int dirFd, const char* path, std::size_t limit = 1 << 20) {
    int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() >= limit) break;
    }
    ::close(fd);
    return text;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<double> decimal(std::string_view text) {
    try {
        std::size_t used = 0;
        double value = std::stod(std::string(text), &used);
        if (used == 0) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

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

std::string trimmedLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Mount paths in /proc/mounts write spaces and the like as octal escapes.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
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

// File systems that hold the user's files; the rest of /proc/mounts is the kernel's own.
bool storesFiles(std::string_view type) {
    static const std::set<std::string_view> local = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat",
                                                     "ntfs", "ntfs3", "f2fs", "zfs", "hfsplus", "apfs", "fuseblk",
                                                     "overlay"};
    return local.count(type) || type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" ||
           type == "fuse.sshfs";
}

bool networkFileSystem(std::string_view type) {
    return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "fuse.sshfs";
}

class SystemStats final : public StatsSource {
public:
    SystemStats(std::string root, std::function<std::uint64_t()> now) : root_(std::move(root)), now_(std::move(now)) {
        if (root_.empty()) root_ = "/";
        rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        procFd_ = ::openat(rootFd_, "proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ticksPerSecond_ = ::sysconf(_SC_CLK_TCK);
        if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
        pageSize_ = ::sysconf(_SC_PAGESIZE);
        if (pageSize_ <= 0) pageSize_ = 4096;
    }
    ~SystemStats() override {
        if (procFd_ >= 0) ::close(procFd_);
        if (rootFd_ >= 0) ::close(rootFd_);
    }

    std::uint64_t now() override {
        if (now_) return now_();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    std::int64_t cores() override {
        auto stat = slurp(procFd_, "stat");
        std::int64_t count = 0;
        if (stat)
            forLines(*stat, [&](std::string_view line) {
                if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
            });
        return count > 0 ? count : 1;
    }

    std::optional<StatsRules::Ticks> cpuTicks() override {
        auto stat = slurp(procFd_, "stat");
        if (!stat || !stat->starts_with("cpu ")) return std::nullopt;
        auto fields = words(std::string_view(*stat).substr(0, stat->find('\n')));
        if (fields.size() < 5) return std::nullopt;
        std::uint64_t v[8] = {};
        for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
            auto n = number<std::uint64_t>(fields[i]);
            if (!n) return std::nullopt;
            v[i - 1] = *n;
        }
        // user nice system idle iowait irq softirq steal: waiting for the disk counts as idle.
        const std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        return StatsRules::Ticks{busy, busy + v[3] + v[4]};
    }

    Memory memory() override {
        auto info = meminfo();
        const std::int64_t total = info.total;
        std::int64_t used = info.available >= 0 ? total - info.available : 0;
        return {std::clamp<std::int64_t>(used, 0, total), total};
    }

    std::optional<std::int64_t> swapUsed() override {
        auto info = meminfo();
        if (info.swapTotal < 0 || info.swapFree < 0) return std::nullopt;
        return std::max<std::int64_t>(0, info.swapTotal - info.swapFree);
    }

    Space startUpVolume() override {
        auto space = spaceOf(root_);
        if (!space) return {};
        return {std::max<std::int64_t>(0, space->first - space->second), space->first};
    }

    std::optional<Counters> diskBytes() override {
        auto stats = slurp(procFd_, "diskstats");
        if (!stats) return std::nullopt;
        auto disks = wholeDisks();
        Counters sum;
        bool any = false;
        forLines(*stats, [&](std::string_view line) {
            auto f = words(line);
            if (f.size() < 10 || !disks.count(std::string(f[2]))) return;
            auto read = number<std::uint64_t>(f[5]);
            auto written = number<std::uint64_t>(f[9]);
            // Sectors of 512 bytes, whatever the disk's own.
            sum.first += read.value_or(0) * 512;
            sum.second += written.value_or(0) * 512;
            any = true;
        });
        if (!any) return std::nullopt;
        return sum;
    }

    std::vector<StatsRules::Volume> volumes() override {
        std::vector<StatsRules::Volume> list;
        auto mounts = slurp(procFd_, "mounts");
        if (!mounts) return list;
        std::set<std::string> seen;
        forLines(*mounts, [&](std::string_view line) {
            auto f = words(line);
            if (f.size() < 4 || !storesFiles(f[2])) return;
            std::string path = unescaped(f[1]);
            if (!seen.insert(path).second) return;
            if (f[2] == "overlay" && path != "/") return;
            StatsRules::Volume v;
            v.path = path;
            auto space = spaceOf(path == "/" ? root_ : joined(path));
            if (!space) return;
            v.total = space->first;
            v.available = space->second;
            v.availableForImportant = space->second;
            v.root = path == "/";
            v.local = !networkFileSystem(f[2]);
            auto options = std::string(f[3]);
            v.readOnly = options == "ro" || options.starts_with("ro,");
            v.internal = internalDevice(std::string(f[0]));
            list.push_back(std::move(v));
        });
        return list;
    }

    std::optional<Counters> networkBytes() override {
        auto dev = slurp(procFd_, "net/dev");
        if (!dev) return std::nullopt;
        Counters sum;
        bool any = false;
        forLines(*dev, [&](std::string_view line) {
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return;
            auto name = words(line.substr(0, colon));
            if (name.size() != 1 || !StatsRules::countsForNetwork(name[0])) return;
            auto f = words(line.substr(colon + 1));
            if (f.size() < 9) return;
            sum.first += number<std::uint64_t>(f[0]).value_or(0);
            sum.second += number<std::uint64_t>(f[8]).value_or(0);
            any = true;
        });
        if (!any) return std::nullopt;
        return sum;
    }

    std::optional<double> gpuUse() override {
        // Graphics drivers that say how busy they are (amdgpu) do so per card.
        std::optional<double> busiest;
        for (const auto& card : list("sys/class/drm")) {
            if (!card.starts_with("card") || card.find('-') != std::string::npos) continue;
            auto text = slurp(rootFd_, ("sys/class/drm/" + card + "/device/gpu_busy_percent").c_str());
            if (!text) continue;
            if (auto v = decimal(*text)) busiest = std::max(busiest.value_or(0.0), std::clamp(*v, 0.0, 100.0));
        }
        return busiest;
    }

    std::optional<Battery> battery() override {
        bool plugged = false;
        std::optional<Battery> found;
        for (const auto& supply : list("sys/class/power_supply")) {
            const std::string base = "sys/class/power_supply/" + supply + "/";
            auto type = slurp(rootFd_, (base + "type").c_str());
            if (!type) continue;
            const auto kind = trimmedLine(*type);
            if (kind == "Mains" || kind == "USB") {
                auto online = slurp(rootFd_, (base + "online").c_str());
                if (online && trimmedLine(*online) == "1") plugged = true;
                continue;
            }
            if (kind != "Battery" || found) continue;
            auto read = [&](const char* name) -> std::optional<double> {
                auto text = slurp(rootFd_, (base + name).c_str());
                return text ? decimal(*text) : std::nullopt;
            };
            std::optional<double> level;
            for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, {"charge_now", "charge_full"}}) {
                auto n = read(now);
                auto f = read(full);
                if (n && f && *f > 0) {
                    level = *n / *f * 100;
                    break;
                }
            }
            if (!level) level = read("capacity");
            if (!level) continue;
            auto status = slurp(rootFd_, (base + "status").c_str());
            found = Battery{std::clamp<std::int64_t>(StatsRules::wholeNumber(*level), 0, 100),
                            status && trimmedLine(*status) == "Charging", false};
        }
        if (found) found->plugged = plugged;
        return found;
    }

    std::int64_t uptime() override {
        auto text = slurp(procFd_, "uptime");
        if (!text) return 0;
        auto v = decimal(*text);
        return v && *v > 0 ? static_cast<std::int64_t>(*v) : 0;
    }

    std::optional<std::array<double, 3>> load() override {
        auto text = slurp(procFd_, "loadavg");
        if (!text) return std::nullopt;
        auto f = words(*text);
        if (f.size() < 3) return std::nullopt;
        std::array<double, 3> out{};
        for (std::size_t i = 0; i < 3; ++i) {
            auto v = decimal(f[i]);
            if (!v) return std::nullopt;
            out[i] = *v;
        }
        return out;
    }

    std::vector<Process> processes() override {
        std::vector<Process> out;
        int fd = ::dup(procFd_);
        if (fd < 0) return out;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return out;
        }
        ::rewinddir(dir);
        char path[64];
        char buffer[1024];
        while (auto* entry = ::readdir(dir)) {
            auto pid = number<std::int32_t>(entry->d_name);
            if (!pid || *pid < 1) continue;
            std::snprintf(path, sizeof path, "%d/stat", *pid);
            int statFd = ::openat(procFd_, path, O_RDONLY | O_CLOEXEC);
            if (statFd < 0) continue;
            ssize_t n = ::read(statFd, buffer, sizeof buffer - 1);
            ::close(statFd);
            if (n <= 0) continue;
            // The name in parentheses may hold spaces and parentheses itself: fields follow the last ")".
            std::string_view stat(buffer, static_cast<std::size_t>(n));
            auto close = stat.rfind(')');
            if (close == std::string_view::npos) continue;
            auto f = words(stat.substr(close + 1));
            // state is field 3; utime 14, stime 15, rss 24, counted from the pid.
            if (f.size() < 22) continue;
            auto user = number<std::uint64_t>(f[11]);
            auto system = number<std::uint64_t>(f[12]);
            auto rss = number<std::int64_t>(f[21]);
            if (!user || !system) continue;
            const auto ticks = *user + *system;
            out.push_back({*pid, ticks * 1'000'000'000ULL / static_cast<std::uint64_t>(ticksPerSecond_),
                           std::max<std::int64_t>(0, rss.value_or(0)) * pageSize_});
        }
        ::closedir(dir);
        return out;
    }

    std::optional<std::string> executablePath(std::int32_t pid) override {
        char link[64];
        std::snprintf(link, sizeof link, "%d/exe", pid);
        char target[4096];
        ssize_t n = ::readlinkat(procFd_, link, target, sizeof target);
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
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }

    std::optional<std::vector<Sensor>> sensors() override {
        std::vector<Sensor> found;
        for (const auto& monitor : list("sys/class/hwmon")) {
            const std::string base = "sys/class/hwmon/" + monitor + "/";
            auto name = slurp(rootFd_, (base + "name").c_str());
            if (!name) continue;
            const auto chip = trimmedLine(*name);
            for (const auto& file : list(base)) {
                if (!file.starts_with("temp") || !file.ends_with("_input")) continue;
                auto text = slurp(rootFd_, (base + file).c_str());
                if (auto milli = text ? decimal(*text) : std::nullopt) found.push_back({chip, *milli / 1000});
            }
        }
        if (!found.empty()) {
            place_ = "/sys/class/hwmon";
            return found;
        }
        for (const auto& zone : list("sys/class/thermal")) {
            if (!zone.starts_with("thermal_zone")) continue;
            const std::string base = "sys/class/thermal/" + zone + "/";
            auto type = slurp(rootFd_, (base + "type").c_str());
            auto temp = slurp(rootFd_, (base + "temp").c_str());
            auto milli = temp ? decimal(*temp) : std::nullopt;
            if (type && milli) found.push_back({trimmedLine(*type), *milli / 1000});
        }
        if (!found.empty()) {
            place_ = "/sys/class/thermal";
            return found;
        }
        return std::nullopt;
    }

    std::string sensorsPlace() const override { return place_; }

private:
    struct MemInfo {
        std::int64_t total = 0;
        std::int64_t available = -1;
        std::int64_t swapTotal = -1;
        std::int64_t swapFree = -1;
    };

    MemInfo meminfo() {
        MemInfo info;
        auto text = slurp(procFd_, "meminfo");
        if (!text) return info;
        forLines(*text, [&](std::string_view line) {
            auto f = words(line);
            if (f.size() < 2) return;
            auto kib = number<std::int64_t>(f[1]);
            if (!kib) return;
            const std::int64_t bytes = *kib * 1024;
            if (f[0] == "MemTotal:") info.total = bytes;
            else if (f[0] == "MemAvailable:") info.available = bytes;
            else if (f[0] == "SwapTotal:") info.swapTotal = bytes;
            else if (f[0] == "SwapFree:") info.swapFree = bytes;
        });
        return info;
    }

    std::string joined(const std::string& path) const {
        if (root_ == "/") return path;
        return root_ + path;
    }

    // (total, available) bytes.
    static std::optional<std::pair<std::int64_t, std::int64_t>> spaceOf(const std::string& path) {
        struct statvfs s {};
        if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
        const auto unit = static_cast<std::int64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
        return std::pair{static_cast<std::int64_t>(s.f_blocks) * unit, static_cast<std::int64_t>(s.f_bavail) * unit};
    }

    std::vector<std::string> list(const std::string& folder) const {
        std::vector<std::string> names;
        int fd = ::openat(rootFd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return names;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return names;
        }
        while (auto* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The disks themselves, not their partitions, RAM disks or loop devices of disk images.
    std::set<std::string> wholeDisks() const {
        std::set<std::string> disks;
        for (const auto& name : list("sys/block"))
            if (!name.starts_with("loop") && !name.starts_with("ram") && !name.starts_with("zram")) disks.insert(name);
        return disks;
    }

    // A volume on a disk that can't be removed counts as internal.
    std::optional<bool> internalDevice(const std::string& device) const {
        if (!device.starts_with("/dev/")) return std::nullopt;
        const std::string name = device.substr(5);
        for (const auto& disk : wholeDisks()) {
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
};

}  // namespace

std::unique_ptr<StatsSource> systemStats(std::string root, std::function<std::uint64_t()> now) {
    return std::make_unique<SystemStats>(std::move(root), std::move(now));
}

}  // namespace corvane
