// Folding the lines a peer can repeat: once per source and minute, with the count of the repeats
// when the minute is over, on the queue's manual clock.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaneConsoleMac/link/LogFold.h"

namespace corvane {
namespace {

struct FoldRig {
    ManualClock clock;
    DispatchQueue queue{"fold", clock};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::shared_ptr<LogFold> fold = LogFold::make(
        queue,
        [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        },
        {"the same TV", "other TVs"}, 3);

    void note(const std::string& source, const std::string& line, int times = 1) {
        queue.sync([&] {
            for (int i = 0; i < times; ++i) fold->note(source, line);
        });
    }
    std::vector<std::string> written() {
        queue.sync([] {});
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(LogFold, ARepeatedLineIsWrittenOnceAndItsCountWhenTheMinuteIsOver) {
    FoldRig rig;
    rig.note("tv1", "asking", 500);
    rig.note("tv1", "found");
    EXPECT_EQ(rig.written(), (std::vector<std::string>{"asking", "found"}));

    rig.clock.advance(seconds(59));
    rig.note("tv1", "asking");
    EXPECT_EQ(rig.written().size(), 2u) << "still within its minute";
    rig.clock.advance(seconds(1));
    EXPECT_EQ(rig.written(), (std::vector<std::string>{"asking", "found", "asking (500 more from the same TV in the last minute)"}));

    // A repeat starts a new minute of counting; a quiet one is forgotten, so the line comes back at once.
    rig.note("tv1", "asking", 2);
    rig.clock.advance(seconds(60));
    EXPECT_EQ(rig.written().back(), "asking (2 more from the same TV in the last minute)");
    rig.clock.advance(seconds(60));
    EXPECT_EQ(rig.written().size(), 4u);
    rig.note("tv1", "asking");
    EXPECT_EQ(rig.written().back(), "asking");
}

TEST(LogFold, SourcesBeyondTheBoundAreCountedTogether) {
    FoldRig rig;
    // Three entries at most: two sources told apart, then one for everyone else.
    for (const char* source : {"a", "b", "c", "d", "e"}) rig.note(source, "asking", 2);
    EXPECT_EQ(rig.written(), (std::vector<std::string>(3, "asking")));
    rig.clock.advance(seconds(60));
    const auto lines = rig.written();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "asking (5 more from other TVs in the last minute)");
    EXPECT_EQ(lines[4], "asking (1 more from the same TV in the last minute)");
    EXPECT_EQ(lines[5], lines[4]);
}

}  // namespace
}  // namespace corvane
