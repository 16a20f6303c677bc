// The now-playing helper's line protocol, with the helper really loaded into /usr/bin/perl over
// the simulated Mac's media framework: what it reports for what the framework says, its artwork
// once per track, its seek lines, and how it ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "CorvaneConsoleMac/facilities/NowPlayingWatcher.h"
#include "CorvaneCore/facilities/HelperOutput.h"
#include "Platform/Process/PipedProcess.h"
#include "tests/support/NowPlayingFolder.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
namespace HelperScenario = platform::NowPlayingScenario;

// The helper in perl, exactly as the watcher starts it, with its lines collected.
class RunningHelper {
public:
    // The handlers capture this and may run before launch returns. They touch only members that
    // are already initialised by then, not process_, and the object must stay in place for as long
    // as they can be called.
    explicit RunningHelper(const NowPlayingFolder& folder) {
        platform::PipedProcess::Handlers handlers;
        handlers.output = [this](std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(mutex_);
            raw_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // A chunk of output need not end at a line break, so one call can yield no message or
            // several; output_ keeps its state between chunks.
            for (auto& line : output_.received(bytes)) lines_.push_back(std::move(line));
            changed_.notify_all();
        };
        handlers.ended = [this](int status) {
            std::lock_guard lock(mutex_);
            status_ = status;
            changed_.notify_all();
        };
        process_ = platform::PipedProcess::launch(NowPlayingWatcher::perl, {"-e", NowPlayingWatcher::loaderScript,
                                                                            folder.library()},
                                                  {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"}, std::move(handlers));
    }
    // Closing the input is what tells the helper to end. The wait, at most 10 s, lets the ended
    // handler run while the members it uses still exist.
    ~RunningHelper() {
        process_->closeInput();
        waitForEnd();
    }

    // The next line after the `count` ones already taken.
    Message line(std::size_t index) {
        // Lines are kept, not consumed, so index counts from 0 over the whole run. The result is a
        // copy because a later push_back may move the vector's elements.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return lines_.size() > index; })) throw std::runtime_error("no line");
        return lines_[index];
    }
    // Taken before a write, this is the index of the next line to arrive.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    // Gives nullopt if the helper is still running after 10 s, so a comparison with a status fails
    // instead of hanging. The status is kept, so the destructor can wait again after a test has.
    std::optional<int> waitForEnd() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return status_.has_value(); });
        return status_;
    }
    std::string raw() {
        std::lock_guard lock(mutex_);
        return raw_;
    }
    platform::PipedProcess& process() { return *process_; }

private:
    // Guards everything the handlers share with the test's thread: output_, lines_, raw_ and
    // status_.
    std::mutex mutex_;
    std::condition_variable changed_;
    HelperOutput output_;
    std::vector<Message> lines_;
    std::string raw_;
    std::optional<int> status_;
    // Declared last, so this reference is released before the mutex, condition variable and
    // buffers that the handlers use.
    std::shared_ptr<platform::PipedProcess> process_;
};

// Scenario fields are text, so the clock time is written as a decimal: at 1000.5, two seconds ago
// is "998.500000".
std::string secondsAgo(double seconds) { return std::to_string(HelperScenario::wallSeconds() - seconds); }

TEST(NowPlayingHelper, ReportsWhatTheFrameworkSaysAsTheLineProtocolHasIt) {
    struct Case {
        const char* what;
        HelperScenario::Fields fields;
        Message expected;  // the keys that must be there, with these values; "position" within 0.2
        std::vector<std::string> absent;
    };
    // Playing at rate 2 from 10 since 2 s ago gives 10 + 2 * 2 = 14, while the paused case stays
    // at 10 despite its rate and timestamp. A duration of 0 is left out, and a position of -1
    // becomes 0.
    const Case cases[] = {
        {"nothing plays", {{"pid", "0"}, {"title", "T"}}, {{"pid", 0}}, {"title", "playing"}},
        {"no title", {{"pid", "12"}, {"title", ""}}, {{"pid", 12}}, {"title", "playing"}},
        {"paused, no extrapolation, no rate",
         {{"pid", "12"}, {"playing", "0"}, {"title", "T"}, {"elapsed", "10"}, {"rate", "1"}, {"timestamp", "2 s ago"},
          {"duration", "0"}},
         {{"pid", 12}, {"playing", false}, {"title", "T"}, {"position", 10.0}},
         {"rate", "duration", "artist", "album", "art"}},
        {"playing at double speed since 2 s ago",
         {{"pid", "12"}, {"playing", "1"}, {"title", "T"}, {"artist", "A"}, {"elapsed", "10"}, {"rate", "2"},
          {"timestamp", "2 s ago"}, {"duration", "99.5"}},
         {{"playing", true}, {"artist", "A"}, {"position", 14.0}, {"rate", 2.0}, {"duration", 99.5}},
         {"album"}},
        {"a position below 0", {{"pid", "12"}, {"playing", "0"}, {"title", "T"}, {"elapsed", "-1"}},
         {{"position", 0.0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NowPlayingFolder folder;
        auto fields = c.fields;
        // Measured from when this case starts, not from when the table was made.
        if (fields.contains("timestamp")) fields["timestamp"] = secondsAgo(2);
        // The scenario has to be in place before the helper starts, because only its first line is
        // checked.
        folder.play(fields);
        RunningHelper helper(folder);
        Message line = helper.line(0);
        for (const auto& [key, value] : c.expected.items()) {
            // A missing key ends the whole test here, so the remaining cases do not run.
            ASSERT_TRUE(line.contains(key)) << key << " in " << line.dump();
            // Time passes between setting the timestamp and the report; at double speed, 0.1 s of
            // it already uses up the 0.2.
            if (key == "position")
                EXPECT_NEAR(line[key].get<double>(), value.get<double>(), 0.2);
            else
                EXPECT_EQ(line[key], value) << key;
        }
        for (const auto& key : c.absent) EXPECT_FALSE(line.contains(key)) << key << " in " << line.dump();
    }
}

TEST(NowPlayingHelper, SendsArtworkOncePerTrackAndAgainWhenItsBytesOrTheTrackChange) {
    NowPlayingFolder folder;
    folder.put("a.jpg", "first artwork");
    HelperScenario::Fields fields{{"pid", "12"}, {"playing", "1"}, {"title", "One"}, {"artwork", "a.jpg"}};
    folder.play(fields);
    RunningHelper helper(folder);
    EXPECT_EQ(helper.line(0)["art"], "Zmlyc3QgYXJ0d29yaw==");
    EXPECT_FALSE(helper.line(1).contains("art")) << "the same track's artwork goes once";
    folder.put("a.jpg", "other artwork");
    EXPECT_EQ(helper.line(2)["art"], "b3RoZXIgYXJ0d29yaw==");
    fields["title"] = "Two";
    folder.play(fields);
    EXPECT_EQ(helper.line(3)["art"], "b3RoZXIgYXJ0d29yaw==") << "a new track sends its artwork again";
}

TEST(NowPlayingHelper, SeekLinesMoveThePositionAndEndOfInputEndsTheHelper) {
    NowPlayingFolder folder;
    folder.play({{"pid", "12"}, {"playing", "0"}, {"title", "T"}, {"elapsed", "5"}});
    RunningHelper helper(folder);
    helper.line(0);
    // Reads the scenario back, so it shows what reached the framework rather than what the helper
    // reports.
    auto elapsed = [&] { return HelperScenario::number(folder.scenario(), "elapsed"); };
    auto seekAndWait = [&](const std::string& line) {
        // Counted before the write; counted afterwards, a quick report could already be included
        // and the wait would be for one more.
        const std::size_t before = helper.count();
        // A failure here leaves only the lambda, so the expectations after the call still run.
        ASSERT_TRUE(helper.process().write(line));
        helper.line(before);  // the report that follows every seek line
    };
    seekAndWait("seek 42\n");
    EXPECT_EQ(elapsed(), 42.0);
    seekAndWait("seek -3\n");
    EXPECT_EQ(elapsed(), 42.0) << "nothing moves to a negative position";
    seekAndWait("seek abc\n");
    EXPECT_EQ(elapsed(), 0.0) << "text without a number reads as 0";
    // Two lines in one write: the unknown one must not stop the seek behind it, and the text after
    // the number is ignored.
    ASSERT_TRUE(helper.process().write("hello\nseek 7.5 seconds\n"));
    // Polls for up to 100 * 20 ms = 2 s instead of counting reports. Comparing exactly works
    // because 7.5 has an exact binary form.
    for (int i = 0; i < 100 && elapsed() != 7.5; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(elapsed(), 7.5);

    helper.process().closeInput();
    EXPECT_EQ(helper.waitForEnd(), 0);
}

TEST(NowPlayingHelper, AFrameworkWithoutARequiredCallEndsItWithTheErrorLineAndStatus2) {
    NowPlayingFolder folder(false);
    RunningHelper helper(folder);
    EXPECT_EQ(helper.waitForEnd(), 2);
    // Compares the raw bytes, so any additional output or a missing line break fails too.
    EXPECT_EQ(helper.raw(), "{\"error\":\"MediaRemote is missing\"}\n");
}

}  // namespace
}  // namespace corvane::test
