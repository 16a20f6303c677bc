// The application stand-in as a front sees it: the status menu, windows and the popover.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneConsoleMac/app/ClosureButton.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {
namespace {

using platform::Application;
using platform::MenuItem;

struct Delegate : platform::ApplicationDelegate {
    int terminated = 0;
    void applicationWillTerminate() override { ++terminated; }
};

TEST(Application, StatusMenuIsRebuiltOnEachOpeningAndChoosesOnlyLiveEnabledItems) {
    DispatchQueue queue("ui");
    Application app(queue);
    Delegate delegate;
    app.setDelegate(&delegate);
    int builds = 0;
    std::vector<std::string> chosen;
    queue.sync([&] {
        // Runs at each opening and returns the complete item list, so nothing carries over from
        // the previous menu.
        app.statusItem().menuNeedsUpdate = [&] {
            ++builds;
            MenuItem disabled;
            disabled.title = "No device connected";
            disabled.enabled = false;
            MenuItem phone;
            phone.title = "Remove";
            // The build number goes into the item, so the recorded text tells which menu the
            // chosen item came from.
            phone.representedObject = "pid" + std::to_string(builds);
            phone.handler = [&](const MenuItem& item) { chosen.push_back(item.representedObject); };
            MenuItem devices;
            devices.title = "Devices";
            devices.submenu = {phone};
            MenuItem quit;
            quit.title = "Quit Corvane Remote";
            quit.action = "terminate:";
            quit.keyEquivalent = "q";
            return std::vector<MenuItem>{disabled, MenuItem::separatorItem(), devices, quit};
        };
    });

    queue.sync([&] { app.openStatusMenu(); });
    // Each opened menu has its own generation, and a choice must name the one it was made in.
    auto first = queue.sync([&] { return app.openMenu()->generation; });
    EXPECT_FALSE(queue.sync([&] { return app.chooseMenuItem(first, {0}); }));     // disabled
    EXPECT_FALSE(queue.sync([&] { return app.chooseMenuItem(first, {1}); }));     // separator
    EXPECT_FALSE(queue.sync([&] { return app.chooseMenuItem(first, {2}); }));     // has a submenu
    // Position 2 exists but its submenu holds one item, so 5 is out of range and is refused.
    EXPECT_FALSE(queue.sync([&] { return app.chooseMenuItem(first, {2, 5}); }));  // no such item
    queue.sync([&] { app.openStatusMenu(); });
    EXPECT_EQ(builds, 2);
    // The same path is valid in the new menu. It is refused only because its generation is out of
    // date, which keeps a slow front from choosing in a menu it never saw.
    EXPECT_FALSE(queue.sync([&] { return app.chooseMenuItem(first, {2, 0}); }));  // a menu that is gone
    auto second = queue.sync([&] { return app.openMenu()->generation; });
    EXPECT_TRUE(queue.sync([&] { return app.chooseMenuItem(second, {2, 0}); }));
    // The refused attempts ran no handler; the single entry comes from the second build.
    EXPECT_EQ(chosen, std::vector<std::string>{"pid2"});
    EXPECT_FALSE(queue.sync([&] { return app.openMenu().has_value(); }));  // choosing closes the menu

    queue.sync([&] { app.openStatusMenu(); });
    auto third = queue.sync([&] { return app.openMenu()->generation; });
    // Position 3 is the quit item, which has the action "terminate:" in place of a handler and
    // ends in applicationWillTerminate.
    EXPECT_TRUE(queue.sync([&] { return app.chooseMenuItem(third, {3}); }));
    // Termination is queued by the item; two rounds make sure it has run.
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(delegate.terminated, 1);
}

TEST(Application, WindowsAndPopoverTakeClicksByViewIdWhileOnScreen) {
    DispatchQueue queue("ui");
    Application app(queue);
    int clicks = 0, closes = 0, popoverCloses = 0;
    auto button = std::make_shared<ClosureButton>("Close", [&] { ++clicks; });
    auto field = std::make_shared<platform::TextField>("old");
    auto window = std::make_shared<platform::Window>("Allow control", 380, 260);
    // The field is child 0 and the button child 1, the order the snapshot check below relies on.
    window->content = std::make_shared<platform::StackView>(platform::Orientation::vertical,
                                                            std::vector<std::shared_ptr<platform::View>>{field, button});
    window->onWillClose = [&] { ++closes; };

    queue.sync([&] { app.orderFront(window); });
    EXPECT_TRUE(queue.sync([&] { return app.clickView(button->id()); }));
    EXPECT_TRUE(queue.sync([&] { return app.setViewText(field->id(), "typed"); }));
    EXPECT_EQ(field->text, "typed");
    auto shown = queue.sync([&] { return app.snapshot(); });
    EXPECT_EQ(shown["windows"][0]["title"], "Allow control");
    EXPECT_EQ(shown["windows"][0]["content"]["children"][1]["title"], "Close");

    EXPECT_TRUE(queue.sync([&] { return app.closeWindow(window->id()); }));
    // Closing a window that is already closed returns false and does not run onWillClose again, so
    // closes stays at 1.
    EXPECT_FALSE(queue.sync([&] { return app.closeWindow(window->id()); }));
    // The test still holds the button, but a view only takes clicks while its window is on screen,
    // so clicks stays at 1.
    EXPECT_FALSE(queue.sync([&] { return app.clickView(button->id()); }));  // no longer on screen
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(closes, 1);

    auto popover = std::make_shared<platform::Popover>();
    // Shares the counter with the window's button: one click there and one here make 2.
    popover->content = std::make_shared<ClosureButton>("Got it", [&] { ++clicks; });
    popover->onClose = [&] { ++popoverCloses; };
    queue.sync([&] { app.showPopover(popover); });
    EXPECT_TRUE(queue.sync([&] { return app.clickView(popover->content->id()); }));
    EXPECT_EQ(clicks, 2);
    queue.sync([&] {
        app.statusItem();
        app.openStatusMenu();  // a transient popover closes when the menu opens
    });
    EXPECT_EQ(popoverCloses, 1);
    EXPECT_EQ(queue.sync([&] { return app.popover(); }), nullptr);
}

}  // namespace
}  // namespace corvane
