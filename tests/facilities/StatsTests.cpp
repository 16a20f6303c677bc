// The statistics sampler: this machine's figures read from a fixture folder laid out as /proc and
// /sys are, rates between samples, the process groups, and temperatures from the machine's own
// sensors or else the System Management Controller.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CorvaneConsoleMac/facilities/StatsSampler.h"
#include "Platform/IOKit/SMC.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

namespace SMC = platform::IOKit::SMC;

class StatsFixtureMachine : public ::testing::Test, protected test::LogRecorder {
protected:
    StatsFixtureMachine() {
        write("proc/stat",
              "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 500 0 250 4000 250 0 0 0 0 0\n"
              "cpu1 500 0 250 4000 250 0 0 0 0 0\nintr 1 2 3\n");
        write("proc/meminfo",
              "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    6384000 kB\n"
              "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
        write("proc/loadavg", "1.234 0.506 0.125 2/300 4242\n");
        write("proc/uptime", "12345.67 40000.00\n");
        write("proc/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
              "colls carrier compressed\n"
              "    lo: 999999 10 0 0 0 0 0 0 999999 10 0 0 0 0 0 0\n"
              "  eth0: 1000 10 0 0 0 0 0 0 2000 10 0 0 0 0 0 0\n"
              "docker0: 55555 1 0 0 0 0 0 0 55555 1 0 0 0 0 0 0\n"
              "wlan0: 500 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n");
        write("proc/diskstats",
              "   8       0 sda 100 0 2000 0 50 0 4000 0 0 0 0\n"
              "   8       1 sda1 100 0 2000 0 50 0 4000 0 0 0 0\n"
              "   7       0 loop0 100 0 9999 0 50 0 9999 0 0 0 0\n");
        write("sys/block/sda/removable", "0\n");
        write("sys/block/loop0/removable", "0\n");
        std::filesystem::create_directories(folder / "mnt/usb");
        write("proc/mounts",
              "/dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /mnt/usb vfat rw,noatime 0 0\n");
        write("sys/class/power_supply/AC/type", "Mains\n");
        write("sys/class/power_supply/AC/online", "1\n");
        write("sys/class/power_supply/BAT0/type", "Battery\n");
        write("sys/class/power_supply/BAT0/energy_now", "3000\n");
        write("sys/class/power_supply/BAT0/energy_full", "4000\n");
        write("sys/class/power_supply/BAT0/status", "Charging\n");
        process(101, "(bash) S 1 1 1 0 -1 4194560 1 0 0 0 100 50 0 0 20 0 1 0 5 1000 250", "bash", "/usr/bin/bash");
        process(102, "(Web Content) R 1 1 1 0 -1 0 0 0 0 0 200 100 0 0 20 0 1 0 5 1000 500", "Web Content",
                "/opt/Firefox.app/Contents/MacOS/plugin-container");
        process(103, "(firefox) R 1 1 1 0 -1 0 0 0 0 0 10 10 0 0 20 0 1 0 5 1000 300", "firefox",
                "/opt/Firefox.app/Contents/MacOS/firefox");
        process(2, "(kthreadd) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0", "kthreadd", "");
        process(104, "(a) b) c) R 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 1000 10", "bad\xff\xfe", "");
        process(105, "garbage without fields", "x", "");
        SMC::resetSMC();
    }
    ~StatsFixtureMachine() override { SMC::resetSMC(); }

    void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << text;
    }
    void process(int pid, const std::string& stat, const std::string& comm, const std::string& exe) {
        const auto dir = "proc/" + std::to_string(pid) + "/";
        write(dir + "stat", std::to_string(pid) + " " + stat + "\n");
        write(dir + "comm", comm + "\n");
        if (!exe.empty()) std::filesystem::create_symlink(exe, folder / (dir + "exe"));
    }
    StatsSampler sampler() {
        return StatsSampler(systemStats(folder.path(), [this] { return nanoseconds; }), logger());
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
    for (const char* key : {"cpu", "disk_read", "disk_write", "net_down", "net_up", "gpu"})
        EXPECT_EQ(msg[key], nullptr) << key;
    EXPECT_EQ(msg["battery"], (Message{{"level", 75}, {"charging", true}, {"plugged", true}}));
    EXPECT_EQ(msg["uptime"], 12345);
    EXPECT_EQ(msg["load"], (Message{1.23, 0.51, 0.13}));
    EXPECT_EQ(msg["top_cpu"], Message::array());
    EXPECT_EQ(msg["top_mem"][0], (Message{{"name", "Firefox"}, {"mem", (500 + 300) * sysconf(_SC_PAGESIZE)}}))
        << "a browser's processes count for its app";
    std::vector<std::string> names;
    for (const auto& p : msg["top_mem"]) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Firefox", "bash", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "kthreadd"}))
        << "names that aren't UTF-8 are mended; a line without fields is skipped";
    ASSERT_EQ(msg["drives"].size(), 2u);
    EXPECT_EQ(msg["drives"][0]["name"], "/");
    EXPECT_EQ(msg["drives"][0]["kind"], "internal");
    EXPECT_EQ(msg["drives"][1]["name"], "usb");
    EXPECT_EQ(msg["drives"][1]["kind"], "external");
    EXPECT_GT(msg["disk_total"].get<std::int64_t>(), 0);
    EXPECT_EQ(msg["temps"], (Message{{"cpu", 48.2}, {"gpu", 42.5}})) << "no sensors here: the controller's";
    EXPECT_EQ(logged(), std::vector<std::string>{"temperatures from the System Management Controller"});
}

TEST_F(StatsFixtureMachine, RatesComeFromTheSecondSampleAndNeverFromACounterThatWentBack) {
    auto stats = sampler();
    stats.sample();
    nanoseconds += 100'000'000;  // 0.1 s later: too close for rates
    auto close = stats.sample();
    EXPECT_EQ(close["net_down"], nullptr);
    EXPECT_EQ(close["top_cpu"], Message::array());

    write("proc/stat", "cpu  1300 0 600 8500 600 0 0 0 0 0\ncpu0 1 0 1 1 1 0 0 0 0 0\n");
    write("proc/net/dev", "h\nh\n  eth0: 3000 0 0 0 0 0 0 0 2500 0 0 0 0 0 0 0\nwlan0: 500 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0\n");
    write("proc/diskstats", "   8       0 sda 100 0 1000 0 50 0 6000 0 0 0 0\n");
    write("proc/101/stat", "101 (bash) S 1 1 1 0 -1 4194560 1 0 0 0 150 100 0 0 20 0 1 0 5 1000 250\n");
    nanoseconds += 2'000'000'000;
    auto msg = stats.sample();
    EXPECT_EQ(msg["cpu"], 40.0) << "400 busy of 1000 ticks (waiting for the disk is idle)";
    EXPECT_EQ(msg["net_down"], 1000.0) << "(3500 - 1500) bytes over 2 s; loopback and bridges left out";
    EXPECT_EQ(msg["net_up"], 250.0);
    EXPECT_EQ(msg["disk_read"], nullptr) << "the counter went backwards: a disk was removed";
    EXPECT_EQ(msg["disk_write"], 512000.0) << "2000 sectors of 512 bytes over 2 s";
    const double bashUse = 100.0 * (100.0 / sysconf(_SC_CLK_TCK)) / 2.0;
    ASSERT_FALSE(msg["top_cpu"].empty());
    EXPECT_EQ(msg["top_cpu"][0], (Message{{"name", "bash"}, {"cpu", std::round(bashUse * 10) / 10}}));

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
    SMC::setAvailable(false);
    auto stats = sampler();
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
    EXPECT_EQ(stats.sample()["temps"], (Message{{"cpu", 52.3}, {"gpu", nullptr}}));
    stats.sample();
    EXPECT_EQ(logged(), std::vector<std::string>{"temperatures from /sys/class/hwmon"});
    EXPECT_EQ(SMC::calls(), 0);
}

TEST_F(StatsFixtureMachine, TheControllerKeysAreEnumeratedOnce) {
    auto stats = sampler();
    stats.sample();
    const int afterFirst = SMC::calls();
    stats.sample();
    EXPECT_EQ(SMC::calls() - afterFirst, 5) << "one read per kept key: Te05, Tp01, Tp05, Tp09 and Tg0f";

    SMC::setKeys({{"TC0P", "flt ", {0, 0, 0x3C, 0x42}}, {"Tp01", "ui8 ", {50}}});
    auto none = sampler();
    EXPECT_EQ(none.sample()["temps"], (Message{{"cpu", nullptr}, {"gpu", nullptr}}));
}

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
