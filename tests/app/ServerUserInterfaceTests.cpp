// The menu-bar app's model with a fake front: the test reads what the application shows and
// clicks as a person would; time-outs run on a manual clock.
#include <gtest/gtest.h>

#include <optional>

#include "CorvaneConsoleMac/app/ClosureButton.h"
#include "CorvaneConsoleMac/app/EditMenu.h"
#include "CorvaneConsoleMac/app/MenuBarIcon.h"
#include "CorvaneConsoleMac/app/ServerUserInterface.h"
#include "Platform/AppKit/Application.h"
#include "Platform/Dispatch/Dispatch.h"

namespace corvane {
namespace {

using platform::Application;

// Collects every answer in order, so a test sees how often the callback ran as well as what it was
// told. The recorder points back at this object, which must outlive the approval it is given to.
struct Answers {
    std::vector<bool> got;
    std::function<void(bool)> recorder() {
        return [this](bool allowed) { got.push_back(allowed); };
    }
};

class ServerUserInterfaceTest : public ::testing::Test {
protected:
    ManualClock clock;
    DispatchQueue queue{"ui", clock};
    Application app{queue};
    ServerUserInterface ui{app};

    // Runs before any member is destroyed, so blocks still queued can use the application and the
    // interface.
    ~ServerUserInterfaceTest() override { queue.sync([] {}); }

    // Application and interface state is touched on their queue. The call waits for the block and
    // hands back its result, so tests read like plain sequential code.
    template <class F>
    auto onUI(F&& f) {
        return queue.sync(std::forward<F>(f));
    }
    // The fake front: what is on screen, and the user's clicks.
    std::vector<platform::ShownAlert> alerts() {
        // Returned by value: the list is a snapshot and does not change when alerts come or go
        // later.
        return onUI([&] { return app.alerts(); });
    }
    // False when the alert is gone or has no button at that index, which is how the tests show
    // that a late click has no effect.
    bool click(platform::AlertID id, std::size_t button) {
        return onUI([&] { return app.answerAlert(id, button); });
    }
    platform::AlertID ask(ApprovalID id, Answers& answers, double timeout = 120) {
        onUI([&] { ui.askApproval(id, "Allow “Pixel”?", "Check code 123456", "Allow", timeout, answers.recorder()); });
        // Relies on the newest alert being last in the list. The id returned is the alert's, which
        // differs in kind from the approval id that dismissApproval takes.
        return alerts().back().id;
    }
};

TEST_F(ServerUserInterfaceTest, ApprovalShowsTheAllowAndRefuseButtonsInFront) {
    Answers answers;
    ask(7, answers);
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].alert.messageText, "Allow “Pixel”?");
    EXPECT_EQ(shown[0].alert.informativeText, "Check code 123456");
    EXPECT_EQ(shown[0].alert.buttons, (std::vector<std::string>{"Allow", "Don't Allow"}));
    EXPECT_EQ(onUI([&] { return app.activationCount(); }), 1u);
}

TEST_F(ServerUserInterfaceTest, ApprovalIsAnsweredExactlyOnceWhicheverWayItEnds) {
    // The four endings share one fixture and the same approval id, so each pass also depends on
    // the previous one having left no alert behind.
    enum class End { allow, refuse, timeOut, dismiss };
    struct Case {
        End end;
        bool expected;
    };
    for (auto [end, expected] : {Case{End::allow, true}, Case{End::refuse, false}, Case{End::timeOut, false},
                                 Case{End::dismiss, false}}) {
        SCOPED_TRACE(static_cast<int>(end));
        Answers answers;
        auto alert = ask(1, answers);
        // One second short of the 120 that ask() uses by default, so nothing may have been
        // answered yet.
        clock.advance(std::chrono::seconds(119));
        EXPECT_TRUE(answers.got.empty());
        switch (end) {
            case End::allow: EXPECT_TRUE(click(alert, 0)); break;
            case End::refuse: EXPECT_TRUE(click(alert, 1)); break;
            // Brings the clock to exactly 120 seconds; the time-out falls on the limit, not after
            // it, and counts as a refusal.
            case End::timeOut: clock.advance(std::chrono::seconds(1)); break;
            case End::dismiss: onUI([&] { ui.dismissApproval(1); }); break;
        }
        EXPECT_EQ(answers.got, std::vector<bool>{expected});
        EXPECT_TRUE(alerts().empty());
        // Nothing can answer it a second time: not a late click, a dismissal or the clock.
        EXPECT_FALSE(click(alert, 0));
        onUI([&] { ui.dismissApproval(1); });
        // Goes far past the original limit, so a timer that survived the answer would show up as a
        // second entry.
        clock.advance(std::chrono::seconds(300));
        EXPECT_EQ(answers.got, std::vector<bool>{expected});
        // The timer must be gone from the clock, not merely ignored when it fires.
        EXPECT_EQ(clock.pending(), 0u);
    }
}

TEST_F(ServerUserInterfaceTest, StackedApprovalsKeepTheirOwnAnswersAndTimeOuts) {
    Answers first, second;
    auto a = ask(1, first, 120);
    // Staggers the two: the first approval ends at 120 seconds, the second, asked at 60, not
    // before 180.
    clock.advance(std::chrono::seconds(60));
    auto b = ask(2, second, 120);
    ASSERT_EQ(alerts().size(), 2u);
    EXPECT_EQ(alerts().back().id, b);  // the newer one is in front

    // The first one's time-out ends the first one, not the one in front.
    clock.advance(std::chrono::seconds(60));
    // At 120 seconds only the first has run out; the second still has 60 seconds left and stays on
    // screen.
    EXPECT_EQ(first.got, std::vector<bool>{false});
    EXPECT_TRUE(second.got.empty());
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].id, b);
    EXPECT_FALSE(click(a, 0));

    EXPECT_TRUE(click(b, 0));
    EXPECT_EQ(second.got, std::vector<bool>{true});
    EXPECT_EQ(first.got, std::vector<bool>{false});
}

TEST_F(ServerUserInterfaceTest, DismissalTakesDownThatApprovalAndNotTheOneInFront) {
    Answers first, second;
    auto a = ask(1, first);
    auto b = ask(2, second);
    onUI([&] { ui.dismissApproval(1); });
    // Taking an approval down counts as a refusal, so whoever asked still gets its one answer.
    EXPECT_EQ(first.got, std::vector<bool>{false});
    EXPECT_TRUE(second.got.empty());
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].id, b);
    EXPECT_FALSE(click(a, 0));

    // Unknown and repeated ids do nothing.
    onUI([&] { ui.dismissApproval(1); });
    onUI([&] { ui.dismissApproval(99); });
    EXPECT_EQ(alerts().size(), 1u);

    EXPECT_TRUE(click(b, 0));
    EXPECT_EQ(second.got, std::vector<bool>{true});
    EXPECT_EQ(first.got, std::vector<bool>{false});
}

TEST_F(ServerUserInterfaceTest, ApprovalAskedAgainWithTheSameIdReplacesTheEarlierOne) {
    Answers first, second;
    auto a = ask(5, first);
    // Reusing id 5 answers the earlier request with a refusal and removes its alert, so no
    // callback is left waiting.
    auto b = ask(5, second);
    EXPECT_EQ(first.got, std::vector<bool>{false});
    ASSERT_EQ(alerts().size(), 1u);
    // The alert ids differ although the approval id is the same, so a click meant for the old
    // dialog cannot answer the new one.
    EXPECT_FALSE(click(a, 0));
    EXPECT_TRUE(click(b, 0));
    EXPECT_EQ(second.got, std::vector<bool>{true});
    EXPECT_EQ(first.got, std::vector<bool>{false});
}

TEST_F(ServerUserInterfaceTest, WarningShowsOneButtonAndNeverBlocks) {
    onUI([&] { ui.warn("The phone isn't connected", "Open Corvane Remote on it."); });
    // Raised while the first is still unanswered; both then being listed shows that warn() returns
    // without waiting for its button.
    onUI([&] { ui.warn("Second", "text"); });
    auto shown = alerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].alert.messageText, "The phone isn't connected");
    EXPECT_EQ(shown[0].alert.informativeText, "Open Corvane Remote on it.");
    EXPECT_EQ(shown[0].alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(shown[0].alert.style, platform::AlertStyle::warning);
    EXPECT_TRUE(click(shown[0].id, 0));
    EXPECT_FALSE(click(shown[1].id, 1));  // it has no second button
}

TEST_F(ServerUserInterfaceTest, PermissionNudgeComesAtMostEveryTenMinutesAndNotOverItsWindows) {
    bool trusted = false;
    int shown = 0;
    onUI([&] {
        ui.isTrusted = [&] { return trusted; };
        ui.showControlWindow = [&] { ++shown; };
    });
    auto nudge = [&] { onUI([&] { ui.needsPermission(); }); };

    nudge();
    // A second call at the same instant falls within the ten minutes and shows nothing.
    nudge();
    EXPECT_EQ(shown, 1);
    // 599 seconds is still too early; the one second added below makes 600, and from there a nudge
    // is due again.
    clock.advance(std::chrono::seconds(599));
    nudge();
    EXPECT_EQ(shown, 1);
    clock.advance(std::chrono::seconds(1));
    nudge();
    EXPECT_EQ(shown, 2);

    // The interval is over once more, so from here on only the windows or the permission itself
    // can hold a nudge back.
    clock.advance(std::chrono::seconds(600));
    auto window = std::make_shared<platform::Window>("Allow control", 380, 260);
    // Being set is enough for this window: it is never ordered to the front here.
    onUI([&] { ui.controlWindow = window; });
    nudge();
    EXPECT_EQ(shown, 2);

    auto pairing = std::make_shared<platform::Window>("Add device", 380, 470);
    onUI([&] {
        ui.controlWindow.reset();
        ui.pairWindow = pairing;
        app.orderFront(pairing);
    });
    nudge();
    EXPECT_EQ(shown, 2);

    trusted = true;
    // Takes the window off the screen without resetting ui.pairWindow, so the last nudge below
    // shows that a hidden pairing window does not hold it back.
    onUI([&] { app.close(pairing); });
    nudge();
    EXPECT_EQ(shown, 2);
    trusted = false;
    // The clock has not moved since the nudges that showed nothing, yet this one appears: only a
    // nudge that was shown restarts the ten minutes.
    nudge();
    EXPECT_EQ(shown, 3);
}

TEST_F(ServerUserInterfaceTest, IconAndTooltipFollowConnectionsAndPause) {
    onUI([&] { ui.updateIcon(); });  // without a status item nothing happens
    EXPECT_FALSE(onUI([&] { return app.hasStatusItem(); }));
    // Asking for the status item creates it, which updateIcon() alone must not do.
    onUI([&] { app.statusItem(); });

    struct Case {
        std::vector<std::string> names;
        bool paused;
        std::string look;
        std::string tip;
    };
    // Pausing decides the look even while phones are connected, but the tooltip goes on naming
    // them: "Pixel" with pause gives the paused icon and "Connected: Pixel".
    for (const auto& c : {Case{{}, false, "idle", "Corvane Remote"},
                          Case{{"Anna's iPhone", "Pixel"}, false, "connected", "Connected: Anna's iPhone, Pixel"},
                          Case{{"Pixel"}, true, "paused", "Connected: Pixel"},
                          Case{{}, true, "paused", "Corvane Remote"}}) {
        onUI([&] {
            ui.setPaused(c.paused);
            ui.connectionsChanged(c.names);
        });
        auto [look, tip, width] = onUI([&] {
            auto& item = app.statusItem();
            // The tuple copies the values while still on the queue, so nothing refers to the item
            // afterwards.
            return std::tuple{item.image().name, item.toolTip(), item.image().width};
        });
        EXPECT_EQ(look, c.look);
        EXPECT_EQ(tip, c.tip);
        EXPECT_EQ(width, 12);
    }
}

TEST_F(ServerUserInterfaceTest, PairingEndedClosesThePairingWindowOnce) {
    auto window = std::make_shared<platform::Window>("Add device", 380, 470);
    int closed = 0;
    window->onWillClose = [&] { ++closed; };
    onUI([&] {
        app.orderFront(window);
        ui.pairWindow = window;
        ui.pairingEnded();
    });
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(onUI([&] { return app.isVisible(*window) || ui.pairWindow != nullptr; }));
    // The first call forgot the window, so a repeated report has nothing to close and the count
    // stays at one.
    onUI([&] { ui.pairingEnded(); });
    EXPECT_EQ(closed, 1);
}

TEST(MenuBarIcon, SizeFollowsTheHeightAndEachLookDrawsItsMarks) {
    auto small = MenuBarIcon::image(MenuBarIcon::Look::idle, 16);
    EXPECT_EQ(small.width, 12);
    EXPECT_EQ(small.height, 16);
    // AppKit takes only the opacity of a template image and colours it to suit the menu bar, so
    // the marks have to differ in opacity rather than colour.
    EXPECT_TRUE(small.isTemplate);
    EXPECT_EQ(small.accessibilityDescription, "Corvane Remote");
    auto large = MenuBarIcon::image(MenuBarIcon::Look::connected, 22);
    EXPECT_EQ(large.width, 16);
    EXPECT_EQ(large.height, 22);

    auto count = [](const std::string& svg, const std::string& what) {
        std::size_t n = 0;
        for (auto at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
        return n;
    };
    // Idle draws both arcs equally faint; connected, below, gives them two different strengths.
    EXPECT_EQ(count(small.svg, "stroke-opacity=\"0.28\""), 2u);
    EXPECT_EQ(count(large.svg, "stroke-opacity=\"0.6\""), 1u);
    EXPECT_EQ(count(large.svg, "stroke-opacity=\"0.95\""), 1u);
    auto paused = MenuBarIcon::image(MenuBarIcon::Look::paused, 16);
    // Searching for the bare word also finds every stroke attribute, so zero means that a paused
    // icon has no arcs at all.
    EXPECT_EQ(count(paused.svg, "stroke"), 0u);
    // The arcs start straight above the centre (34, 58) and end on its right.
    EXPECT_NE(large.svg.find("M34 6.75A51.25 51.25 0 0 1 85.25 58"), std::string::npos);
    EXPECT_NE(small.svg.find("fill-rule=\"evenodd\""), std::string::npos);
}

TEST(ClosureButton, RunsItsActionOnlyWhenMadeWithOne) {
    int runs = 0;
    ClosureButton button("Got it", [&] { ++runs; });
    button.click();
    // Both ways of pressing run the action, hence the two runs.
    button.fire();
    EXPECT_EQ(runs, 2);
    ClosureButton plain;
    plain.click();
    platform::Button bare("Close");
    bare.click();
    // A disabled button ignores the click, so the count is still two at the end; the buttons
    // without an action add nothing either.
    button.enabled = false;
    button.click();
    EXPECT_EQ(runs, 2);
}

TEST(EditMenu, HoldsTheStandardEditingCommands) {
    DispatchQueue queue("ui");
    Application app(queue);
    EditMenu::install(app);
    ASSERT_EQ(app.mainMenu().size(), 1u);
    // at() throws on an empty submenu, which fails the test instead of reading past the end.
    const auto& edit = app.mainMenu()[0].submenu.at(0);
    EXPECT_EQ(edit.title, "Edit");
    std::vector<std::string> seen;
    // Each item becomes one string of title, key, action and an optional "shift", so the order and
    // the separator are compared in a single step.
    for (const auto& item : edit.submenu)
        seen.push_back(item.separator ? "-" : item.title + " " + item.keyEquivalent + " " + item.action +
                                                  (item.keyModifiers & platform::shift ? " shift" : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"Undo z undo:", "Redo z redo: shift", "-", "Cut x cut:", "Copy c copy:",
                                              "Paste v paste:", "Select All a selectAll:"}));
}

}  // namespace
}  // namespace corvane
