// The delegate after launch: the status item, its menu, pausing, and the last log line on quit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CorvaneConsoleMac/app/AppDelegate.h"
#include "CorvaneConsoleMac/app/ServerMenuControls.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ServerProbe.h"

namespace corvane {
namespace {

// Drives a real AppDelegate, launched in dry-run mode, through an in-memory application and checks
// what the user sees and what the server is asked to do. Menu choices, alerts and panels go
// through the application on the "ui" queue, while commands meant for the server end in a fake
// that records them for comparison. Time comes from a manual clock and HOME points at a temporary
// folder, so delays are exact and a second launch finds what the first one stored. The menu is a
// snapshot: a test changes the fake or the store, opens the menu again, and only then reads or
// chooses.
struct FakeServer : ServerControls {
    std::vector<bool> paused;
    int pairings = 0;
    void setPaused(bool value) override { paused.push_back(value); }
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::optional<std::string>>> phoneNicknames;
    // A missing nickname is recorded as nullopt and stays distinct from an empty string, so tests
    // can tell "cleared" from "set to nothing".
    std::vector<std::optional<std::string>> computerNicknames;
    void removePhone(const std::string& pid) override { removed.push_back(pid); }
    void setPhoneNickname(const std::string& pid, std::optional<std::string> nickname) override {
        phoneNicknames.emplace_back(pid, std::move(nickname));
    }
    void setComputerNickname(std::optional<std::string> nickname) override {
        computerNicknames.push_back(std::move(nickname));
    }
    struct Sent {
        std::string text;
        bool truncated;
        std::string pid;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> sent;
    // Tests replace this list between menu openings to connect or disconnect phones;
    // activePhones() hands out a copy of whatever it holds at that moment.
    std::vector<ActivePhone> active;
    void sendText(std::string text, bool truncated, const std::string& pid) override {
        sent.push_back({std::move(text), truncated, pid});
    }
    std::vector<std::pair<std::vector<std::string>, std::string>> offered;
    void offer(std::vector<std::string> paths, const std::string& pid) override {
        offered.emplace_back(std::move(paths), pid);
    }
    // Returns the same made-up pairing on each call. Tests look at the count, which shows whether
    // a button really led to pairing.
    OpenedPairing openPairing() override {
        ++pairings;
        return {PairLink{Bytes(32, 1), Bytes(16, 2), "Mac", {}, false}, "ABCDEF"};
    }
    void closePairingFromUI() override {}
    std::vector<ActivePhone> activePhones() override { return active; }
    std::string computerName() override { return "Mac"; }
    // Empty by default, which keeps the TVs item out of the menu; a test adds a brand to make it
    // appear.
    std::vector<std::string> brands;
    std::vector<std::string> removedTVs;
    std::vector<std::string> tvBrands() override { return brands; }
    void removeTV(const std::string& cert) override { removedTVs.push_back(cert); }
};

class AppDelegateTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so this folder outlives the delegate that writes its
    // log and store there, and the delegate goes before the application, queue and clock it works
    // with.
    test::TempFolder home;
    // getenv returns null when HOME is unset, and a std::string must not be built from null, hence
    // the check.
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ManualClock clock;
    DispatchQueue queue{"ui", clock};
    platform::Application app{queue};
    std::unique_ptr<AppDelegate> delegate;
    FakeServer server;

    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        // Comes after HOME is redirected, so the delegate already finds the temporary folder when
        // it is created.
        launch();
    }
    // Also called a second time inside a test to play a restart: HOME and the stored settings
    // stay, the delegate is new.
    void launch() {
        // On a relaunch the popover of the previous delegate is closed while that delegate still
        // exists. The first launch has no delegate yet and skips this.
        if (delegate) queue.sync([&] { app.closePopover(); });
        Config cfg;
        cfg.dryRun = true;
        cfg.port = 0;
        delegate = std::make_unique<AppDelegate>(cfg, app);
        app.setDelegate(delegate.get());
        queue.sync([&] { delegate->applicationDidFinishLaunching(); });
        // From here on menu commands reach the fake. The delegate keeps its real server too, which
        // two tests reach through phoneServer().
        delegate->setServerControls(&server);
    }
    void TearDown() override {
        // An empty block run with sync returns after the blocks queued before it, so none of them
        // runs while the settings below change.
        queue.sync([] {});
        // The permission is a process-wide setting; a test that took it away would otherwise
        // change the menus of the tests that follow.
        platform::Accessibility::setProcessTrusted(true);
        ::setenv("HOME", savedHome.c_str(), 1);
    }

    // The buttons of the welcome popover on screen, the default one marked with "⏎".
    std::vector<std::string> welcomeButtons() {
        return queue.sync([&] {
            std::vector<std::string> titles;
            // No popover gives an empty list, which is how tests check that the welcome is not
            // showing.
            if (!app.popover()) return titles;
            std::function<void(const std::shared_ptr<platform::View>&)> walk = [&](const auto& v) {
                // A checkbox passes the cast to Button as well, so it is ruled out separately;
                // otherwise the "don't show again" box would be listed among the buttons.
                if (auto b = std::dynamic_pointer_cast<platform::Button>(v); b && !std::dynamic_pointer_cast<platform::Checkbox>(v))
                    titles.push_back(b->title + (b->isDefault ? " ⏎" : ""));
                for (const auto& child : v->children()) walk(child);
            };
            walk(app.popover()->content);
            return titles;
        });
    }
    // Finds the first checkbox, depth first, or null when there is none or no popover is open.
    std::shared_ptr<platform::Checkbox> welcomeCheckbox() {
        return queue.sync([&]() -> std::shared_ptr<platform::Checkbox> {
            std::function<std::shared_ptr<platform::Checkbox>(const std::shared_ptr<platform::View>&)> walk =
                [&](const auto& v) -> std::shared_ptr<platform::Checkbox> {
                if (auto c = std::dynamic_pointer_cast<platform::Checkbox>(v)) return c;
                for (const auto& child : v->children())
                    if (auto found = walk(child)) return found;
                return nullptr;
            };
            return app.popover() ? walk(app.popover()->content) : nullptr;
        });
    }

    // The fake front opens the menu and reads its titles ("-" for a separator).
    std::vector<std::string> openMenu() {
        // Opening builds the menu anew, so a test has to call this after each change it wants to
        // see. The other helpers read the menu opened last.
        return queue.sync([&] {
            app.openStatusMenu();
            std::vector<std::string> titles;
            for (const auto& item : app.openMenu()->items)
                titles.push_back(item.separator ? "-" : item.title + (item.checked ? " ✓" : ""));
            return titles;
        });
    }
    // Needs an open menu, and choosing closes it, so each choice is preceded by openMenu(). An
    // unknown title returns false; of several equal titles the first is taken.
    bool choose(const std::string& title) {
        return queue.sync([&] {
            const auto& items = app.openMenu()->items;
            // The index counts separators and disabled items too, since the application addresses
            // an item by its position in the full list.
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i].title == title) return app.chooseMenuItem(app.openMenu()->generation, {i});
            return false;
        });
    }
    // Chooses the item reached by these titles, from the top level down.
    bool choosePath(const std::vector<std::string>& titles) {
        return queue.sync([&] {
            // Turns titles into positions, level by level. With one phone called Work, {"Devices",
            // "Work", "Rename…"} starts as 7, the place of Devices in the menu, then 0 for the
            // phone, then the place of Rename… in its submenu.
            std::vector<std::size_t> path;
            const std::vector<platform::MenuItem>* level = &app.openMenu()->items;
            for (const auto& title : titles) {
                auto it = std::find_if(level->begin(), level->end(), [&](const auto& m) { return m.title == title; });
                if (it == level->end()) return false;
                path.push_back(static_cast<std::size_t>(it - level->begin()));
                // Points into the open menu itself, so the whole walk and the choice stay in one
                // block on the queue, where the menu cannot be replaced halfway.
                level = &it->submenu;
            }
            return app.chooseMenuItem(app.openMenu()->generation, path);
        });
    }
    // Gives an empty list both for an unknown title and for an item without a submenu.
    std::vector<std::string> submenu(const std::string& title) {
        return queue.sync([&] {
            std::vector<std::string> titles;
            for (const auto& m : app.openMenu()->items)
                if (m.title == title)
                    for (const auto& sub : m.submenu) titles.push_back(sub.title);
            return titles;
        });
    }
    // Valid only while an alert is showing, because back() on an empty list is undefined. The
    // result is a copy and stays readable after the alert is answered.
    platform::ShownAlert lastAlert() {
        return queue.sync([&] { return app.alerts().back(); });
    }
    // Buttons count from 0 in the order shown: in the prompts here 0 is the one that acts (Save,
    // Remove) and 1 cancels. An answered alert leaves the list, so the next call reaches whichever
    // is then the newest.
    bool answer(std::size_t button, std::string text = {}) {
        return queue.sync([&] { return app.answerAlert(app.alerts().back().id, button, text); });
    }
    std::string look() {
        return queue.sync([&] { return app.statusItem().image().name; });
    }
};

TEST_F(AppDelegateTest, MenuShowsTheStateAndPauseChangesTheIcon) {
    EXPECT_EQ(look(), "idle");
    EXPECT_EQ(openMenu(), (std::vector<std::string>{"Corvane Remote v0.71.0", "-", "No device connected",
                                                    "Test mode: nothing is controlled", "-", "Pause control",
                                                    "Add device…", "Devices", "Change computer nickname", "Streaming apps…", "-",
                                                    "Send file…", "Send clipboard", "-", "Open log", "Quit Corvane Remote"}));
    ASSERT_TRUE(choose("Pause control"));
    EXPECT_EQ(look(), "paused");
    EXPECT_EQ(server.paused, std::vector<bool>{true});

    // Reports the connections as the server would. The "Connected" line comes from this report and
    // not from activePhones(), which is still empty here.
    queue.sync([&] { delegate->serverUI()->connectionsChanged({"Pixel", "iPad"}); });
    auto menu = openMenu();
    EXPECT_EQ(menu[2], "Connected: Pixel, iPad");
    EXPECT_EQ(menu[5], "Pause control ✓");
    // Being paused outranks being connected: the icon changes to "connected" only after control is
    // resumed below.
    EXPECT_EQ(look(), "paused");
    ASSERT_TRUE(choose("Pause control"));
    EXPECT_EQ(look(), "connected");
    EXPECT_EQ(server.paused, (std::vector<bool>{true, false}));
}

TEST_F(AppDelegateTest, QuitFromTheMenuWritesTheQuittingLineLast) {
    openMenu();
    ASSERT_TRUE(choose("Quit Corvane Remote"));
    // Quitting is queued by the menu item instead of running inside the choice, so two empty
    // rounds let it finish before the log is read.
    queue.sync([] {});
    queue.sync([] {});
    auto log = test::contents(delegate->dataFolder() + "/log.txt");
    ASSERT_FALSE(log.empty());
    // Drops the final newline so that ends_with compares the text of the last line. The check
    // before it matters, as pop_back on an empty string is undefined.
    log.pop_back();
    EXPECT_TRUE(log.ends_with("Corvane Remote quitting")) << log;
}

TEST_F(AppDelegateTest, AServerHeldPastTheDelegateIsStoppedAndLogsNoMore) {
    // Another queue may hold the server for a moment while the delegate goes (a block of its own
    // queue, a file queue's reply on its way).
    auto server = delegate->phoneServer()->shared_from_this();
    // Fetched now because the delegate is gone by the time the log is read. The local server above
    // hides the fixture's fake of the same name.
    const std::string logPath = delegate->dataFolder() + "/log.txt";
    // The application holds a plain pointer to its delegate, so it has to let go before the
    // delegate is destroyed.
    app.setDelegate(nullptr);
    delegate.reset();
    // The reference held here keeps the server alive, so this call is still valid, but the line
    // must not reach the file.
    server->log("a line after the delegate went");
    // Looks at the server's state on its own queue. Stopped means no connections left and no
    // listener.
    EXPECT_TRUE(server->queue().sync([&] { return test::ServerProbe(*server).conns().empty() && !test::ServerProbe(*server).listener(); }));
    EXPECT_EQ(test::contents(logPath).find("after the delegate"), std::string::npos);
    server.reset();
}

TEST_F(AppDelegateTest, TheWelcomeComesShortlyAfterLaunchAndReturnAddsADevice) {
    // The welcome is due 800 ms after launch: nothing at 799, and the one millisecond that follows
    // brings it.
    clock.advance(std::chrono::milliseconds(799));
    EXPECT_TRUE(welcomeButtons().empty());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(welcomeButtons(), (std::vector<std::string>{"Got it", "Add device… ⏎"}));

    // Return presses the default button, here "Add device…". That one press closes the popover,
    // asks the server for a pairing once and opens the pairing window.
    queue.sync([&] { EXPECT_TRUE(app.pressReturn()); });
    EXPECT_FALSE(queue.sync([&] { return app.popover() != nullptr; }));
    EXPECT_EQ(server.pairings, 1);
    EXPECT_TRUE(queue.sync([&] { return delegate->pairing().window() != nullptr; }));
}

TEST_F(AppDelegateTest, WithAPairedPhoneTheWelcomeOnlySaysGotIt) {
    delegate->store()->addPhone(PairedPhone{"p1", Bytes(32, 9), "Pixel", {}, {}, {}});
    // Asks for the welcome directly, without waiting for the launch delay. With a phone already
    // saved, "Got it" becomes the only and default button, so Return just closes the popover.
    queue.sync([&] { delegate->showWelcome(); });
    EXPECT_EQ(welcomeButtons(), std::vector<std::string>{"Got it ⏎"});
    queue.sync([&] { EXPECT_TRUE(app.pressReturn()); });
    EXPECT_FALSE(queue.sync([&] { return app.popover() != nullptr; }));
    EXPECT_EQ(server.pairings, 0);
}

TEST_F(AppDelegateTest, DontShowThisAgainIsStoredAtOnceAndKeepsTheNextLaunchQuiet) {
    clock.advance(WelcomePopover::launchDelay);
    auto box = welcomeCheckbox();
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->on);
    queue.sync([&] { EXPECT_TRUE(app.clickView(box->id())); });
    // The setting is stored by the click itself; the popover is still open at this point.
    EXPECT_TRUE(platform::UserDefaults::standard().boolForKey("hideWelcome"));

    launch();
    // Well past the 800 ms at which the welcome would have appeared.
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(welcomeButtons().empty());

    queue.sync([&] { delegate->showWelcome(); });  // shown on demand, the box ticked
    box = welcomeCheckbox();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->on);
    queue.sync([&] { EXPECT_TRUE(app.clickView(box->id())); });
    EXPECT_FALSE(platform::UserDefaults::standard().boolForKey("hideWelcome"));
    // Unticking writes false and does not remove the key. The line above would also pass for a
    // missing key, so the key's presence is checked separately.
    EXPECT_TRUE(platform::UserDefaults::standard().contains("hideWelcome"));
}

TEST_F(AppDelegateTest, WithoutAccessibilityTheMenuAsksForItAtTheBottomInTestMode) {
    platform::Accessibility::setProcessTrusted(false);
    auto menu = openMenu();
    EXPECT_EQ(std::count(menu.begin(), menu.end(), "Allow control of this Mac…"), 1);  // the top one is not for test mode
    // Counted from the end, so the check does not depend on how many lines stand above.
    EXPECT_EQ(menu[menu.size() - 4], "Allow control of this Mac…");
    // The counter belongs to the whole process and may already be above zero, so only the
    // difference is compared.
    const int prompts = platform::Accessibility::promptsShown();
    ASSERT_TRUE(choose("Allow control of this Mac…"));
    EXPECT_EQ(platform::Accessibility::promptsShown(), prompts + 1);
}

TEST_F(AppDelegateTest, DevicesAreSortedByNameWithWhenTheyWereLastUsed) {
    openMenu();
    EXPECT_EQ(submenu("Devices"), std::vector<std::string>{"None yet"});

    auto* store = delegate->store();
    // Takes "now" from the manual clock, so the ages shown in the menu do not depend on when the
    // test runs.
    const auto now = platform::Date::fromWallTime(clock.wallNow());
    // Last used 3 × 3600 + 10 = 10,810 seconds ago, which the menu shows as "3 hours ago"; the odd
    // ten seconds are dropped.
    store->addPhone(PairedPhone{"pb", Bytes(32, 1), "b", {}, now, platform::Date{now.sinceReferenceDate - 3 * 3600 - 10}});
    // The nickname "a" is shown and sorted on instead of the name "phone", and the missing last
    // date becomes "Last used never".
    store->addPhone(PairedPhone{"pa", Bytes(32, 2), "phone", std::string("a"), now, {}});
    // An empty nickname counts as none, so this phone appears under its own name, "A".
    store->addPhone(PairedPhone{"pA", Bytes(32, 3), "A", std::string(""), now, {}});
    openMenu();
    EXPECT_EQ(submenu("Devices"), (std::vector<std::string>{"A", "a", "b"}));
    // Position 7 is Devices, as in the full menu listed in the first test; below it, 2 is "b" and
    // 1 is "a". The first line of a phone's submenu tells when it was last used.
    EXPECT_EQ(queue.sync([&] { return app.openMenu()->items[7].submenu[2].submenu[0].title; }), "Last used 3 hours ago");
    EXPECT_EQ(queue.sync([&] { return app.openMenu()->items[7].submenu[1].submenu[0].title; }), "Last used never");
}

TEST_F(AppDelegateTest, RenamingAndRemovingAPhoneGoToTheServer) {
    delegate->store()->addPhone(PairedPhone{"p1", Bytes(32, 1), "Pixel", std::string("Work"), {}, {}});
    openMenu();
    // The fake only records a rename and leaves the store alone, so the phone is still called Work
    // each time the menu is opened again.
    ASSERT_TRUE(choosePath({"Devices", "Work", "Rename…"}));
    auto prompt = lastAlert().alert;
    // The title uses the phone's own name while the field starts with the nickname. The question
    // before removal uses the name shown in the menu, Work.
    EXPECT_EQ(prompt.messageText, "Rename Pixel");
    EXPECT_EQ(prompt.textField, std::optional<std::string>("Work"));
    EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Save", "Cancel"}));
    ASSERT_TRUE(answer(0, " Home "));  // kept exactly as typed
    openMenu();
    ASSERT_TRUE(choosePath({"Devices", "Work", "Rename…"}));
    ASSERT_TRUE(answer(0, ""));  // empty: back to the phone's own name
    openMenu();
    ASSERT_TRUE(choosePath({"Devices", "Work", "Rename…"}));
    // Cancelling discards the typed text, so the list below holds two entries for three prompts.
    ASSERT_TRUE(answer(1, "ignored"));
    EXPECT_EQ(server.phoneNicknames, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                         {"p1", " Home "}, {"p1", std::nullopt}}));

    openMenu();
    ASSERT_TRUE(choosePath({"Devices", "Work", "Remove"}));
    EXPECT_EQ(lastAlert().alert.messageText, "Remove Work?");
    ASSERT_TRUE(answer(1));
    EXPECT_TRUE(server.removed.empty());
    openMenu();
    ASSERT_TRUE(choosePath({"Devices", "Work", "Remove"}));
    ASSERT_TRUE(answer(0));
    EXPECT_EQ(server.removed, std::vector<std::string>{"p1"});

    // A phone that went away while its menu was open is left alone.
    platform::MenuItem stale;
    // An item carries the phone's id in this field, and no saved phone has this one.
    stale.representedObject = "gone";
    queue.sync([&] { delegate->removePhone(stale); });
    // All earlier prompts were answered, so an empty list proves that no question was asked for
    // the missing phone.
    EXPECT_TRUE(queue.sync([&] { return app.alerts().empty(); }));
}

TEST_F(AppDelegateTest, TheTVsMenuListsSavedTVsAndRemovesOneOnlyWhenConfirmed) {
    auto menu = openMenu();
    EXPECT_EQ(std::count(menu.begin(), menu.end(), "TVs"), 0) << "no TVs item while TV control is off";
    server.brands = {"lg"};
    menu = openMenu();
    ASSERT_NE(std::find(menu.begin(), menu.end(), "TVs"), menu.end());
    EXPECT_EQ(submenu("TVs"), (std::vector<std::string>{"None yet", "Add one from a TV's Edit sheet on your phone"}));

    // A TV is removed by its certificate and not by its name; the last check compares this very
    // string.
    const std::string cert(64, 'c');
    delegate->store()->change([&](StoreFile& f) { f.tvs.push_back(SavedTV{cert, "lg", "Den", "10.0.0.5", {}, {}}); });
    delegate->store()->flush();
    openMenu();
    EXPECT_EQ(submenu("TVs"), (std::vector<std::string>{"Den"}));
    ASSERT_TRUE(choosePath({"TVs", "Den", "Remove…"}));
    EXPECT_EQ(lastAlert().alert.messageText, "Stop Mac controlling Den?");
    EXPECT_EQ(lastAlert().alert.informativeText, "Its timers stop too. To control it again, use the TV's Edit sheet on your phone.");
    ASSERT_TRUE(answer(1));
    // Declining sends nothing to the server; only button 0 on the second attempt does.
    EXPECT_TRUE(server.removedTVs.empty());
    openMenu();
    ASSERT_TRUE(choosePath({"TVs", "Den", "Remove…"}));
    ASSERT_TRUE(answer(0));
    EXPECT_EQ(server.removedTVs, std::vector<std::string>{cert});
}

TEST_F(AppDelegateTest, RenamingTheMacAndOpeningTheLog) {
    openMenu();
    ASSERT_TRUE(choose("Change computer nickname"));
    // Without a nickname the prompt still has a text field, only an empty one.
    EXPECT_EQ(lastAlert().alert.textField, std::optional<std::string>(""));
    ASSERT_TRUE(answer(0, "Studio"));
    openMenu();
    ASSERT_TRUE(choose("Change computer nickname"));
    ASSERT_TRUE(answer(0, ""));
    // As with phones, an empty answer reaches the server as nullopt, which clears the nickname.
    EXPECT_EQ(server.computerNicknames, (std::vector<std::optional<std::string>>{"Studio", std::nullopt}));

    // The real server makes both changes on its own queue and saves them.
    auto* phoneServer = delegate->phoneServer();
    // Wraps the delegate's real server, so the calls below bypass the fake and change the store.
    ServerMenuControls controls(phoneServer->shared_from_this(), {});
    delegate->store()->addPhone(PairedPhone{"p1", Bytes(32, 1), "Pixel", {}, {}, {}});
    controls.setComputerNickname("Studio");
    controls.setPhoneNickname("p1", "Work");
    // Waits for both changes to run on the server's queue; read earlier, the store could still
    // hold the old names.
    phoneServer->queue().sync([] {});
    // Has the store written out, so that store.json can be read from disk below.
    delegate->store()->flush();
    EXPECT_EQ(delegate->store()->nickname(), std::optional<std::string>("Studio"));
    EXPECT_EQ(delegate->store()->phones().at(0).displayName(), "Work");
    EXPECT_NE(test::contents(delegate->dataFolder() + "/store.json").find("Studio"), std::string::npos);
    controls.setComputerNickname(std::nullopt);
    phoneServer->queue().sync([] {});
    EXPECT_EQ(delegate->store()->nickname(), std::nullopt);

    // The list of opened things is shared by the process; clearing it leaves only what this test
    // opens.
    platform::Workspace::shared().clearOpened();
    openMenu();
    ASSERT_TRUE(choose("Open log"));
    EXPECT_EQ(platform::Workspace::shared().opened(), std::vector<std::string>{delegate->dataFolder() + "/log.txt"});
}

TEST_F(AppDelegateTest, SendClipboardActsOnOnePhoneListsSeveralAndWarnsWithoutText) {
    // Returns a copy of the item. If it is missing, a default item comes back, and that one is
    // enabled, so the check for a disabled item fails then too.
    auto clipboardItem = [&] {
        return queue.sync([&] {
            for (const auto& m : app.openMenu()->items)
                if (m.title == "Send clipboard") return m;
            return platform::MenuItem{};
        });
    };
    openMenu();
    EXPECT_FALSE(clipboardItem().enabled);  // nobody connected

    auto& pasteboard = platform::Pasteboard::general();
    pasteboard.clearContents();
    // 12,001 characters, one over what is sent: the final "b" is cut off and the text is marked as
    // truncated.
    pasteboard.setString(std::string(12000, 'a') + "b");
    server.active = {{"p1", "Pixel"}};
    openMenu();
    // With a single phone the item has no submenu and acts on that phone directly.
    EXPECT_TRUE(clipboardItem().submenu.empty());
    ASSERT_TRUE(choose("Send clipboard"));
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(server.sent[0].text, std::string(12000, 'a'));
    EXPECT_TRUE(server.sent[0].truncated);
    EXPECT_EQ(server.sent[0].pid, "p1");

    server.active = {{"p2", "iPad"}, {"p1", "Pixel"}};
    openMenu();
    EXPECT_EQ(submenu("Send clipboard"), (std::vector<std::string>{"iPad", "Pixel"}));
    // The menu is already open here. The clipboard is read when the item is chosen, so the change
    // still counts and the warning appears.
    pasteboard.setImageWithoutText();
    ASSERT_TRUE(choosePath({"Send clipboard", "iPad"}));
    EXPECT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(lastAlert().alert.messageText, "The clipboard has no text");
}

TEST_F(AppDelegateTest, SendFileOffersTheFilesChosenInAnOpenPanel) {
    auto fileItem = [&](const std::string& title) {
        return queue.sync([&] {
            for (const auto& m : app.openMenu()->items)
                if (m.title == title) return m;
            return platform::MenuItem{};
        });
    };
    auto panels = [&] { return queue.sync([&] { return app.openPanels(); }); };
    openMenu();
    EXPECT_FALSE(fileItem("Send file…").enabled);

    test::TempFolder files;
    // The call returns an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(platform::writeFileAtomically(files / "a.txt", "a", 0644));
    ASSERT_FALSE(platform::writeFileAtomically(files / "b.txt", "b", 0644));
    server.active = {{"p1", "Pixel"}};
    openMenu();
    EXPECT_TRUE(fileItem("Send file…").submenu.empty());
    ASSERT_TRUE(choose("Send file…"));
    ASSERT_EQ(panels().size(), 1u);
    // A copy whose id stays usable for the calls below. The problem text appears later, so it is
    // read from a fresh panels() each time.
    const auto shown = panels()[0];
    EXPECT_EQ(shown.panel.title, "Send to Pixel");
    EXPECT_EQ(shown.panel.prompt, "Send");
    EXPECT_EQ(shown.panel.message, "Choose files to send to Pixel. They're saved in Corvane Remote on the phone.");
    EXPECT_TRUE(shown.panel.allowsMultipleSelection);
    // Folders and missing paths cannot be chosen, and the panel says why; files can, several at once.
    EXPECT_FALSE(queue.sync([&] { return app.chooseInOpenPanel(shown.id, {files.path()}); }));
    EXPECT_EQ(panels().at(0).problem, "\u201C" + files.path() + "\u201D is a folder. Choose files only.");
    // One bad path refuses the whole choice, although a.txt exists, and the panel stays open for
    // another try.
    EXPECT_FALSE(queue.sync([&] { return app.chooseInOpenPanel(shown.id, {files / "a.txt", files / "gone.txt"}); }));
    EXPECT_EQ(panels().at(0).problem, "\u201C" + files / "gone.txt" + "\u201D doesn't exist.");
    EXPECT_TRUE(queue.sync([&] { return app.chooseInOpenPanel(shown.id, {files / "b.txt", files / "a.txt"}); }));
    ASSERT_EQ(server.offered.size(), 1u);
    // The files are offered in the order they were chosen, not sorted.
    EXPECT_EQ(server.offered[0].first, (std::vector<std::string>{files / "b.txt", files / "a.txt"}));
    EXPECT_EQ(server.offered[0].second, "p1");

    // Several phones: a list of them; a phone that left meanwhile is "the phone"; cancelling offers nothing.
    server.active = {{"p2", "iPad"}, {"p1", "Pixel"}};
    openMenu();
    // The dots move: "Send file…" loses them when it only opens a list, and each phone in that
    // list carries them.
    EXPECT_EQ(submenu("Send file"), (std::vector<std::string>{"iPad…", "Pixel…"}));
    // The iPad leaves after the menu was built, so its item can still be chosen, but its name is
    // no longer found.
    server.active = {{"p1", "Pixel"}};
    ASSERT_TRUE(choosePath({"Send file", "iPad…"}));
    // Only the new panel is there: the successful choice above closed the first one.
    ASSERT_EQ(panels().size(), 1u);
    EXPECT_EQ(panels()[0].panel.title, "Send to the phone");
    const auto id = panels()[0].id;
    EXPECT_TRUE(queue.sync([&] { return app.cancelOpenPanel(id); }));
    EXPECT_EQ(server.offered.size(), 1u);
}

}  // namespace
}  // namespace corvane
