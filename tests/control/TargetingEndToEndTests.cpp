// Catalogue actions from a paired phone over loopback TCP that need the right target: a menu
// command in the front app, a site variant from the front browser tab, a presentation that must
// be open.
#include <gtest/gtest.h>

#include "tests/control/MacApps.h"
#include "tests/support/ServerHarness.h"

namespace corvane::test {
namespace {

namespace CG = platform::CoreGraphics;

// Each test gets its own server and a phone that is already paired, so it can start with an
// action. The simulated applications and the stage are shared by the whole process, which is why
// they are reset on both sides of a test.
class TargetingEndToEnd : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the resets happen with the server
    // built and the phone paired.
    TargetingEndToEnd() {
        resetStage();
        resetMacApps();
    }
    ~TargetingEndToEnd() override {
        resetMacApps();
        resetStage();
    }

    // Sends a run of a single step and returns the phone's answer. The id comes back in the reply,
    // whether it is ok or an error, so the expected message has to name the same one.
    Message run(const std::string& action, std::int64_t id) {
        return phone->ask({{"t", "run"}, {"id", id}, {"steps", Message::array({{{"action", action}}})}});
    }
    static Message ok(std::int64_t id) { return {{"t", "ok"}, {"id", id}}; }

    ServerHarness mac;
    // Must stay below mac: its initialiser uses the server, and members are destroyed in reverse
    // order, so the client goes before the server.
    std::unique_ptr<PhoneClient> phone = mac.pairedPhone("Pixel");
};

// The three outcomes for a menu item: present and enabled is pressed, greyed out gives "failed",
// and absent gives "not_supported".
TEST_F(TargetingEndToEnd, AMenuCommandPressesTheItemOrSaysWhyNot) {
    const platform::RunningApplication pages{"com.apple.iWork.Pages", "Pages", 81};
    auto selectAll = menuItem("Select All");
    AX::setApplication(pages.processIdentifier, appWithMenus({menu("Edit", {menuItem("Copy"), selectAll})}));
    putInFront(pages);
    EXPECT_EQ(run("system.select_all", 1), ok(1));
    EXPECT_EQ(selectAll->presses(), 1);
    EXPECT_TRUE(mac.waitForLog("menu Edit \xE2\x80\xBA Select All"));

    // The test shares this node with the menu tree, so the change shows in the application without
    // setting it again.
    selectAll->attributes["AXEnabled"] = false;
    EXPECT_EQ(run("system.select_all", 2),
              (Message{{"t", "err"}, {"id", 2}, {"code", "failed"},
                       {"msg", "Edit \xE2\x80\xBA Select All is greyed out in Pages: select what it should act on first"}}));
    AX::setApplication(pages.processIdentifier, appWithMenus({menu("Edit", {menuItem("Copy")})}));
    EXPECT_EQ(run("system.select_all", 3),
              (Message{{"t", "err"}, {"id", 3}, {"code", "not_supported"},
                       {"msg", "Pages has no Edit \xE2\x80\xBA Select All in its menus here"}}));
    // Neither failure pressed the item: the count is still that of the first run.
    EXPECT_EQ(selectAll->presses(), 1);
}

TEST_F(TargetingEndToEnd, PlayPauseOnAVideoSiteTypesTheSitesKey) {
    browserShowing({"com.apple.Safari", "Safari", 82}, "https://www.youtube.com/watch?v=abc");
    // Drops earlier events, so that the list below holds this action's key alone.
    CG::clearPostedEvents();
    EXPECT_EQ(run("video.play_pause", 4), ok(4));
    EXPECT_EQ(described(CG::postedEvents()), (std::vector<std::string>{"keyDown 40", "keyUp 40"}));  // "k"
    EXPECT_TRUE(mac.waitForLog("action video.play_pause (youtube)"));
}

// Keynote is running in both halves; the number of its windows is what decides.
TEST_F(TargetingEndToEnd, SlidesNeedAPresentationOpen) {
    const platform::RunningApplication keynote{"com.apple.iWork.Keynote", "Keynote", 83};
    AX::setApplication(keynote.processIdentifier, appWithWindows(0));
    platform::Workspace::shared().setRunningApplications({keynote});
    CG::clearPostedEvents();
    EXPECT_EQ(run("slides.next", 5), (Message{{"t", "err"},
                                              {"id", 5},
                                              {"code", "target_not_running"},
                                              {"detail", "slides"},
                                              {"msg", "Keynote has no presentation open. Open one first."}}));
    // The missing presentation is found before anything is done: no app is brought forward and no
    // key is posted.
    EXPECT_TRUE(platform::Workspace::shared().activated().empty());
    EXPECT_TRUE(CG::postedEvents().empty());

    AX::setApplication(keynote.processIdentifier, appWithWindows(1));
    EXPECT_EQ(run("slides.next", 6), ok(6));
    EXPECT_EQ(platform::Workspace::shared().activated(), std::vector<std::string>{"com.apple.iWork.Keynote"});
    // Keynote was running but not put in front, so it is activated, and the run makes one pause of
    // a quarter of a second.
    EXPECT_EQ(mac.pauses(), std::vector<Duration>{seconds(0.25)});
}

}  // namespace
}  // namespace corvane::test
