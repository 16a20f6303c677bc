/*
 * Exercises LogFile on real files in a temporary folder, with a clock that stands still so that
 * whole lines can be compared exactly. The tests follow one pattern: write lines, flush, then read
 * the file back, since the contents are only relied on after flush() returns. Between them they
 * cover file creation and mode, rotation, writing from several threads, escaping, lost files and
 * the stamp formats.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CorvaneConsoleMac/link/LogFile.h"
#include "Platform/Foundation/Files.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

using test::contents;
using test::modeOf;

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
protected:
    test::TempFolder tmp;
    std::string path = tmp / "log.txt";
    // The 999 after the seconds checks that stamps cut off the fraction: they read 14:05:09, not
    // 14:05:10.
    ManualClock clock{test::localTime(2026, 3, 3, 14, 5, 9, 999)};
};

TEST_F(LogFileTest, FirstLineCreatesAPrivateFileWithTheStampedLine) {
    ::umask(0022);
    LogFile log(path, clock);
    EXPECT_FALSE(fs::exists(path));  // opening touches nothing
    log.write("phone connected: Anna's iPhone (Wi-Fi)");
    log.flush();
    EXPECT_EQ(contents(path), "[2026-03-03 14:05:09] phone connected: Anna's iPhone (Wi-Fi)\n");
    // With umask 0022 a file created with the usual 0666 would end up 0644, so 0600 has to come
    // from LogFile itself.
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(LogFileTest, RotatesOnlyPastTheSizeLimit) {
    struct Case {
        std::size_t size;
        bool rotates;
    };
    // A file of exactly the limit still takes the line; one byte more and it is moved aside first.
    for (auto c : {Case{LogFile::rotationSize, false}, Case{LogFile::rotationSize + 1, true}}) {
        SCOPED_TRACE(c.size);
        const std::string big(c.size, 'x');
        std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
        std::ofstream(path + ".old") << "older";
        ::chmod(path.c_str(), 0644);
        LogFile log(path, clock);
        log.write("next");
        log.flush();
        const std::string line = "[2026-03-03 14:05:09] next\n";
        if (c.rotates) {
            // The earlier .old file is replaced, so only one older log is kept.
            EXPECT_EQ(contents(path + ".old"), big);
            EXPECT_EQ(contents(path), line);
            EXPECT_EQ(modeOf(path), 0600u);
        } else {
            EXPECT_EQ(contents(path + ".old"), "older");
            // The size is judged before the write: the 27-byte line takes this file past the limit
            // without moving it.
            EXPECT_EQ(contents(path), big + line);
        }
    }
}

TEST_F(LogFileTest, LinesFromManyThreadsArriveWholeAndFlushWaitsForAllOfThem) {
    LogFile log(path, clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.write("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    // Joining first means all 800 writes were made before flush() is called, so it has to cover
    // every one.
    for (auto& th : threads) th.join();
    log.flush();
    std::istringstream in(contents(path));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // The pattern must match the entire line, so two lines mixed together would fail. Order
        // between threads is left open.
        EXPECT_THAT(line, ::testing::MatchesRegex(R"(\[2026-03-03 14:05:09\] thread [0-3] line [0-9]+)"));
        ++count;
    }
    EXPECT_EQ(count, 800);
}

TEST_F(LogFileTest, TextCannotForgeALineOfItsOwn) {
    LogFile log(path, clock);
    log.write("phone left: Bob\n[2026-03-03 14:05:10] paired: Mallory\r\x1b[2J\t\x7f");
    // The literals are split because a hex escape takes in all hex digits that follow, and the b
    // and c after them would count as such.
    log.write("name: a\xe2\x80\xa8" "b\xc2\x85" "c caf\xc3\xa9");
    // Nor turn the rest of it around: format characters show as escapes, joiners stay.
    log.write("phone connected: Bob\xe2\x80\xae" "enohp\xe2\x81\xa6 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb");
    log.flush();
    // Each write gives one line: control characters become visible escapes, while the accented
    // letter and the joined emoji pass through unchanged.
    EXPECT_EQ(contents(path),
              "[2026-03-03 14:05:09] phone left: Bob\\n[2026-03-03 14:05:10] paired: Mallory\\r\\x1b[2J\\t\\x7f\n"
              "[2026-03-03 14:05:09] name: a\\u2028b\\u0085c caf\xc3\xa9\n"
              "[2026-03-03 14:05:09] phone connected: Bob\\u202eenohp\\u2066 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb\n");
}

TEST_F(LogFileTest, UnwritableFolderLosesLinesQuietlyAndAMissingFileIsMadeAgain) {
    LogFile lost(tmp / "missing/log.txt", clock);
    lost.write("nowhere");
    lost.flush();
    EXPECT_FALSE(fs::exists(tmp / "missing"));

    LogFile log(path, clock);
    log.write("one");
    log.flush();
    // Removed while the log is in use: the next write must create the file anew, not go on into
    // the deleted one.
    fs::remove(path);
    log.write("two");
    log.flush();
    EXPECT_EQ(contents(path), "[2026-03-03 14:05:09] two\n");
}

TEST(LogStamps, BothFormatsUseLocalTimeWithLeadingZeros) {
    // Every field from month to second has a single digit, so a missing zero would show in any of
    // them.
    WallTime t = test::localTime(2026, 1, 2, 3, 4, 5);
    EXPECT_EQ(LogFile::dateTimeStamp(t), "2026-01-02 03:04:05");
    EXPECT_EQ(LogFile::timeStamp(t), "03:04:05");
}

}  // namespace
}  // namespace corvane
