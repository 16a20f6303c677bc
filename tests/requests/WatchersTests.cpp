// The watchers that follow the Mac: the Accessibility permission, the screen lock and the app in
// front, each seen by a paired phone over a real session.
#include <gtest/gtest.h>

#include "CorvaneCore/link/ScreenLock.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using test::ServerHarness;

// Nothing but keep-alive traffic within a short wait.
bool quiet(test::PhoneClient& phone) {
    for (;;) {
        // The 200 ms start again after each pong, and the message that ends the wait with false is
        // used up.
        auto msg = phone.receive(test::Millis(200));
        if (!msg) return true;
        if ((*msg)["t"] != "pong") return false;
    }
}

TEST(Watchers, AGrantedPermissionIsToldToEveryPhoneOnce) {
    // Set before the server starts, so that granting it later is a change for the watcher to
    // notice.
    platform::Accessibility::setProcessTrusted(false);
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    platform::Accessibility::setProcessTrusted(true);
    mac.advance(2.0);
    auto state = phone->waitFor("state");
    // The whole message is compared, so it also shows that a permission change carries no "locked"
    // key.
    EXPECT_EQ(state, (Message{{"t", "state"},
                              {"permissions", {{"accessibility", true}, {"automation_finder", nullptr}}}}));
    EXPECT_TRUE(mac.waitForLog("accessibility allowed"));
    // Three times the earlier step, with the permission unchanged: a watcher that repeated itself
    // would be heard here.
    mac.advance(6.0);
    EXPECT_TRUE(quiet(*phone));
}

TEST(Watchers, LockUnlockAndWakeFollowTheScreen) {
    ServerHarness mac;
    auto phone = mac.pairedPhone("Pixel");
    auto& center = platform::DistributedNotificationCenter::defaultCenter();
    // A state message without "locked" gives null, which equals neither true nor false, so a
    // permissions message can't pass for a lock one.
    auto nextLocked = [&]() -> Message {
        auto state = phone->waitFor("state");
        return state.contains("locked") ? state["locked"] : Message();
    };

    // The notification alone is enough: the session dictionary hasn't been set to locked yet.
    center.post("com.apple.screenIsLocked");
    EXPECT_EQ(nextLocked(), true);
    center.post("com.apple.screenIsLocked");  // again, without an unlock between
    EXPECT_EQ(nextLocked(), true);

    // Waking while the screen is still locked changes nothing the phones see.
    platform::CoreGraphics::setScreenLocked(true);
    // Waking carries no lock state of its own, so the session is read again. It says locked, which
    // the server already holds, and nothing is sent.
    platform::Workspace::shared().postDidWake();
    EXPECT_TRUE(mac.waitForLog("screen is locked"));
    EXPECT_TRUE(quiet(*phone));

    platform::CoreGraphics::setScreenLocked(false);
    // Now the session differs from what the server holds, so the same wake does reach the phone,
    // without an unlock notification.
    platform::Workspace::shared().postDidWake();
    EXPECT_EQ(nextLocked(), false);
    center.post("com.apple.screenIsUnlocked");  // told even when already unlocked
    EXPECT_EQ(nextLocked(), false);
    EXPECT_FALSE(mac.onQueue([&] { return mac.server().locked(); }));
}

TEST(Watchers, TheFrontAppGoesToItsSubscribersWithItsFamily) {
    ServerHarness mac;
    auto subscriber = mac.pairedPhone("Pixel");
    auto other = mac.pairedPhone("iPad");
    // A subscription is never answered, not even one that carries an "id".
    subscriber->send({{"t", "sub"}, {"topics", {"front_app"}}, {"id", 9}});
    // The pong shows that the subscription was handled before the first app is activated;
    // otherwise that activation could be missed.
    EXPECT_EQ(subscriber->ask({{"t", "ping"}, {"id", 10}}), (Message{{"t", "pong"}, {"id", 10}, {"ts", 0}}));

    auto& workspace = platform::Workspace::shared();
    workspace.postDidActivateApplication(platform::RunningApplication{"com.apple.Safari", "Safari"});
    EXPECT_EQ(subscriber->waitFor("front_app"),
              (Message{{"t", "front_app"}, {"app_id", "com.apple.Safari"}, {"name", "Safari"}, {"family", "browser"}}));
    // Had this sent anything, the next wait would return it in place of the "Helper" message.
    workspace.postDidActivateApplication(std::nullopt);  // no app: nothing
    // An app without an identifier is still told, with an empty "app_id" and no family.
    workspace.postDidActivateApplication(platform::RunningApplication{std::nullopt, "Helper"});
    EXPECT_EQ(subscriber->waitFor("front_app"),
              (Message{{"t", "front_app"}, {"app_id", ""}, {"name", "Helper"}, {"family", nullptr}}));
    EXPECT_TRUE(quiet(*other));
}

// Without a readable session the screen counts as locked. With one, only a Boolean true under the
// lock key does: a missing key or the number 1 reads as unlocked.
TEST(ScreenLock, ReadsTheWindowServerSession) {
    namespace CG = platform::CoreGraphics;
    struct Case {
        const char* name;
        std::optional<Message> session;
        bool locked;
    };
    const std::vector<Case> cases = {
        {"no session", std::nullopt, true},
        {"not a dictionary", Message::array({1}), true},
        {"unlocked: no lock key", CG::unlockedSessionDictionary(), false},
        {"locked", Message{{"CGSSessionScreenIsLocked", true}}, true},
        {"lock key not a Boolean", Message{{"CGSSessionScreenIsLocked", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CG::setCurrentSessionDictionary(c.session);
        EXPECT_EQ(ScreenLock::isLocked(CG::copyCurrentSessionDictionary()), c.locked);
    }
    // The session is shared by the whole process, so later tests would otherwise start from the
    // last case's dictionary.
    CG::setCurrentSessionDictionary(CG::unlockedSessionDictionary());
}

TEST(ScreenLock, TheServerStartsWithTheScreenItFinds) {
    // Set before the harness exists and with no notification posted, so the server can only learn
    // it by reading the session at startup.
    platform::CoreGraphics::setScreenLocked(true);
    {
        // The inner scope ends this server before the screen changes, so the second one has to
        // find the unlocked state by itself.
        ServerHarness mac;
        EXPECT_TRUE(mac.waitForLog("screen is locked"));
        EXPECT_TRUE(mac.onQueue([&] { return mac.server().locked(); }));
    }
    platform::CoreGraphics::setScreenLocked(false);
    ServerHarness mac;
    EXPECT_TRUE(mac.waitForLog("screen is unlocked"));
    EXPECT_FALSE(mac.onQueue([&] { return mac.server().locked(); }));
}

}  // namespace
}  // namespace corvane
