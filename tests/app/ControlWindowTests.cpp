// The "Allow control" window: the server's nudge opens it once per ten minutes, the menu brings
// the same one forward, and it closes itself after the permission arrives.
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/app/ControlWindow.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {
namespace {

// Checks when the permission window opens, that there is one at most, and how it goes away. A
// nudge enters through the ServerUserInterface, which calls the controller through a hook set in
// SetUp; the menu's route is played by calling show() directly. While the window is open the
// controller polls for the permission, and the manual clock drives both that polling and the
// delays. The permission is process-wide, so it is removed before each test and given back
// afterwards.
class ControlWindowTest : public ::testing::Test {
protected:
    ManualClock clock;
    DispatchQueue queue{"ui", clock};
    platform::Application app{queue};
    ServerUserInterface ui{app};
    // Declared last because it refers to the application and the interface; it is therefore
    // destroyed before them.
    ControlWindowController controller{app, ui};

    void SetUp() override {
        platform::Accessibility::setProcessTrusted(false);
        // Connects the two objects: without this hook a nudge would not reach the controller.
        ui.showControlWindow = [this] { controller.show(); };
    }
    void TearDown() override {
        queue.sync([] {});
        platform::Accessibility::setProcessTrusted(true);
    }

    std::shared_ptr<platform::Window> window() {
        return queue.sync([&] { return controller.window(); });
    }
    std::size_t windowsOnScreen() {
        return queue.sync([&] { return app.windows().size(); });
    }
    // Finds a view of the given type by its text, depth first, or returns null if there is no
    // window or no match.
    template <class T>
    std::shared_ptr<T> find(const std::string& text) {
        std::function<std::shared_ptr<T>(const std::shared_ptr<platform::View>&)> walk =
            [&](const std::shared_ptr<platform::View>& v) -> std::shared_ptr<T> {
            if (auto t = std::dynamic_pointer_cast<T>(v)) {
                // Buttons carry a title and the other views a text. The choice is made at compile
                // time, because the branch not taken would not compile for the type.
                if constexpr (std::is_base_of_v<platform::Button, T>) {
                    if (t->title == text) return t;
                } else if (t->text == text) {
                    return t;
                }
            }
            for (const auto& child : v->children())
                if (auto found = walk(child)) return found;
            return nullptr;
        };
        // Fetched before the walk starts its own sync, since window() also syncs on the queue and
        // must not be called from inside it.
        auto w = window();
        return w ? queue.sync([&] { return walk(w->content); }) : nullptr;
    }
};

TEST_F(ControlWindowTest, TheNudgeShowsTheWindowOnceAndTheMenuBringsTheSameOneForward) {
    queue.sync([&] { ui.needsPermission(); });
    auto shown = window();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Allow control");
    EXPECT_TRUE(find<platform::Label>("Allow Corvane Remote to control this Mac"));  // not numbered here
    EXPECT_TRUE(controller.polling());

    queue.sync([&] { ui.needsPermission(); });  // already open
    // Read after the repeated nudge, so the one extra activation counted below belongs to show()
    // alone.
    const auto activations = queue.sync([&] { return app.activationCount(); });
    queue.sync([&] { controller.show(); });
    EXPECT_EQ(window(), shown);
    EXPECT_EQ(windowsOnScreen(), 1u);
    EXPECT_EQ(queue.sync([&] { return app.activationCount(); }), activations + 1);

    auto close = find<platform::Button>("Close");
    ASSERT_TRUE(close);
    queue.sync([&] { EXPECT_TRUE(app.clickView(close->id())); });
    EXPECT_FALSE(window());
    EXPECT_FALSE(controller.polling());

    // The clock has not moved since the first nudge, so this is 599 of the 600 seconds. The
    // refused nudge does not restart the wait, as one second later the next one opens the window.
    clock.advance(std::chrono::seconds(599));
    queue.sync([&] { ui.needsPermission(); });  // nudged too recently
    EXPECT_FALSE(window());
    clock.advance(std::chrono::seconds(1));
    queue.sync([&] { ui.needsPermission(); });
    EXPECT_TRUE(window());
}

TEST_F(ControlWindowTest, GrantingThePermissionConfirmsShrinksAndClosesTheWindowSoonAfter) {
    queue.sync([&] { controller.show(); });
    auto shown = window();
    ASSERT_TRUE(shown);
    auto confirmation = find<platform::Label>("✓  Control allowed");
    auto settings = find<platform::Button>("Open System Settings");
    ASSERT_TRUE(confirmation && settings);
    // The confirmation is part of the window from the start and only hidden; granting the
    // permission swaps it with the settings button.
    EXPECT_TRUE(confirmation->hidden);
    const int fittings = shown->fittings;

    platform::Accessibility::setProcessTrusted(true);
    // One second is enough for the next poll to notice the permission, after which polling stops.
    clock.advance(std::chrono::seconds(1));
    queue.sync([&] {
        EXPECT_FALSE(confirmation->hidden);
        EXPECT_TRUE(settings->hidden);
        // The window is fitted to its content exactly once more, now that some of it is hidden.
        EXPECT_EQ(shown->fittings, fittings + 1);
    });
    EXPECT_FALSE(controller.polling());
    // The window stays for 1,500 ms after the confirmation: still there at 1,499, gone one
    // millisecond later.
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_EQ(window(), shown);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(window());
    EXPECT_EQ(windowsOnScreen(), 0u);
    // No timer is left on the clock, neither the polling nor the delayed close.
    EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace corvane
