// The statistics sampler: this machine's figures read from a fixture folder laid out as /proc and
// /sys are, rates between samples, the process groups, and temperatures from the machine's own
// sensors or else the System Management Controller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "CorvaneConsoleMac/facilities/ProcessTable.h"
#include "CorvaneConsoleMac/facilities/StatsSampler.h"
#include "Platform/IOKit/SMC.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

namespace SMC = platform::IOKit::SMC;

// Writes a small tree of text files shaped like /proc and /sys, lets a sampler or a bare process
// table read it, and compares the result with figures worked out by hand. Time is a number the
// fixture holds: a test rewrites some files, moves that number on and samples again, so rates come
// out exact. The simulated controller's state outlives a single test, so it is reset both before
// and after each one. The last two tests leave the fixture aside and read the real /proc, where
// only presence, growth and identity can be checked.
class StatsFixtureMachine : public ::testing::Test, protected test::LogRecorder {
protected:
    StatsFixtureMachine() {
        // The fields run user, nice, system, idle, iowait, so this base holds 1500 busy ticks of
        // 10000. The two numbered cpu lines are what makes the expected core count 2.
        write("proc/stat",
              "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 500 0 250 4000 250 0 0 0 0 0\n"
              "cpu1 500 0 250 4000 250 0 0 0 0 0\nintr 1 2 3\n");
        // Used memory is the total less MemAvailable, not less MemFree: 16384000 - 6384000 =
        // 10000000 kB. Used swap is 2000000 - 1500000 = 500000 kB.
        write("proc/meminfo",
              "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    6384000 kB\n"
              "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
        // The third decimals make rounding visible: 1.234 goes down to 1.23, 0.506 up to 0.51, and
        // the half in 0.125 up to 0.13.
        write("proc/loadavg", "1.234 0.506 0.125 2/300 4242\n");
        write("proc/uptime", "12345.67 40000.00\n");
        // Only eth0 and wlan0 enter the sums, so the base is 1000 + 500 = 1500 bytes received and
        // 2000 + 100 = 2100 sent. The large lo and docker0 counters would show at once if they
        // were added.
        write("proc/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
              "colls carrier compressed\n"
              "    lo: 999999 10 0 0 0 0 0 0 999999 10 0 0 0 0 0 0\n"
              "  eth0: 1000 10 0 0 0 0 0 0 2000 10 0 0 0 0 0 0\n"
              "docker0: 55555 1 0 0 0 0 0 0 55555 1 0 0 0 0 0 0\n"
              "wlan0: 500 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n");
        write("sys/block/sda/stat", "     100        0     2000        0       50        0     4000 0 0 0 0\n");
        write("sys/block/sda/removable", "0\n");
        write("sys/block/loop0/stat", "100 0 9999 0 50 0 9999 0 0 0 0\n");
        write("sys/block/loop0/removable", "0\n");
        // One name has a space in it, which mountinfo writes as the octal escape \040; the path
        // must be unescaped before it matches this folder.
        for (const char* mounted : {"mnt/usb", "run/netns", "srv/my photos"})
            std::filesystem::create_directories(folder / mounted);
        // The start-up volume's file system is mounted again at /run/netns (a bind mount of a
        // folder of it), and the USB disk's a folder of it first and then whole.
        write("proc/self/mountinfo",
              "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
              "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
              "40 27 254:0 /run/netns /run/netns rw,relatime shared:5 - ext4 /dev/sda1 rw\n"
              "41 27 8:17 /photos /srv/my\\040photos rw - vfat /dev/sdb1 rw\n"
              "42 27 8:17 / /mnt/usb rw,noatime - vfat /dev/sdb1 rw\n");
        write("sys/class/power_supply/AC/type", "Mains\n");
        write("sys/class/power_supply/AC/online", "1\n");
        write("sys/class/power_supply/BAT0/type", "Battery\n");
        // 3000 of 4000 gives the expected level of 75 percent.
        write("sys/class/power_supply/BAT0/energy_now", "3000\n");
        write("sys/class/power_supply/BAT0/energy_full", "4000\n");
        write("sys/class/power_supply/BAT0/status", "Charging\n");
        // After the name come the state and the numbered fields of /proc/pid/stat. The ones that
        // matter here are user and system ticks (100 and 50), the thread count (1), the start time
        // (5) and, last, the resident pages (250).
        process(101, "(bash) S 1 1 1 0 -1 4194560 1 0 0 0 100 50 0 0 20 0 1 0 5 1000 250", "bash", "/usr/bin/bash");
        // The name holds a space, so splitting the line on blanks would shift every later field.
        // This process and the next have different names but both run from inside Firefox.app,
        // which is what joins them into one app.
        process(102, "(Web Content) R 1 1 1 0 -1 0 0 0 0 0 200 100 0 0 20 0 1 0 5 1000 500", "Web Content",
                "/opt/Firefox.app/Contents/MacOS/plugin-container");
        process(103, "(firefox) R 1 1 1 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 5 1000 300", "firefox",
                "/opt/Firefox.app/Contents/MacOS/firefox");
        // Unlike the worker below, this entry carries no kernel flag, so it is listed like any
        // other process, with zero pages and therefore last by memory.
        process(2, "(kthreadd) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0", "kthreadd", "");
        // A thread of the kernel's own (flagged so): no app, never listed.
        process(3, "(kworker/0:1) I 2 0 0 0 -1 2129984 0 0 0 0 0 900 0 0 20 0 1 0 3 0 0", "kworker/0:1", "");
        // The name itself contains closing brackets, so the fields start after the last one on the
        // line, not the first. The two bytes in comm aren't valid UTF-8, and each becomes one
        // replacement character in the message.
        process(104, "(a) b) c) R 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1000 10", "bad\xff\xfe", "");
        process(105, "garbage without fields", "x", "");
        SMC::resetSMC();
    }
    ~StatsFixtureMachine() override { SMC::resetSMC(); }

    // Writing to an existing path replaces its whole text, which is how the tests move a counter
    // on. Missing parent folders are made on the way.
    void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << text;
    }
    // The stat text is passed without the pid, which is put in front here. The exe link may point
    // at a path that doesn't exist, since only its target text matters. Making the link throws if
    // there is one already, so a pid in use is changed with write(), or its folder is removed
    // first.
    void process(int pid, const std::string& stat, const std::string& comm, const std::string& exe) {
        const auto dir = "proc/" + std::to_string(pid) + "/";
        write(dir + "stat", std::to_string(pid) + " " + stat + "\n");
        write(dir + "comm", comm + "\n");
        if (!exe.empty()) std::filesystem::create_symlink(exe, folder / (dir + "exe"));
    }
    // The clock handed over reads this fixture's counter through a captured pointer, so a sampler
    // must not outlive the fixture, and time stands still for it until a test adds to the counter.
    StatsSampler sampler(std::size_t keptFiles = defaultKeptProcessFiles) {
        return StatsSampler(systemStats(folder.path(), [this] { return nanoseconds; }, keptFiles), logger());
    }
    // Keeps the order of the list, so a comparison checks the ranking as well as the names.
    static std::vector<std::string> namesOf(const Message& list) {
        std::vector<std::string> names;
        for (const auto& entry : list) names.push_back(entry["name"]);
        return names;
    }

    test::TempFolder folder;
    std::uint64_t nanoseconds = 1'000'000'000;
};

TEST_F(StatsFixtureMachine, AFirstSampleHasNoRatesButEveryFigureReadFromProcAndSys) {
    auto stats = sampler();
    auto msg = stats.sample();
    EXPECT_EQ(msg["t"], "stats");
    EXPECT_EQ(msg["cores"], 2);
    EXPECT_EQ(msg["mem_total"], 16384000LL * 1024);
    EXPECT_EQ(msg["mem_used"], 10000000LL * 1024);
    EXPECT_EQ(msg["swap_used"], 500000LL * 1024);
    // Rates need two samples, so they are null here, not 0, which would read as a measured idle
    // machine. The list of top processors' users below is empty for the same reason.
    for (const char* key : {"cpu", "disk_read", "disk_write", "net_down", "net_up", "gpu"})
        EXPECT_EQ(msg[key], nullptr) << key;
    EXPECT_EQ(msg["battery"], (Message{{"level", 75}, {"charging", true}, {"plugged", true}}));
    EXPECT_EQ(msg["uptime"], 12345);
    EXPECT_EQ(msg["load"], (Message{1.23, 0.51, 0.13}));
    EXPECT_EQ(msg["top_cpu"], Message::array());
    // The fixture has no statm files by default, so nothing is known about sharing and the
    // resident pages from stat are simply added up.
    EXPECT_EQ(msg["top_mem"][0], (Message{{"name", "Firefox"}, {"mem", (500 + 300) * sysconf(_SC_PAGESIZE)}}))
        << "a browser's processes count for its app";
    std::vector<std::string> names;
    for (const auto& p : msg["top_mem"]) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Firefox", "bash", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "kthreadd"}))
        << "names that aren't UTF-8 are mended; a line without fields is skipped";
    ASSERT_EQ(msg["drives"].size(), 2u) << "a file system mounted twice is one drive: " << msg["drives"];
    EXPECT_EQ(msg["drives"][0]["name"], "/");
    EXPECT_EQ(msg["drives"][0]["kind"], "internal");
    EXPECT_EQ(msg["drives"][1]["name"], "usb");
    EXPECT_EQ(msg["drives"][1]["kind"], "external");
    EXPECT_GT(msg["disk_total"].get<std::int64_t>(), 0);
    EXPECT_EQ(msg["temps"], (Message{{"cpu", 48.2}, {"gpu", 42.5}})) << "no sensors here: the controller's";
    EXPECT_EQ(logged(), std::vector<std::string>{"temperatures from the System Management Controller"});
}

// Pages shared between processes (libraries, shared memory) count once for an app: each process
// counts its own pages, and the app the most pages one of its processes may share. Between
// measures what a process's resident pages grew by counts as its own.
TEST_F(StatsFixtureMachine, SharedPagesCountOnceForAnApp) {
    // Pages are turned into bytes with this machine's real page size, as the sampler does, so the
    // expected values hold on kernels with other page sizes.
    const std::int64_t page = sysconf(_SC_PAGESIZE);
    // size resident shared text lib data dt, in pages
    write("proc/102/statm", "90000 500 100 10 0 400 0\n");
    write("proc/103/statm", "90000 300 250 10 0 50 0\n");
    write("proc/101/statm", "9000 250 200 10 0 40 0\n");
    process(107, "(bash) S 101 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 9 1000 230", "bash", "/usr/bin/bash");
    write("proc/107/statm", "9000 230 200 10 0 30 0\n");
    auto stats = sampler();
    // A missing app gives -1, which can't equal any sum of pages, so the comparison fails instead
    // of passing by chance.
    auto mem = [](const Message& msg, const std::string& name) -> std::int64_t {
        for (const auto& entry : msg["top_mem"])
            if (entry["name"] == name) return entry["mem"];
        return -1;
    };
    auto msg = stats.sample();
    // Own pages are resident less shared: 500 - 100 = 400 and 300 - 250 = 50. The larger shared
    // figure, 250, is added once, giving 700 pages where plain addition would give 800.
    EXPECT_EQ(mem(msg, "Firefox"), (400 + 50 + 250) * page) << msg["top_mem"];
    EXPECT_EQ(mem(msg, "bash"), (50 + 30 + 200) * page);

    // The content process grows by 100 pages; in its turn it turns out to share more of them.
    write("proc/102/stat", "102 (Web Content) R 1 1 1 0 -1 0 0 0 0 0 200 100 0 0 20 0 1 0 5 1000 600\n");
    // Resident pages rise from 500 to 600 in stat while shared ones rise from 100 to 400 here.
    // Until this file is read again, the 100 new pages count as the process's own: 400 + 100 =
    // 500.
    write("proc/102/statm", "90000 600 400 10 0 200 0\n");
    nanoseconds += 1'000'000'000;
    msg = stats.sample();
    EXPECT_EQ(mem(msg, "Firefox"), (500 + 50 + 250) * page);
    // Which sample re-reads statm isn't fixed, only that it happens within this many. Then own
    // pages are 600 - 400 = 200 and the larger shared figure is 400, so the app falls from 800
    // pages to 650.
    for (unsigned i = 0; i < ProcessTable::idleMemoryEvery && mem(msg, "Firefox") != (200 + 50 + 400) * page; ++i)
        msg = stats.sample();
    EXPECT_EQ(mem(msg, "Firefox"), (200 + 50 + 400) * page);
}

TEST_F(StatsFixtureMachine, RatesComeFromTheSecondSampleAndNeverFromACounterThatWentBack) {
    auto stats = sampler();
    stats.sample();
    // This sample gives no rates but still becomes the new base: the expected figures below divide
    // by the 2 s since it, not by the 2.1 s since the first.
    nanoseconds += 100'000'000;  // 0.1 s later: too close for rates
    auto close = stats.sample();
    EXPECT_EQ(close["net_down"], nullptr);
    EXPECT_EQ(close["top_cpu"], Message::array());

    // Against the base, user grows by 300, system by 100, idle by 500 and iowait by 100, so 400 of
    // 1000 ticks are busy.
    write("proc/stat", "cpu  1300 0 600 8500 600 0 0 0 0 0\ncpu0 1 0 1 1 1 0 0 0 0 0\n");
    write("proc/net/dev", "h\nh\n  eth0: 3000 0 0 0 0 0 0 0 2500 0 0 0 0 0 0 0\nwlan0: 500 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0\n");
    // Sectors read fall from 2000 to 1000 while sectors written rise from 4000 to 6000, so one
    // direction must turn null without spoiling the other.
    write("sys/block/sda/stat", "100 0 1000 0 50 0 6000 0 0 0 0\n");
    write("proc/101/stat", "101 (bash) S 1 1 1 0 -1 4194560 1 0 0 0 150 100 0 0 20 0 1 0 5 1000 250\n");
    // The kernel worker gains 1000 ticks, ten times what bash gains, so it would head the list if
    // it weren't left out.
    write("proc/3/stat", "3 (kworker/0:1) I 2 0 0 0 -1 2129984 0 0 0 0 0 1900 0 0 20 0 1 0 3 0 0\n");
    nanoseconds += 2'000'000'000;
    auto msg = stats.sample();
    EXPECT_EQ(msg["cpu"], 40.0) << "400 busy of 1000 ticks (waiting for the disk is idle)";
    EXPECT_EQ(msg["net_down"], 1000.0) << "(3500 - 1500) bytes over 2 s; loopback and bridges left out";
    EXPECT_EQ(msg["net_up"], 250.0);
    EXPECT_EQ(msg["disk_read"], nullptr) << "the counter went backwards: a disk was removed";
    EXPECT_EQ(msg["disk_write"], 512000.0) << "2000 sectors of 512 bytes over 2 s";
    // bash goes from 150 ticks to 250. At 100 ticks a second that is 1 s of work in 2 s, or 50
    // percent; the real tick rate is asked for because it can differ.
    const double bashUse = 100.0 * (100.0 / sysconf(_SC_CLK_TCK)) / 2.0;
    ASSERT_FALSE(msg["top_cpu"].empty());
    EXPECT_EQ(msg["top_cpu"][0], (Message{{"name", "bash"}, {"cpu", std::round(bashUse * 10) / 10}}));

    // Resetting drops the base for every rate, so the next sample behaves like a first one
    // although a full second has passed.
    stats.reset();
    nanoseconds += 1'000'000'000;
    msg = stats.sample();
    EXPECT_EQ(msg["cpu"], nullptr);
    EXPECT_EQ(msg["net_down"], nullptr);
    EXPECT_EQ(msg["top_cpu"], Message::array());
}

TEST_F(StatsFixtureMachine, UnreadableFilesGiveNullsAndFallbacksNeverACrash) {
    std::filesystem::remove_all(folder / "proc");
    std::filesystem::remove_all(folder / "sys");
    write("proc/stat", "cpu  x y z\n");
    write("proc/loadavg", "1.0 nonsense\n");
    // This has to come before the first sample, as a controller that fails to open is given up for
    // the sampler's lifetime.
    SMC::setAvailable(false);
    auto stats = sampler();
    // The second round matters: it has a base and enough time for rates, yet must still give
    // nulls, and it is where a repeated attempt to open the controller would show in the count.
    for (int i = 0; i < 2; ++i) {
        nanoseconds += 1'000'000'000;
        auto msg = stats.sample();
        EXPECT_EQ(msg["cpu"], nullptr);
        EXPECT_EQ(msg["load"], nullptr);
        EXPECT_EQ(msg["swap_used"], nullptr);
        EXPECT_EQ(msg["battery"], nullptr);
        EXPECT_EQ(msg["cores"], 1);
        EXPECT_EQ(msg["mem_total"], 0);
        EXPECT_EQ(msg["top_mem"], Message::array());
        EXPECT_EQ(msg["temps"], (Message{{"cpu", nullptr}, {"gpu", nullptr}}));
    }
    EXPECT_EQ(SMC::opens(), 1) << "a controller that can't be opened is not tried again";
}

TEST_F(StatsFixtureMachine, TheMachinesOwnSensorsComeFirst) {
    write("sys/class/hwmon/hwmon0/name", "coretemp\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "51000\n");
    write("sys/class/hwmon/hwmon0/temp2_input", "53500\n");
    write("sys/class/hwmon/hwmon1/name", "nvme\n");
    write("sys/class/hwmon/hwmon1/temp1_input", "70000\n");
    auto stats = sampler();
    // The two coretemp inputs are in thousandths of a degree: their mean, 52250, is 52.25, rounded
    // to 52.3. The nvme reading goes into neither figure, and the missing gpu value is not filled
    // in from the controller.
    EXPECT_EQ(stats.sample()["temps"], (Message{{"cpu", 52.3}, {"gpu", nullptr}}));
    stats.sample();
    // Two samples were taken but the source is logged once.
    EXPECT_EQ(logged(), std::vector<std::string>{"temperatures from /sys/class/hwmon"});
    EXPECT_EQ(SMC::calls(), 0);
}

TEST_F(StatsFixtureMachine, TheControllerKeysAreEnumeratedOnce) {
    auto stats = sampler();
    stats.sample();
    // The first sample also spends calls on finding the keys, so only the difference after it
    // shows what a steady sample costs.
    const int afterFirst = SMC::calls();
    stats.sample();
    EXPECT_EQ(SMC::calls() - afterFirst, 5) << "one read per kept key: Te05, Tp01, Tp05, Tp09 and Tg0f";

    // One entry has a key that isn't among the kept ones, the other a kept key with a different
    // value type, and neither may yield a temperature. A new sampler is needed to see them, since
    // the first has its keys already.
    SMC::setKeys({{"TC0P", "flt ", {0, 0, 0x3C, 0x42}}, {"Tp01", "ui8 ", {50}}});
    auto none = sampler();
    EXPECT_EQ(none.sample()["temps"], (Message{{"cpu", nullptr}, {"gpu", nullptr}}));
}

TEST_F(StatsFixtureMachine, APidTakenByALaterProcessStartsAfreshWithItsOwnName) {
    auto stats = sampler();
    stats.sample();
    // bash (101, 150 ticks) ends and a later process takes its pid, having run 1000 ticks already.
    std::filesystem::remove_all(folder / "proc/101");
    // The start time changes from 5 to 777, which is how a reused pid is told apart. Without that
    // check the jump from 150 ticks to 1000 would look like 850 ticks of work in one second.
    process(101, "(make) R 1 1 1 0 -1 0 0 0 0 0 900 100 0 0 20 0 1 0 777 1000 40", "make", "/usr/bin/make");
    nanoseconds += 1'000'000'000;
    auto msg = stats.sample();
    EXPECT_EQ(msg["top_cpu"], Message::array()) << "no rate between two different processes";
    auto names = namesOf(msg["top_mem"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "make"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "bash"), names.end());

    // Same start time now, so a rate is due: 950 + 150 less the earlier 1000 is 100 ticks in one
    // second.
    write("proc/101/stat", "101 (make) R 1 1 1 0 -1 0 0 0 0 0 950 150 0 0 20 0 1 0 777 1000 40\n");
    nanoseconds += 1'000'000'000;
    msg = stats.sample();
    ASSERT_FALSE(msg["top_cpu"].empty());
    EXPECT_EQ(msg["top_cpu"][0]["name"], "make");
    EXPECT_EQ(msg["top_cpu"][0]["cpu"], std::round(100.0 * 100.0 / sysconf(_SC_CLK_TCK) * 10) / 10);
}

TEST_F(StatsFixtureMachine, ProcessesBeyondTheKeptFilesAreReadAfreshWithTheSameRates) {
    // No kept files, fewer than there are processes, and the usual number: keeping files open may
    // save work but must not change a figure.
    for (std::size_t cap : {std::size_t{0}, std::size_t{2}, defaultKeptProcessFiles}) {
        // Each round puts the counters back to their starting values, because the round before
        // left them moved on.
        write("proc/101/stat", "101 (bash) S 1 1 1 0 -1 4194560 1 0 0 0 100 50 0 0 20 0 1 0 5 1000 250\n");
        write("proc/103/stat", "103 (firefox) R 1 1 1 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 5 1000 300\n");
        auto stats = sampler(cap);
        stats.sample();
        write("proc/101/stat", "101 (bash) S 1 1 1 0 -1 4194560 1 0 0 0 150 50 0 0 20 0 1 0 5 1000 250\n");
        write("proc/103/stat", "103 (firefox) R 1 1 1 0 -1 0 0 0 0 0 110 10 0 0 20 0 1 0 5 1000 300\n");
        nanoseconds += 1'000'000'000;
        auto msg = stats.sample();
        const double tick = 100.0 / sysconf(_SC_CLK_TCK);
        // Firefox gains 100 ticks and bash 50, and processes that used none don't appear, so the
        // list has exactly two entries.
        EXPECT_EQ(msg["top_cpu"], (Message{{{"name", "Firefox"}, {"cpu", std::round(100 * tick * 10) / 10}},
                                           {{"name", "bash"}, {"cpu", std::round(50 * tick * 10) / 10}}}))
            << cap << " files kept";
        EXPECT_EQ(namesOf(msg["top_mem"]), (std::vector<std::string>{"Firefox", "bash", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "kthreadd"}))
            << cap << " files kept";
    }

    // The table works from this open folder. The inner block makes sure it is destroyed before the
    // descriptor is closed.
    const int proc = ::open((folder / "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    {
        // At most two processes have their files kept; 100 ticks a second and 4096-byte pages are
        // fixed here, so results don't depend on the machine.
        ProcessTable table(proc, 2, 100, 4096);
        std::vector<StatsSource::Process> list;
        table.read(list);
        EXPECT_EQ(list.size(), 5u) << "all but the kernel's thread and the process whose stat has no fields";
        EXPECT_EQ(table.keptFiles(), 2u);
        std::filesystem::remove_all(folder / "proc/2");
        std::filesystem::remove_all(folder / "proc/101");
        table.read(list);
        EXPECT_EQ(list.size(), 3u);
        EXPECT_EQ(table.keptFiles(), 2u) << "the files of the ended are closed and their room given to others";
    }
    ::close(proc);
}

// A single-threaded process whose run time has not moved is taken as it was at its last stat: its
// processor time can't have changed, and its memory, which the kernel may still take back from it,
// is read again in its turn. One that ran, or has several threads, is read whole at once.
TEST_F(StatsFixtureMachine, AProcessThatHasNotRunKeepsItsTimeAndHasItsMemoryReadInItsTurn) {
    // The first number is the run time in nanoseconds. It serves only to tell whether the process
    // ran; the reported time still comes from the ticks in stat.
    write("proc/101/schedstat", "5000000 100 7\n");
    // The 4 near the end is the thread count, which makes this process one whose schedstat can't
    // be relied on to show that it slept.
    process(106, "(helper) S 1 1 1 0 -1 0 0 0 0 0 40 10 0 0 20 0 4 0 6 1000 100", "helper", "/usr/bin/helper");
    write("proc/106/schedstat", "9000000 100 7\n");
    const int proc = ::open((folder / "proc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    {
        ProcessTable table(proc, defaultKeptProcessFiles, 100, 4096);
        std::vector<StatsSource::Process> list;
        // Hands out a copy, or nothing if the pid isn't listed, so a result doesn't point into a
        // list that the next reading refills.
        auto of = [&](std::int32_t pid) {
            auto p = std::find_if(list.begin(), list.end(), [pid](const auto& e) { return e.pid == pid; });
            return p == list.end() ? std::optional<StatsSource::Process>() : *p;
        };
        table.read(list);
        table.read(list);  // its run time is known from its second sample
        ASSERT_TRUE(of(101));
        EXPECT_EQ(of(101)->memory, 250 * 4096);
        // 100 + 50 ticks at 100 a second are 1.5 s.
        EXPECT_EQ(of(101)->cpuNanoseconds, 1'500'000'000u);

        // bash's pages are swapped out while it sleeps; the helper's second thread runs.
        write("proc/101/stat", "101 (bash) S 1 1 1 0 -1 4194560 1 0 0 0 100 50 0 0 20 0 1 0 5 1000 40\n");
        // 90 + 10 ticks make 1 s. Its schedstat is deliberately left as it was, so a table that
        // trusted that file would still report 0.5 s.
        write("proc/106/stat", "106 (helper) S 1 1 1 0 -1 0 0 0 0 0 90 10 0 0 20 0 4 0 6 1000 100\n");
        table.read(list);
        EXPECT_EQ(of(101)->memory, 250 * 4096) << "a process that has not run is not read again at every sample";
        EXPECT_EQ(of(106)->cpuNanoseconds, 1'000'000'000u) << "the schedstat of a process with threads tells of one";
        // Starts at 1 because the reading just above already counts towards the limit.
        std::size_t readings = 1;
        for (; readings < ProcessTable::idleMemoryEvery && of(101)->memory != 40 * 4096; ++readings) table.read(list);
        EXPECT_EQ(of(101)->memory, 40 * 4096) << "its memory is read again within " << ProcessTable::idleMemoryEvery
                                              << " samples";
        EXPECT_EQ(of(101)->cpuNanoseconds, 1'500'000'000u);

        // It runs: its time and memory are read at once.
        write("proc/101/stat", "101 (bash) R 1 1 1 0 -1 4194560 1 0 0 0 130 50 0 0 20 0 1 0 5 1000 60\n");
        // The changed run time is what makes the table read stat again: 130 + 50 ticks give 1.8 s,
        // and the 60 pages arrive in the same reading.
        write("proc/101/schedstat", "5300000 100 8\n");
        table.read(list);
        EXPECT_EQ(of(101)->cpuNanoseconds, 1'800'000'000u);
        EXPECT_EQ(of(101)->memory, 60 * 4096);
    }
    ::close(proc);
}

// The machine's own /proc: a process started after the table's first readings (when only new pids
// are listed) is found, its running is counted though it has one thread, and its files are closed
// once it ends.
TEST(StatsOnThisMachine, AProcessIsFoundTimedAndLetGo) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    ProcessTable table(proc, defaultKeptProcessFiles, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
    std::vector<StatsSource::Process> list;
    for (int i = 0; i < 4; ++i) table.read(list);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Being volatile, the counter keeps the compiler from removing the endless loop, so the
        // child really uses processor time.
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
    }
    // A failed ASSERT returns from the test at once; the destructor then still ends the child,
    // which would otherwise spin on forever.
    struct Ending {
        pid_t pid;
        void operator()() const {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ~Ending() { (*this)(); }
    } ending{child};
    auto find = [&]() -> std::optional<StatsSource::Process> {
        table.read(list);
        for (const auto& p : list)
            if (p.pid == child) return p;
        return std::nullopt;
    };
    auto filesOf = [&] {
        int count = 0;
        // The closing slash keeps pid 12 from matching the files of pid 123.
        const std::string prefix = "/proc/" + std::to_string(child) + "/";
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            // A descriptor may be gone by the time its link is read, so errors are collected here
            // instead of thrown, and such entries are skipped.
            std::error_code error;
            auto target = std::filesystem::read_symlink(fd.path(), error).string();
            if (!error && target.starts_with(prefix)) ++count;
        }
        return count;
    };
    auto first = find();
    ASSERT_TRUE(first);
    EXPECT_GE(filesOf(), 1);
    std::optional<StatsSource::Process> later;
    // Processor time moves in coarse steps, so the test polls until it has grown rather than
    // sleeping for a guessed time; the limit only bounds a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        later = find();
        if (!later || later->cpuNanoseconds > first->cpuNanoseconds) break;
    }
    // The child is also waited for, not just killed: until then it would remain in /proc as a
    // zombie and could still be found.
    ending();
    ASSERT_TRUE(later);
    // An equal start time shows that both readings are of the same process.
    EXPECT_EQ(later->started, first->started);
    EXPECT_GT(later->cpuNanoseconds, first->cpuNanoseconds);

    // The order counts: this call makes the reading in which the table notices the end and closes
    // the files, and only then can the count below be 0.
    EXPECT_FALSE(find());
    EXPECT_EQ(filesOf(), 0);
    ::close(proc);
}

// Real values can't be known beforehand, so apart from the number of cores only their presence and
// sign are checked, and rates are left out because one sample has none.
TEST(StatsOnThisMachine, TheRealFiguresAreThere) {
    StatsSampler stats;
    auto first = stats.sample();
    EXPECT_EQ(first["cores"], static_cast<std::int64_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(first["mem_total"].get<std::int64_t>(), 0);
    EXPECT_GT(first["mem_used"].get<std::int64_t>(), 0);
    EXPECT_GT(first["uptime"].get<std::int64_t>(), 0);
    EXPECT_FALSE(first["top_mem"].empty());
    EXPECT_TRUE(first["load"].is_array());
}

}  // namespace
}  // namespace corvane
