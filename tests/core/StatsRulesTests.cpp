// The rules of the "stats" push that need no system: rates, rounding, drives, process groups and
// the temperature rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorvaneCore/facilities/StatsRules.h"
#include "CorvaneCore/facilities/Temperatures.h"

namespace corvane {
namespace {

// The rate is the counter's growth over the seconds passed, rounded to a whole number: 10 / 3
// gives 3, and 5 / 2 = 2.5 gives 3. The time must be more than 0.2 s, so exactly 0.2 gives
// nothing, and neither does NaN. The counters are unsigned, so 3000 - 5000 would wrap to a huge
// number; a counter that went back has to be caught before subtracting.
TEST(StatsRates, ARateNeedsAPreviousCounterTimeBetweenAndACounterThatDidNotGoBack) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> before;
        std::uint64_t now;
        double elapsed;
        std::optional<double> rate;
    } cases[] = {
        {"one second", 1000, 3000, 1.0, 2000},
        {"rounded", 0, 10, 3.0, 3},
        {"halves away from zero", 0, 5, 2.0, 3},
        {"first sample", std::nullopt, 3000, 1.0, std::nullopt},
        {"0.1 s apart", 1000, 3000, 0.1, std::nullopt},
        {"exactly 0.2 s", 1000, 3000, 0.2, std::nullopt},
        {"went backwards (a disk removed)", 5000, 3000, 1.0, std::nullopt},
        {"wrapped", std::numeric_limits<std::uint32_t>::max() - 10, 20, 1.0, std::nullopt},
        {"no time at all", 1000, 3000, 0.0, std::nullopt},
        {"not a time", 1000, 3000, std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StatsRules::rate(c.before, c.now, c.elapsed), c.rate) << c.what;
}

TEST(StatsRates, ProcessorUseIsBusyTicksOverAllTicksWithOneDecimal) {
    using T = StatsRules::Ticks;
    // Ticks hold busy and then total: 333 busy out of 1000 gives 33.3 percent.
    EXPECT_EQ(StatsRules::cpuPercent(T{100, 1000}, T{433, 2000}), 33.3);
    EXPECT_FALSE(StatsRules::cpuPercent(std::nullopt, T{433, 2000}));
    // The totals are equal, so there is nothing to divide by.
    EXPECT_FALSE(StatsRules::cpuPercent(T{100, 1000}, T{200, 1000})) << "no ticks went by";
    EXPECT_FALSE(StatsRules::cpuPercent(T{500, 1000}, T{400, 2000})) << "busy went back";
    // 12.25 and 0.125 are exact in binary, so these are true halves and show that rounding goes
    // away from zero.
    EXPECT_EQ(StatsRules::oneDecimal(12.25), 12.3);
    EXPECT_EQ(StatsRules::twoDecimals(0.125), 0.13);
}

// The first ".app" in the path names the group, so a helper app inside Google Chrome counts
// towards Google Chrome. A path without one uses its last part, and a doubled slash does no harm.
// A path with no name in it has no group.
TEST(StatsNames, ProcessesGroupUnderTheirOutermostAppOrTheirFileName) {
    struct Case {
        const char* path;
        std::optional<std::string> group;
    } cases[] = {
        {"/Applications/Safari.app/Contents/MacOS/Safari", "Safari"},
        {"/Applications/Google Chrome.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", "Google Chrome"},
        {"/usr/lib/systemd//systemd-journald", "systemd-journald"},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StatsRules::groupOfPath(c.path), c.group) << c.path;

    const std::string longName(100, 'x');
    EXPECT_EQ(StatsRules::groupOfPath("/bin/" + longName)->size(), 60u);
    // Each of the two invalid bytes becomes its own U+FFFD, which takes three bytes in UTF-8.
    EXPECT_EQ(StatsRules::shownName("bad\xFF\xFEname"), "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "e\xCC\x81";  // e and a combining accent: one character
    // One "e" with its accent is 3 bytes, so 60 characters are 180 bytes. The limit counts
    // characters as a reader sees them, not bytes or code points.
    EXPECT_EQ(StatsRules::shownName(accents).size(), 60u * 3) << "cut between characters, never inside one";
}

// Volumes are left out for several reasons: a small read-only image, the system's data volume, one
// that is not browsable, one with a total of 0 and one that is not local. Left are the start-up
// disk, six internal volumes and one external, eight in all.
TEST(StatsDrives, EligibleVolumesAreListedStartUpFirstThenByKindAndName) {
    using Vol = StatsRules::Volume;
    auto vol = [](std::string path, std::string name, std::int64_t total, bool internal, bool local) {
        Vol v;
        v.path = std::move(path);
        v.name = std::move(name);
        v.total = total;
        v.available = total / 4;
        v.internal = internal;
        v.local = local;
        return v;
    };
    std::vector<Vol> volumes;
    Vol root = vol("/", "Macintosh HD", 1000, true, true);
    // This figure is preferred to the plain available one: used is 1000 - 600 = 400, where a
    // quarter available would have given 750.
    root.availableForImportant = 600;
    volumes.push_back(root);
    Vol image = vol("/Volumes/Installer", "Installer", 5'000'000'000, false, true);
    image.readOnly = true;
    volumes.push_back(image);
    Vol archive = vol("/Volumes/Archive", "Archive", 2'000'000'000'000, false, true);
    archive.readOnly = true;
    volumes.push_back(archive);
    volumes.push_back(vol("/System/Volumes/Data", "Data", 1000, true, true));
    Vol hidden = vol("/Volumes/Hidden", "Hidden", 1000, true, true);
    hidden.browsable = false;
    volumes.push_back(hidden);
    Vol empty = vol("/Volumes/Empty", "Empty", 0, true, true);
    volumes.push_back(empty);
    volumes.push_back(vol("/Volumes/NAS", "NAS", 4000, false, false));
    // Added out of order on purpose, so the order checked below has to come from sorting.
    for (auto name : {"Zeta", "Alpha", "Mid", "Beta", "Gamma", "Delta"})
        volumes.push_back(vol(std::string("/Volumes/") + name, name, 100, true, true));

    auto drives = StatsRules::drives(volumes);
    ASSERT_EQ(drives.size(), 8u);
    EXPECT_EQ(drives[0], (nlohmann::json{{"name", "Macintosh HD"}, {"kind", "internal"}, {"used", 400}, {"total", 1000}}));
    std::vector<std::string> names;
    for (const auto& d : drives) names.push_back(d["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Macintosh HD", "Alpha", "Beta", "Delta", "Gamma", "Mid", "Zeta",
                                               "Archive"}))
        << "the 5 GB read-only image is left out, the 2 TB read-only disk is listed as external";
    EXPECT_EQ(drives[7]["kind"], "external");

    // With just a path and a total, the name comes from the last part of the path, the kind falls
    // back to external, and the space counts as fully used.
    Vol untold;
    untold.path = "/mnt/backup";
    untold.total = 10;
    EXPECT_EQ(StatsRules::drives({untold})[0],
              (nlohmann::json{{"name", "backup"}, {"kind", "external"}, {"used", 10}, {"total", 10}}));
}

// Each list is sorted on its own figure, largest first, so the same seven groups give "e" on top
// for processor use and "c" for memory. Rounding is for display: 12.34 is shown as 12.3.
TEST(StatsTop, TheBusiestAndLargestFiveGroups) {
    std::vector<StatsRules::Group> groups = {{"a", 0.05, 10}, {"b", 12.34, 50}, {"c", 3, 70}, {"d", 0.1, 5},
                                             {"e", 50, 1},    {"f", 1, 2},      {"g", 2, 3}};
    auto cpu = StatsRules::topCPU(groups);
    ASSERT_EQ(cpu.size(), 5u);
    EXPECT_EQ(cpu[0], (nlohmann::json{{"name", "e"}, {"cpu", 50.0}}));
    EXPECT_EQ(cpu[1]["cpu"], 12.3);
    auto mem = StatsRules::topMemory(groups);
    ASSERT_EQ(mem.size(), 5u);
    EXPECT_EQ(mem[0], (nlohmann::json{{"name", "c"}, {"mem", 70}}));
    // Five is an upper limit; a group that uses no processor time is not listed to fill the
    // places.
    EXPECT_TRUE(StatsRules::topCPU({{"idle", 0.0, 1}}).empty());
}

TEST(TemperatureRules, KeysReadingsAndAverages) {
    using Temperatures::Chip;
    EXPECT_EQ(Temperatures::chip("Tp01"), Chip::cpu);
    EXPECT_EQ(Temperatures::chip("Te05"), Chip::cpu);
    EXPECT_EQ(Temperatures::chip("Tg0f"), Chip::gpu);
    EXPECT_FALSE(Temperatures::chip("TC0P"));
    EXPECT_FALSE(Temperatures::chip("Tp0"));

    // The limits 10 and 130 are themselves outside the range. Readings at or very close to 40 are
    // dropped too: 40.004 goes, while 40.01 stays.
    for (double dropped : {10.0, 130.0, 40.0, 40.004, std::nan(""), -1.0})
        EXPECT_FALSE(Temperatures::isLive(dropped)) << dropped;
    for (double live : {10.1, 40.01, 129.9}) EXPECT_TRUE(Temperatures::isLive(live)) << live;
    // (50 + 52 + 41) / 3 = 47.67, shown as 47.7. Readings that are not live are removed before
    // averaging, so 40 and 200 leave 50 alone in the next line, and a list with no live reading
    // has no average.
    EXPECT_EQ(Temperatures::average({50, 52, 41}), 47.7);
    EXPECT_EQ(Temperatures::average({50, 40, 200}), 50.0);
    EXPECT_FALSE(Temperatures::average({40, 5}));

    // The trailing space belongs to the four-character code and has to survive the way there and
    // back.
    EXPECT_EQ(Temperatures::fourCharText(Temperatures::fourCharCode("flt ")), "flt ");
    // This type is big-endian in 256ths: 0x2E80 is 11904, and 11904 / 256 = 46.5. It is signed as
    // well, so 0xFF00 below is -256 / 256 = -1.
    const std::uint8_t sp78[] = {0x2E, 0x80};
    EXPECT_EQ(Temperatures::value(Temperatures::fourCharCode("sp78"), sp78, 2), 46.5);
    const std::uint8_t negative[] = {0xFF, 0x00};
    EXPECT_EQ(Temperatures::value(Temperatures::fourCharCode("sp78"), negative, 2), -1.0);
    const std::uint8_t flt[] = {0x00, 0x00, 0x3C, 0x42};  // 47.0f, little-endian
    EXPECT_EQ(Temperatures::value(Temperatures::fourCharCode("flt "), flt, 4), 47.0);
    // A type without a conversion gives no value, rather than a number read in the wrong format.
    EXPECT_FALSE(Temperatures::value(Temperatures::fourCharCode("ui8 "), flt, 1));
    EXPECT_EQ(Temperatures::linuxChip("k10temp"), Chip::cpu);
    EXPECT_EQ(Temperatures::linuxChip("amdgpu"), Chip::gpu);
    EXPECT_FALSE(Temperatures::linuxChip("nvme"));
}

}  // namespace
}  // namespace corvane
