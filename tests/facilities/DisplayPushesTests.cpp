// The "screens" and "stats" pushes and the display actions, from a paired phone over a real
// session with the program's areas, on the simulated Mac's displays and this machine's figures.
#include <gtest/gtest.h>

#include "Platform/IOKit/AVService.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "Platform/AppKit/Screen.h"
#include "Platform/CoreBrightness/BlueLightClient.h"
#include "Platform/CoreGraphics/Displays.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/DisplayServices/DisplayServices.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/IOKit/Registry.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::PhoneClient;
using test::ServerHarness;

// These simulated parts are global to the test program, so the fixture resets them both before it
// starts and after it ends.
void resetDisplayMac() {
    platform::CoreGraphics::resetDisplays();
    platform::IOKit::resetRegistry();
    platform::DisplayServices::resetDisplayServices();
    platform::CoreBrightness::resetNightShift();
    platform::CoreGraphics::setScreenLocked(false);
}

class DisplayPushes : public ::testing::Test {
protected:
    DisplayPushes() {
        resetDisplayMac();
        // The displays go in before the harness is made, so the program finds them from its first
        // reading.
        displays = platform::SimulatedMac::setUpDisplays();
        platform::CoreBrightness::followLocalTime(false);  // the test moves the schedule itself
        macHolder = std::make_unique<ServerHarness>(&folder.path());
        phone = macHolder->pairedPhone("Pixel");
    }
    // The order matters: first the phone's session ends, then the program, and the simulated Mac
    // is reset once neither can read it any more.
    ~DisplayPushes() override {
        phone.reset();
        macHolder.reset();
        resetDisplayMac();
    }
    ServerHarness& mac() { return *macHolder; }

    // Sends the whole list of topics, which takes the place of the one before; an empty list ends
    // the pushes.
    void sub(std::vector<std::string> topics) { phone->send({{"t", "sub"}, {"topics", topics}}); }
    // Everything pushed (sessions' "state" aside) by the time the phone has the answer to a ping.
    std::vector<Message> pushes() {
        // The ping works as a barrier: what the program sent before its pong has been received by
        // the time the pong is. The id comes from the counter run() also uses, so the two never
        // share one.
        const std::int64_t id = ++pings;
        phone->send({{"t", "ping"}, {"id", id}});
        std::vector<Message> got;
        for (;;) {
            auto msg = phone->receive();
            if (!msg) throw test::PhoneError("no pong");
            if ((*msg)["t"] == "pong" && (*msg)["id"] == id) return got;
            if ((*msg)["t"] != "state") got.push_back(*msg);
        }
    }
    // Advances the harness and then collects what that brought, so an empty result means silence
    // over the whole span.
    std::vector<Message> pushesOver(double seconds) {
        mac().advance(seconds);
        return pushes();
    }
    // The answer to a run of one action, without its "id"; pushes on the way are kept.
    Message run(const std::string& action, const Message& params = Message::object()) {
        const std::int64_t id = ++pings;
        phone->send({{"t", "run"}, {"id", id}, {"steps", {{{"action", action}, {"params", params}}}}});
        for (;;) {
            auto msg = phone->receive();
            if (!msg) throw test::PhoneError("no answer to " + action);
            if ((*msg)["t"] == "ok" || (*msg)["t"] == "err") {
                // Without the id the answer can be compared as a whole message.
                msg->erase("id");
                return *msg;
            }
            if ((*msg)["t"] != "state") kept.push_back(*msg);
        }
    }
    // Gives a null message when no screen has that id, so a check on one of its fields fails.
    static Message screenOf(const Message& push, const std::string& id) {
        for (const auto& s : push["screens"])
            if (s["id"] == id) return s;
        return nullptr;
    }
    // The session state is changed before the notification goes out, so a handler that looks it up
    // sees the new value. Waiting for the phone's "state" makes sure the program has taken the
    // change in before the test moves time on.
    void lock(bool locked) {
        platform::CoreGraphics::setScreenLocked(locked);
        platform::DistributedNotificationCenter::defaultCenter().post(locked ? "com.apple.screenIsLocked"
                                                                             : "com.apple.screenIsUnlocked");
        EXPECT_EQ(phone->waitFor("state")["locked"], locked);
    }

    test::TempFolder folder;
    platform::SimulatedMac::Displays displays;
    std::unique_ptr<ServerHarness> macHolder;
    std::unique_ptr<PhoneClient> phone;
    // Pushes run() met while it waited for an answer; they pile up over a test, newest last.
    std::vector<Message> kept;
    std::int64_t pings = 0;
};

TEST_F(DisplayPushes, ScreensArePushedAtOnceThenOnlyWhenTheDisplaysChange) {
    sub({"screens"});
    auto first = phone->waitFor("screens");
    EXPECT_EQ(screenOf(first, "1")["via"], "system");
    EXPECT_EQ(screenOf(first, "1")["name"], "Built-in Retina Display");
    EXPECT_EQ(screenOf(first, "2")["via"], "monitor");
    EXPECT_EQ(screenOf(first, "2")["brightness"], 60);
    EXPECT_EQ(pushesOver(4), std::vector<Message>{}) << "nothing changed";

    // A run that changes a display is pushed without waiting for the next reading.
    EXPECT_EQ(run("display.set_brightness", {{"level", 35}, {"screen", "2"}}), (Message{{"t", "ok"}}));
    // The push can come before the answer to the run, in which case run() has kept it, or after
    // it.
    auto after = kept.empty() ? phone->waitFor("screens") : kept.back();
    EXPECT_EQ(screenOf(after, "2")["brightness"], 35);
    EXPECT_EQ(displays.monitor->value(0x10)->cur, 35) << "the monitor took it";

    // A display plugged in is seen at the next reading.
    auto arrangement = platform::CoreGraphics::simulatedDisplays();
    arrangement.push_back({3, {}, false, std::string("Projector")});
    platform::CoreGraphics::setSimulatedDisplays(arrangement);
    auto changed = pushesOver(2);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(screenOf(changed[0], "3")["via"], "dimming");

    sub({});
    // Changes the panel behind the program's back, which would show up as a push if the screens
    // were still being read for the phone.
    platform::DisplayServices::setPanelBrightness(1, 0.2f);
    EXPECT_EQ(pushesOver(4), std::vector<Message>{}) << "no push after the last subscriber left";
}

TEST_F(DisplayPushes, DisplayActionsAnswerWithTheMonitorsVerdict) {
    // A screen can be given by its name, as here, or by its id, as below.
    EXPECT_EQ(run("display.set_input", {{"input", 0x11}, {"screen", "DELL U2723QE"}}), (Message{{"t", "ok"}}));
    EXPECT_EQ(displays.monitor->value(0x60)->cur, 0x11);
    EXPECT_EQ(run("display.set_input", {{"input", 3}, {"screen", "2"}}),
              (Message{{"t", "err"}, {"code", "failed"}, {"msg", "The monitor didn't take it"}}))
        << "an input the monitor doesn't have";
    EXPECT_EQ(run("display.set_contrast", {{"level", 50}, {"screen", "1"}}),
              (Message{{"t", "err"}, {"code", "not_supported"}, {"msg", "This screen doesn't let other apps change that"}}));
    // The same request without a screen is malformed; its answer carries no "msg".
    EXPECT_EQ(run("display.set_contrast", {{"level", 50}}), (Message{{"t", "err"}, {"code", "bad_request"}}));

    // Night mode: the schedule set and, once Night Shift comes on by it, the screens dimmed.
    sub({"screens"});
    phone->waitFor("screens");
    EXPECT_EQ(run("display.set_night_brightness", {{"level", 20}}), (Message{{"t", "ok"}}));
    EXPECT_EQ(run("display.night_on"), (Message{{"t", "ok"}}));
    platform::CoreBrightness::simulateScheduleReached(true);
    // Just the last push of the 26 seconds is checked, so levels on the way down to 20 are left
    // open. The monitor reports percent and the panel a fraction, hence 20 and 0.2 below.
    auto night = pushesOver(26);
    ASSERT_FALSE(night.empty());
    EXPECT_EQ(night.back()["warm"]["on"], true);
    EXPECT_EQ(night.back()["warm"]["night"]["on"], true);
    EXPECT_EQ(night.back()["warm"]["night"]["sun"], true);
    EXPECT_EQ(screenOf(night.back(), "2")["brightness"], 20);
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(1), 0.2f);
    EXPECT_TRUE(mac().waitForLog("Night mode: screens dimmed"));
}

TEST_F(DisplayPushes, StatsArriveEverySecondExceptWhileLocked) {
    sub({"stats"});
    auto first = phone->waitFor("stats");
    EXPECT_EQ(first["cpu"], nullptr) << "a first sample has no rates";
    EXPECT_GT(first["mem_total"].get<std::int64_t>(), 0);
    EXPECT_EQ(pushesOver(1).size(), 1u);
    EXPECT_EQ(pushesOver(3).size(), 3u);

    lock(true);
    EXPECT_EQ(pushesOver(3), std::vector<Message>{});
    lock(false);
    // One second brings one push: the three missed while locked are not made up for.
    EXPECT_EQ(pushesOver(1).size(), 1u);

    sub({});
    EXPECT_EQ(pushesOver(3), std::vector<Message>{});
}

}  // namespace
}  // namespace corvane
