// The ring that shows where the pointer is: where it is drawn and how long it stays.
#include "CorvaneConsoleMac/control/PointerFinder.h"

#include <gtest/gtest.h>

#include "Platform/AppKit/BorderlessWindow.h"
#include "Platform/Dispatch/Dispatch.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/RecordingServerUI.h"

namespace corvane::test {
namespace {

namespace CG = platform::CoreGraphics;

// The main queue on a manual clock for the length of a test.
struct ManualMainClock {
    ManualMainClock() { DispatchQueue::setMainClock(clock); }
    ~ManualMainClock() { DispatchQueue::setMainClock(Clock::system()); }
    ManualClock clock;
};

TEST(PointerFinder, ARingCentredOnThePointerFadesAwayAfterASecond) {
    resetStage();
    MainQueueThread mainThread;
    ManualMainClock main;
    auto& clock = main.clock;
    // The top left corner of the main screen, which is y = 900 counted from the bottom.
    CG::setPointerLocation({0, 0});
    DispatchQueue::main().sync([] { PointerFinder::show(); });
    CG::setPointerLocation({700, 400});
    clock.advance(seconds(0.5));
    DispatchQueue::main().sync([] { PointerFinder::show(); });

    auto rings = platform::BorderlessWindow::onScreen();
    ASSERT_EQ(rings.size(), 2u);
    const auto& first = *rings[0];
    EXPECT_EQ(first.frame().origin, (CG::Point{-60, 840}));  // partly off screen
    EXPECT_EQ(first.frame().width, 120);
    EXPECT_EQ(first.frame().height, 120);
    EXPECT_EQ(rings[1]->frame().origin, (CG::Point{640, 440}));
    EXPECT_FALSE(first.opaque);
    EXPECT_EQ(first.backgroundColor, "clear");
    EXPECT_EQ(first.level, platform::screenSaverWindowLevel);
    EXPECT_TRUE(first.ignoresMouseEvents);
    EXPECT_EQ(first.alphaValue, 0);
    ASSERT_TRUE(first.contentView && first.contentView->wantsLayer);
    EXPECT_EQ(first.contentView->layer.cornerRadius, 60);
    EXPECT_EQ(first.contentView->layer.borderWidth, 6);
    EXPECT_EQ(first.contentView->layer.borderColor, "systemBlue");
    EXPECT_EQ(first.contentView->layer.backgroundColor, "clear");

    // Each ring leaves one second after it came.
    clock.advance(seconds(0.5));
    EXPECT_EQ(platform::BorderlessWindow::onScreen(), std::vector<std::shared_ptr<platform::BorderlessWindow>>{rings[1]});
    clock.advance(seconds(0.5));
    EXPECT_TRUE(platform::BorderlessWindow::onScreen().empty());
    resetStage();
}

}  // namespace
}  // namespace corvane::test
