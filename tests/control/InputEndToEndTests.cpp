// Pointer and keyboard messages of a paired phone over loopback TCP, down to the events posted
// on the simulated Mac, and the release of what the phone held when it goes away.
#include <gtest/gtest.h>

#include "tests/control/PostedEvents.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

namespace CG = platform::CoreGraphics;

TEST(InputEndToEnd, APhoneDrivesThePointerAndKeyboardAndLetsGoWhenItLeaves) {
    resetStage();
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    CG::clearPostedEvents();
    CG::setPointerLocation({100, 100});

    phone->send({{"t", "ptr.move"}, {"dx", 10}, {"dy", -5.5}});
    phone->send({{"t", "ptr.click"}, {"b", "right"}, {"n", 2}});
    phone->send({{"t", "key.tap"}, {"k", "a"}, {"mods", Message::array({"cmd"})}});
    phone->send({{"t", "text.type"}, {"s", "héllo"}});
    phone->send({{"t", "key.down"}, {"k", "left"}, {"mods", Message::array({"shift"})}});
    phone->send({{"t", "key.tap"}, {"k", "nosuchkey"}, {"id", 7}});
    phone->send({{"t", "key.tap"}, {"k", "nosuchkey"}});  // no "id": no answer
    auto err = phone->expect("err");
    EXPECT_EQ(err["id"], 7);
    EXPECT_EQ(err["code"], "bad_request");
    phone->ping(8);

    EXPECT_EQ(described(CG::postedEvents()),
              (std::vector<std::string>{"mouseMoved (110,94.5) 0",                                  //
                                        "rightMouseDown (110,94.5) 1", "rightMouseUp (110,94.5) 1",  //
                                        "rightMouseDown (110,94.5) 2", "rightMouseUp (110,94.5) 2",  //
                                        "keyDown 0 cmd", "keyUp 0 cmd",                             //
                                        "keyDown 0 text", "keyUp 0 text",                           //
                                        "keyDown 123 shift"}));
    EXPECT_EQ(CG::postedEvents()[7].event.unicode, u"héllo");
    EXPECT_TRUE(mac.onQueue([&] { return mac.input().holdsAnything(phone->identity().pid()); }));

    CG::clearPostedEvents();
    phone->close();
    ASSERT_TRUE(mac.waitForLog("phone left: Pixel"));
    // The log line comes just before the release; the queue has finished both once it answers.
    EXPECT_TRUE(mac.onQueue([&] { return mac.input().heldKeys.empty(); }));
    EXPECT_EQ(described(CG::postedEvents()), std::vector<std::string>{"keyUp 123"});
    resetStage();
}

// A phone used for hours moves the pointer again and again; the simulated Mac keeps only the
// newest events, so the program's memory stays where it was.
TEST(InputEndToEnd, PointerMovesWithoutEndKeepABoundedRecord) {
    resetStage();
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    CG::clearPostedEvents();
    constexpr int moves = 10000;
    for (int i = 0; i < moves; ++i) phone->send({{"t", "ptr.move"}, {"dx", 1}, {"dy", 0}});
    phone->ping(1);
    const auto posted = CG::postedEvents();
    EXPECT_EQ(posted.size(), 4096u);
    EXPECT_EQ(CG::pointerLocation().x, posted.back().event.location.x);
    resetStage();
}

}  // namespace
}  // namespace corvane::test
