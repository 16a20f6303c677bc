// Covers are shrunk within bounds whatever they hold: a progressive JPEG with many scans is given
// up on, a decode ends when its time is up by the clock it was given, and the shrinker keeps one
// cover of each source waiting, the newest.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include "CorvaneConsoleMac/facilities/CoverArt.h"
#include "CorvaneCore/facilities/NowPlaying.h"
#include "Platform/ImageIO/ImageIO.h"
#include "tests/facilities/CoverFixtures.h"
#include "tests/support/HeldQueue.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// A clock that moves on by `step` each time it is read: a decode that reads it often enough runs
// out of time without the test waiting for anything.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(Duration step) : step_(step) {}
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return at_ += step_;
    }
    WallTime wallNow() const override { return WallTime{}; }
    TimerHandle schedule(DispatchQueue&, Duration, std::function<void()>) override { return {}; }

private:
    const Duration step_;
    mutable std::mutex mutex_;
    mutable TimePoint at_{};
};

std::optional<Bytes> shrunk(const Bytes& image, std::function<bool()> expired = {}) {
    return CoverArt::smallJPEG(image, std::move(expired));
}

TEST(CoverLimits, AProgressiveCoverWithManyScansIsGivenUpOnWhileAnOrdinaryOneShrinks) {
    const Bytes ordinary = progressiveCoverJPEG(480, ScanScript::simple);
    const Bytes hostile = progressiveCoverJPEG(480, ScanScript::coefficientByCoefficient);
    ASSERT_TRUE(platform::ImageIO::ImageSource::make(hostile)) << "a valid JPEG, only costly";

    auto small = shrunk(ordinary);
    ASSERT_TRUE(small);
    EXPECT_LE(small->size(), NowPlayingTracker::maxArtBytes);
    EXPECT_FALSE(shrunk(hostile));
}

TEST(CoverLimits, ADecodeEndsOnceItsTimeIsUp) {
    const Bytes cover = progressiveCoverJPEG(480, ScanScript::simple);
    int looks = 0;
    EXPECT_TRUE(shrunk(cover, [&] { return ++looks < 0; }));
    ASSERT_GT(looks, 20) << "the decoder looks at the time as it goes";
    int left = looks / 2;
    EXPECT_FALSE(shrunk(cover, [&] { return --left < 0; })) << "given up on halfway";

    // The shrinker's budget runs on its clock: one that never moves lets every cover through, one
    // that passes the budget within a few looks gives nothing.
    DispatchQueue queue("test.covers");
    auto shrinkOn = [&](Clock& clock) {
        std::promise<std::optional<Bytes>> result;
        CoverShrinker covers(clock, &queue);
        covers.shrink(CoverShrinker::Source::helper, cover, [&](std::optional<Bytes> jpeg) { result.set_value(jpeg); });
        return result.get_future().get();
    };
    ManualClock still;
    EXPECT_TRUE(shrinkOn(still));
    SteppingClock fast(CoverShrinker::budget / 10);
    EXPECT_FALSE(shrinkOn(fast));
}

TEST(CoverLimits, OnlyTheNewestCoverOfEachSourceWaitsForTheShrinker) {
    ManualClock clock;
    DispatchQueue queue("test.covers.waiting");
    CoverShrinker covers(clock, &queue);
    std::mutex mutex;
    std::vector<std::string> done;
    auto note = [&](std::string name) {
        return [&, name](std::optional<Bytes> jpeg) {
            std::lock_guard lock(mutex);
            done.push_back(name + (jpeg ? "" : " (none)"));
        };
    };
    const Bytes cover = progressiveCoverJPEG(200, ScanScript::simple);
    {
        HeldQueue busy(queue);
        for (const char* name : {"helper 1", "helper 2", "helper 3"})
            covers.shrink(CoverShrinker::Source::helper, cover, note(name));
        covers.shrink(CoverShrinker::Source::player, Bytes{'n', 'o'}, note("player"));
    }
    queue.sync([] {});
    std::lock_guard lock(mutex);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::string>{"helper 3", "player (none)"}));
}

}  // namespace
}  // namespace corvane::test
