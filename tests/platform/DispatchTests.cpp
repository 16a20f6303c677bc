/*
 * Tests a serial queue that owns a thread, the clocks that hand it delayed blocks, and a repeating
 * timer built on both. Blocks go in with async, and a later sync acts as the barrier after which
 * the test thread may read what they wrote without a lock. With a ManualClock no delayed block
 * runs until advance, and the checks straight after advance count on the due blocks having
 * finished by then. Where real time is involved, the tests poll and sleep instead.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "Platform/Dispatch/Dispatch.h"

using namespace corvane;
using namespace std::chrono_literals;

TEST(DispatchQueue, RunsBlocksInOrderOnItsOwnThread) {
    DispatchQueue q("test.order");
    std::vector<int> seen;
    // i is copied because the loop variable may have changed or gone when the block runs. seen can
    // be shared by reference, as the test thread leaves it alone until the sync below has
    // returned.
    for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
    bool onQueue = q.sync([&] { return q.isCurrent() && DispatchQueue::current() == &q; });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q.isCurrent());
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(q.label(), "test.order");
}

TEST(DispatchQueue, UtilityWorkGivesWayToTheRestOfTheProgram) {
    // The thread's own priority, as the system schedules it: a higher nice value gives way.
    auto niceOfThread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    const int here = niceOfThread();
    DispatchQueue standard("test.standard");
    DispatchQueue bulk("test.bulk", Clock::system(), QualityOfService::utility);
    EXPECT_EQ(standard.sync(niceOfThread), here);
    // 19 is the highest nice value on Linux, so a process already there has no lower priority to
    // give and the strict comparison would fail.
    if (here < 19) {
        EXPECT_GT(bulk.sync(niceOfThread), here);
    }
    EXPECT_EQ(niceOfThread(), here) << "the caller's own priority is left alone";

    // The time slice the system gives the thread, where it tells: replies ask for a short one so
    // they are woken ahead of bulk work, and bulk work made by such a queue does not inherit it.
    auto sliceOfThread = []() -> long long {
        std::ifstream sched("/proc/self/task/" + std::to_string(::gettid()) + "/sched");
        // The number stands after the colon and stoll skips the blanks before it. Where the file
        // or the line is missing, the result is -1, which leads to the skip below.
        for (std::string line; std::getline(sched, line);)
            if (line.starts_with("se.slice")) return std::stoll(line.substr(line.find(':') + 1));
        return -1;
    };
    utsname system{};
    ::uname(&system);
    int major = 0, minor = 0;
    std::sscanf(system.release, "%d.%d", &major, &minor);
    const long long replies = standard.sync(sliceOfThread);
    // Pairs compare the major number first, so 6.9 counts as older than 6.12 and 7.0 does not. A
    // release text that cannot be parsed stays at 0.0 and skips too.
    if (replies < 0 || std::pair(major, minor) < std::pair(6, 12))
        GTEST_SKIP() << "this system does not take a thread's own time slice";
    // The inner queue is created on the standard queue's thread, the one with the short slice,
    // while bulk was created on the test thread. Equal slices below show that the creating thread
    // makes no difference.
    const long long madeByReplies = standard.sync([&] {
        DispatchQueue inner("test.inner-bulk", Clock::system(), QualityOfService::utility);
        return inner.sync(sliceOfThread);
    });
    EXPECT_LT(replies, bulk.sync(sliceOfThread));
    EXPECT_EQ(madeByReplies, bulk.sync(sliceOfThread));
}

TEST(DispatchQueue, SyncOnItsOwnQueueRefusesInsteadOfDeadlocking) {
    DispatchQueue q("test.sync");
    bool refused = q.sync([&] {
        try {
            q.sync([] {});
        } catch (const std::logic_error&) {
            return true;
        }
        return false;
    });
    EXPECT_TRUE(refused);
    // An exception thrown in a block crosses back to the thread that called sync.
    EXPECT_THROW(q.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(ManualClock, AfterDelayRunsOnlyWhenTheClockPassesIt) {
    ManualClock clock;
    DispatchQueue q("test.after", clock);
    std::atomic<int> fired{0};
    // Adds 1 on the queue and 100 anywhere else, so a final value of 1 proves both a single run
    // and the right thread.
    q.asyncAfter(5s, [&] { fired += q.isCurrent() ? 1 : 100; });
    auto cancelled = q.asyncAfter(3s, [&] { fired += 1000; });
    cancelled.cancel();
    clock.advance(4999ms);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.pending(), 0u);
}

// A queue may go, even from one of its own blocks, while the clock still holds blocks for it:
// moving the clock past them neither reaches the queue that went nor waits for them for ever.
TEST(ManualClock, BlocksOfAQueueThatWentAreDropped) {
    // The end of the queue's thread and the advancing clock overlap differently from round to
    // round, so a single pass would show little.
    for (int round = 0; round < 20; ++round) {
        ManualClock clock;
        auto queue = std::make_shared<std::unique_ptr<DispatchQueue>>(std::make_unique<DispatchQueue>("test.going", clock));
        std::atomic<int> ran{0};
        (*queue)->asyncAfter(1s, [queue, &ran] {
            ++ran;
            queue->reset();  // the queue goes from its own thread, which ends after this block
        });
        // These are added before the clock moves, while the queue still exists. They fall due at 2
        // to 5 seconds and add 100 each, so ran staying at 1 means that none of them ran.
        for (int later = 2; later < 6; ++later) (*queue)->asyncAfter(std::chrono::seconds(later), [&ran] { ran += 100; });
        clock.advance(10s);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(clock.pending(), 0u);
    }
}

TEST(ManualClock, RepeatingTimerFiresEveryIntervalAndStopsWhenCancelled) {
    ManualClock clock;
    DispatchQueue q("test.repeat", clock);
    int ticks = 0;
    TimePoint start = clock.now();
    std::vector<Duration> at;
    RepeatingTimer timer(q, 250ms, [&] {
        ++ticks;
        at.push_back(clock.now() - start);
    });
    // A step of 1s covers four intervals, at 250, 500, 750 and 1000 ms; a firing due exactly at
    // the end of the step is included.
    clock.advance(1s);
    EXPECT_EQ(ticks, 4);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_EQ(at[3], Duration(1s));
    timer.cancel();
    clock.advance(1s);
    EXPECT_EQ(ticks, 4);
    EXPECT_FALSE(timer.active());
}

TEST(ManualClock, ABlockCanCancelItsOwnRepeatingTimer) {
    ManualClock clock;
    DispatchQueue q("test.selfcancel", clock);
    int ticks = 0;
    // Made empty first so that the block can capture it by reference; the real timer is in place
    // before the clock moves.
    RepeatingTimer timer;
    timer = RepeatingTimer(q, 1s, [&] {
        if (++ticks == 2) timer.cancel();
    });
    clock.advance(10s);
    EXPECT_EQ(ticks, 2);
}

TEST(ManualClock, WallTimeMovesWithTheClock) {
    ManualClock clock(WallTime{} + std::chrono::hours(1000));
    auto before = clock.wallNow();
    clock.advance(90s);
    EXPECT_EQ(clock.wallNow() - before, std::chrono::system_clock::duration(90s));
}

TEST(SystemClock, AfterDelayAndCancelWorkOnRealTime) {
    DispatchQueue q("test.system");
    std::atomic<int> fired{0};
    auto keep = q.asyncAfter(1ms, [&] { fired += 1; });
    auto drop = q.asyncAfter(50ms, [&] { fired += 10; });
    drop.cancel();
    // Waits up to one second for the first block. The further 80 ms outlast the 50 ms delay of the
    // cancelled one, which would turn the result into 11.
    for (int i = 0; i < 200 && fired == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(fired, 1);
}

TEST(MainQueue, RunsOnTheThreadThatRunsItUntilStopped) {
    auto& main = DispatchQueue::main();
    std::thread runner([&] { main.run(); });
    bool onMain = main.sync([&] { return main.isCurrent(); });
    EXPECT_TRUE(onMain);
    // run returns only after stop, so joining first would wait for ever.
    main.stop();
    runner.join();
}

TEST(DispatchQueue, ABlockQueuedFromInsideStaysAheadOfOnesQueuedAfterASyncReturns) {
    DispatchQueue q("test.fifo");
    for (int round = 0; round < 200; ++round) {
        std::vector<int> seen;
        q.sync([&] { q.async([&] { seen.push_back(1); }); });
        q.async([&] { seen.push_back(2); });
        // Flushes both blocks before seen is read and before it leaves scope, since they hold a
        // reference to it.
        q.sync([] {});
        ASSERT_EQ(seen, (std::vector<int>{1, 2})) << "round " << round;
    }
}

TEST(DispatchQueue, AQueueReleasedByItsOwnBlockFinishesThatBlock) {
    auto q = std::make_unique<DispatchQueue>("test.self-release");
    std::atomic<bool> finished{false};
    DispatchQueue* raw = q.get();
    // The block becomes the queue's only owner. raw is needed because q is empty once the capture
    // is built, and a shared_ptr keeps the lambda copyable.
    raw->async([&, owned = std::shared_ptr<DispatchQueue>(std::move(q))]() mutable {
        owned.reset();
        finished = true;
    });
    for (int i = 0; i < 400 && !finished; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finished);
}
