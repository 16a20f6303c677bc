// The TV queue's tasks when their queue goes away: a task that waits for an outcome nothing will
// settle is destroyed with the queue, with whatever it holds, even when it holds that outcome.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CorvaneConsoleMac/tv/TVTask.h"

namespace corvane {
namespace {

struct Held {
    explicit Held(bool& gone) : gone_(&gone) {}
    ~Held() { *gone_ = true; }
    bool* gone_;
};

Task<void> waitForever(std::shared_ptr<Pending<int>> outcome, std::shared_ptr<Held> held) {
    co_await outcome->wait();
    held.reset();
}

TEST(TVTasks, AWaitThatNothingSettlesIsDroppedWithTheQueue) {
    bool gone = false;
    {
        ManualClock clock;
        DispatchQueue queue("corvaneconsole.tv", clock);
        queue.sync([&] {
            // The task alone holds the outcome it waits for.
            spawn(queue, waitForever(std::make_shared<Pending<int>>(queue), std::make_shared<Held>(gone)));
        });
        queue.sync([] {});
        EXPECT_FALSE(gone) << "still waiting";
    }
    EXPECT_TRUE(gone) << "the queue's end let go of the task and what it held";
}

TEST(TVTasks, EveryWaiterGetsTheOutcomeBeforeAndAfterItIsSettled) {
    ManualClock clock;
    DispatchQueue queue("corvaneconsole.tv", clock);
    auto outcome = std::make_shared<Pending<int>>(queue);
    std::vector<int> got;
    auto collect = [&](std::exception_ptr, int value) { got.push_back(value); };
    queue.sync([&] {
        spawn(queue, outcome->wait(), collect);
        spawn(queue, outcome->wait(), collect);
    });
    queue.sync([&] { outcome->resolve(7); });
    queue.sync([&] { spawn(queue, outcome->wait(), collect); });
    for (int i = 0; i < 100 && got.size() < 3; ++i) queue.sync([] {});
    EXPECT_EQ(queue.sync([&] { return got; }), (std::vector<int>{7, 7, 7}));
}

}  // namespace
}  // namespace corvane
