// The delegate after launch: the status item, its menu, pausing, and the last log line on quit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "Platform/Dispatch/Dispatch.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

struct FakeServer : ServerControls {
    std::vector<bool> paused;
    void setPaused(bool value) override { paused.push_back(value); }
    void removePhone(const std::string&) override {}
    OpenedPairing openPairing() override { return {PairLink{Bytes(32, 1), Bytes(16, 2), "Mac", {}, false}, "ABCDEF"}; }
    void closePairingFromUI() override {}
    std::vector<ActivePhone> activePhones() override { return {}; }
    std::string computerName() override { return "Mac"; }
};

class AppDelegateTest : public ::testing::Test {
protected:
    test::TempFolder home;
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    DispatchQueue queue{"ui"};
    platform::Application app{queue};
    std::unique_ptr<AppDelegate> delegate;
    FakeServer server;

    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        Config cfg;
        cfg.dryRun = true;
        cfg.port = 0;
        delegate = std::make_unique<AppDelegate>(cfg, app);
        app.setDelegate(delegate.get());
        queue.sync([&] { delegate->applicationDidFinishLaunching(); });
        delegate->setServerControls(&server);
    }
    void TearDown() override {
        queue.sync([] {});
        ::setenv("HOME", savedHome.c_str(), 1);
    }

    // The fake front opens the menu and reads its titles ("-" for a separator).
    std::vector<std::string> openMenu() {
        return queue.sync([&] {
            app.openStatusMenu();
            std::vector<std::string> titles;
            for (const auto& item : app.openMenu()->items)
                titles.push_back(item.separator ? "-" : item.title + (item.checked ? " ✓" : ""));
            return titles;
        });
    }
    bool choose(const std::string& title) {
        return queue.sync([&] {
            const auto& items = app.openMenu()->items;
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i].title == title) return app.chooseMenuItem(app.openMenu()->generation, {i});
            return false;
        });
    }
    std::string look() {
        return queue.sync([&] { return app.statusItem().image().name; });
    }
};

TEST_F(AppDelegateTest, MenuShowsTheStateAndPauseChangesTheIcon) {
    EXPECT_EQ(look(), "idle");
    EXPECT_EQ(openMenu(), (std::vector<std::string>{"Corvane Remote v0.71.0", "-", "No device connected",
                                                    "Test mode: nothing is controlled", "-", "Pause control", "Add device…", "-",
                                                    "Quit Corvane Remote"}));
    ASSERT_TRUE(choose("Pause control"));
    EXPECT_EQ(look(), "paused");
    EXPECT_EQ(server.paused, std::vector<bool>{true});

    queue.sync([&] { delegate->serverUI()->connectionsChanged({"Pixel", "iPad"}); });
    auto menu = openMenu();
    EXPECT_EQ(menu[2], "Connected: Pixel, iPad");
    EXPECT_EQ(menu[5], "Pause control ✓");
    EXPECT_EQ(look(), "paused");
    ASSERT_TRUE(choose("Pause control"));
    EXPECT_EQ(look(), "connected");
    EXPECT_EQ(server.paused, (std::vector<bool>{true, false}));
}

TEST_F(AppDelegateTest, QuitFromTheMenuWritesTheQuittingLineLast) {
    openMenu();
    ASSERT_TRUE(choose("Quit Corvane Remote"));
    queue.sync([] {});
    queue.sync([] {});
    auto log = test::contents(delegate->dataFolder() + "/log.txt");
    ASSERT_FALSE(log.empty());
    log.pop_back();
    EXPECT_TRUE(log.ends_with("Corvane Remote quitting")) << log;
}

}  // namespace
}  // namespace corvane
