/*
 * Drives the input engine directly and compares what it posts on the simulated Mac, written out as
 * text, with the exact expected sequence. Keyboard layouts reach the engine through the main
 * queue, so a test that changes the layout drains that queue before it looks at the result. Click
 * timing follows a manual clock, and log lines are collected to check dry runs. Displays, layouts,
 * pointer and posted events are shared by the whole process, so the fixture resets them around
 * every test.
 */
#include "CorvaneConsoleMac/control/Input.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/AppKit/Events.h"
#include "Platform/Carbon/TextInputSources.h"
#include "tests/control/PostedEvents.h"
#include "tests/support/RecordingServerUI.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
namespace TIS = platform::TextInput;
using test::described;

class InputTest : public ::testing::Test {
protected:
    InputTest() { test::resetStage(); }
    ~InputTest() override { test::resetStage(); }

    // Calling this again replaces the earlier engine, so references to that one go stale.
    Input& make(bool dryRun) {
        input_ = std::make_unique<Input>(dryRun, [this](const std::string& line) {
            // The engine may log from another thread than the one that reads the lines, so both
            // sides take the lock.
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        }, clock);
        return *input_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    static std::vector<std::string> posted() { return described(CG::postedEvents()); }

    test::MainQueueThread mainThread;
    ManualClock clock;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared last and so destroyed first: the engine's log callback uses the lines and the
    // mutex, which must still exist while it goes away.
    std::unique_ptr<Input> input_;
};

TEST_F(InputTest, KeyNamesResolveThroughTheTablesAndLayouts) {
    auto& input = make(false);
    mainThread.drain();  // the layouts are read on the main queue, as soon as it runs
    struct Case {
        const char* name;
        bool command;
        std::optional<Input::Resolved> expected;
    };
    // A capital or shifted sign carries the modifiers it needs, so "?" is key 44 with Shift even
    // when asked for a command. Modifier names, longer unknown names and the empty string resolve
    // to nothing.
    const Case cases[] = {
        {"enter", false, Input::Resolved{36, 0}},
        {"f20", false, Input::Resolved{90, 0}},
        {"a", false, Input::Resolved{0, 0}},
        {"A", false, Input::Resolved{0, CG::flagShift}},
        {"plus", false, Input::Resolved{24, CG::flagShift}},
        {"grave", false, Input::Resolved{50, 0}},
        {"?", true, Input::Resolved{44, CG::flagShift}},
        {"ß", false, Input::Resolved{1, CG::flagAlternate}},
        {"é", false, std::nullopt},  // a dead key types nothing by itself
        {"shift", false, std::nullopt},
        {"ab", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& tc : cases) EXPECT_EQ(input.keyCode(tc.name, tc.command), tc.expected) << tc.name;
}

// The server queue resolves keys; the main queue may be waiting on it (the menu looks at the
// phones), so a key asked before the first layout reading must not wait for the main queue.
TEST_F(InputTest, AKeyAskedBeforeTheLayoutsAreReadWaitsForNoQueue) {
    std::promise<void> release;
    // A shared future can be copied into the block, which a plain future cannot.
    std::shared_future<void> held = release.get_future().share();
    DispatchQueue::main().async([held] { held.wait(); });
    auto& input = make(false);  // its first reading queues behind the held block
    auto answer = std::async(std::launch::async, [&] { return input.keyCode("a", false); });
    // The time limit turns a wait on the main queue into a failed check instead of a test that
    // hangs.
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The main queue is let go before the assertion, because the future from std::async waits for
    // its task when destroyed: leaving early with the queue still held could block forever.
    release.set_value();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer.get(), (Input::Resolved{0, 0}));
}

TEST_F(InputTest, TheSelectedLayoutIsFollowed) {
    auto& input = make(false);
    EXPECT_EQ(input.keyCode("z", false), (Input::Resolved{6, 0}));
    // The first argument is the selected layout, the second the ASCII-capable one that is asked
    // when the first types no Latin letters.
    TIS::selectKeyboardLayouts(TIS::germanKeyboardLayout(), TIS::germanKeyboardLayout());
    // The new layout is read in a block on the main queue; without this drain the old key codes
    // could still answer.
    mainThread.drain();
    EXPECT_EQ(input.keyCode("z", false), (Input::Resolved{16, 0}));
    EXPECT_EQ(input.keyCode("slash", false), (Input::Resolved{26, CG::flagShift}));
    EXPECT_EQ(input.keyCode("@", false), (Input::Resolved{37, CG::flagAlternate}));
    EXPECT_EQ(input.keyCode("\\", false), (Input::Resolved{26, CG::flagShift | CG::flagAlternate}));
    EXPECT_EQ(input.keyCode("~", false), (Input::Resolved{50, CG::flagShift})) << "the dead tilde: the US map types it";

    // Cmd+plus takes the key that types "+" on this layout, without Shift.
    input.tap("plus", {"cmd"});
    // On the US layout the same combination is key 24 with Shift and Cmd, as the test of combos
    // shows.
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 30 cmd", "keyUp 30 cmd"}));

    // A layout that types no Latin letters: letters come from the ASCII-capable one.
    auto cyrillic = std::make_shared<TIS::KeyboardLayoutData>();
    cyrillic->set(0, 0, u"ф");
    cyrillic->set(0, TIS::modifierCommand, u"a");
    TIS::selectKeyboardLayouts(TIS::InputSource{"ru", false, cyrillic}, TIS::germanKeyboardLayout());
    mainThread.drain();
    EXPECT_EQ(input.keyCode("ф", false), (Input::Resolved{0, 0}));
    // German has "y" where the US layout has "z", so key 6 proves that the answer did not come
    // from the US map, which would give another key.
    EXPECT_EQ(input.keyCode("y", false), (Input::Resolved{6, 0})) << "German, the ASCII-capable layout";

    // No layout at all: the US map still answers.
    TIS::selectKeyboardLayouts(std::nullopt, TIS::InputSource{"empty", true, nullptr});
    mainThread.drain();
    // Unlike the layout tables, which give "A" a Shift, this fallback gives the bare letter key;
    // signs such as "!" still get their Shift.
    EXPECT_EQ(input.keyCode("A", false), (Input::Resolved{0, 0}));
    EXPECT_EQ(input.keyCode("!", false), (Input::Resolved{18, CG::flagShift}));
}

TEST_F(InputTest, LayoutsAreReadOncePerChange) {
    auto& input = make(false);
    mainThread.drain();
    auto before = TIS::translationCount();
    for (int i = 0; i < 10; ++i) input.tap("a", {});
    // Ten taps translate nothing, so they are answered from the tables built by the earlier
    // reading.
    EXPECT_EQ(TIS::translationCount(), before);
    TIS::selectKeyboardLayouts(TIS::germanKeyboardLayout(), TIS::germanKeyboardLayout());
    mainThread.drain();
    // One change costs exactly 2048 translations, so a second reading for the same change would
    // show up here.
    EXPECT_EQ(TIS::translationCount(), before + 4 * 512);
}

TEST_F(InputTest, TapsCombosAndMediaKeys) {
    auto& input = make(false);
    // "primary" stands for Cmd and the unknown modifier is dropped, which leaves shift+cmd.
    input.tap("left", {"shift", "primary", "bogus"});
    input.combo("ctrl+alt+a");
    input.combo("cmd+plus");
    // An empty combo and one of separators alone are ignored without a throw, while "cmd++" below
    // is an unknown key.
    input.combo("");
    input.combo("+++");
    input.tap("volup", {});
    input.tapCode(20, CG::flagCommand | CG::flagShift, "screenshot");
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "keyDown 123 shift+cmd", "keyUp 123 shift+cmd",    //
                            "keyDown 0 ctrl+alt", "keyUp 0 ctrl+alt",          //
                            "keyDown 24 shift+cmd", "keyUp 24 shift+cmd",      //
                            "system 8 flags 0xa00 data1 0xa00 data2 -1",       //
                            "system 8 flags 0xb00 data1 0xb00 data2 -1",       //
                            "keyDown 20 shift+cmd", "keyUp 20 shift+cmd"}));
    CG::clearPostedEvents();
    // The key number sits above the low 16 bits of data1, with 0xa00 for down and 0xb00 for up: 16
    // is 0x10, which gives 0x100a00 and 0x100b00.
    input.mediaKey(16, "playpause");
    EXPECT_EQ(posted(), (std::vector<std::string>{"system 8 flags 0xa00 data1 0x100a00 data2 -1",
                                                  "system 8 flags 0xb00 data1 0x100b00 data2 -1"}));

    CG::clearPostedEvents();
    EXPECT_THROW(input.combo("cmd++"), Input::UnknownKey);
    // Media keys take no modifiers, so asking for one is refused instead of being dropped.
    EXPECT_THROW(input.tap("volup", {"shift"}), Input::UnknownKey);
    EXPECT_THROW(input.tap("é", {}), Input::UnknownKey);
    // Each throw comes before the first event, so a refused combination leaves no key or modifier
    // down.
    EXPECT_TRUE(posted().empty());
}

TEST_F(InputTest, TextGoesInRunsOfTwentyUnits) {
    auto& input = make(false);
    std::string text(19, 'x');
    text += "😀";  // two UTF-16 units, the 20th and 21st
    text += "abc";
    input.type(text);
    auto events = CG::postedEvents();
    // Two runs, each a key down and a key up. Cutting at 20 units would split the emoji's
    // surrogate pair, so the first run stops at 19 and the second holds 2 + 3 = 5 units.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event.unicode, std::u16string(19, u'x'));
    EXPECT_EQ(events[1].event.type, CG::EventType::keyUp);
    EXPECT_EQ(events[1].event.unicode, events[0].event.unicode);
    EXPECT_EQ(events[2].event.unicode, u"😀abc");
    for (const auto& e : events) {
        EXPECT_EQ(e.event.keyCode, 0);
        EXPECT_EQ(e.event.flags, 0u);
        EXPECT_EQ(e.tap, CG::EventTapLocation::hid);
    }
    CG::clearPostedEvents();
    input.type(std::string(45, 'y'));
    events = CG::postedEvents();
    // 45 units make runs of 20, 20 and 5, two events each, so index 4 is the key down of the last
    // run.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4].event.unicode, std::u16string(5, u'y'));
}

TEST_F(InputTest, ClicksCarryTheirClickStates) {
    auto& input = make(false);
    CG::setPointerLocation({300, 200});
    input.click("left", 2);
    clock.advance(seconds(0.3));
    // A count of 0 is raised to one click, and the 7 on the next line is cut to three.
    input.click("right", 0);
    input.click("middle", 7);
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "leftMouseDown (300,200) 1", "leftMouseUp (300,200) 1",      //
                            "leftMouseDown (300,200) 2", "leftMouseUp (300,200) 2",      //
                            "rightMouseDown (300,200) 1", "rightMouseUp (300,200) 1",    //
                            "otherMouseDown (300,200) 1", "otherMouseUp (300,200) 1",    //
                            "otherMouseDown (300,200) 2", "otherMouseUp (300,200) 2",    //
                            "otherMouseDown (300,200) 3", "otherMouseUp (300,200) 3"}));
    CG::clearPostedEvents();
    clock.advance(seconds(0.1));
    input.click("left", 1);
    EXPECT_EQ(posted()[0], "leftMouseDown (300,200) 1") << "another button came between";
    CG::clearPostedEvents();
    clock.advance(seconds(0.4));
    // The interval is shortened after the engine was made, and the 0.4 s since the last click now
    // exceeds it.
    platform::AppEvent::setDoubleClickInterval(0.3);
    input.click("left", 1);
    EXPECT_EQ(posted()[0], "leftMouseDown (300,200) 1") << "the system's interval is read for every click";
}

TEST_F(InputTest, MovesStayOnTheDisplaysAndDragWhatIsHeld) {
    auto& input = make(false);
    // The second display lies to the left and starts higher, so valid coordinates can be negative.
    CG::setDisplays({{{0, 0}, 1440, 900}, {{-1920, -200}, 1920, 1080}});
    CG::setPointerLocation({100, 100});
    input.move(10.5, -20);
    // A move past the edge stops at the last point inside, origin plus size minus one: 1440 wide
    // ends at 1439, 900 high at 899.
    input.move(1e9, 1e9);
    input.move(-1e9, -1e9);
    input.buttonDown("A", "middle");
    input.move(1, 1);
    input.buttonDown("B", "right");
    input.move(1, 1);
    // The middle button alone gives plain moves, the right one gives drags, and the left one takes
    // over from the right although another phone holds that.
    input.buttonDown("A", "left");
    input.move(1, 1);
    // A move that is not a number posts nothing; the expected list ends with the drag before it.
    input.move(std::nan(""), 1);
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "mouseMoved (110.5,80) 0",                                  //
                            "mouseMoved (1439,899) 0",                                  //
                            "mouseMoved (-1920,-200) 0",                                //
                            "otherMouseDown (-1920,-200) 1", "mouseMoved (-1919,-199) 0",  //
                            "rightMouseDown (-1919,-199) 1", "rightMouseDragged (-1918,-198) 0",  //
                            "leftMouseDown (-1918,-198) 1", "leftMouseDragged (-1917,-197) 0"}));
}

TEST_F(InputTest, ScrollsKeepTheirFractions) {
    auto& input = make(false);
    input.scroll(0, 0.4);
    input.scroll(0, 0.4);
    EXPECT_TRUE(posted().empty());
    // Three times 0.4 makes 1.2: one whole point is posted with its sign turned round, and 0.2
    // waits for the next scroll.
    input.scroll(0, 0.4);
    EXPECT_EQ(posted(), std::vector<std::string>{"scroll v-1 h0"});
    EXPECT_NEAR(input.scrollRemainder.y, 0.2, 1e-9);

    CG::clearPostedEvents();
    input.scroll(-2.5, 0);
    // Infinity is dropped and leaves the remainder of -0.5 from the line before as it was.
    input.scroll(std::numeric_limits<double>::infinity(), 0);
    input.scroll(1e12 + 0.25, -1e12);
    EXPECT_EQ(posted(), (std::vector<std::string>{"scroll v0 h2", "scroll v2147483647 h-2147483647"}));
    // -0.5 + 1e12 + 0.25 leaves a fraction of 0.75, and 0.2 - 1e12 leaves -0.8. What exceeds the
    // 32-bit limit is dropped, not saved for later. The tolerance is wide because doubles near
    // 1e12 are about 0.0001 apart.
    EXPECT_NEAR(input.scrollRemainder.x, 0.75, 1e-3);
    EXPECT_NEAR(input.scrollRemainder.y, -0.8, 1e-3);
    for (const auto& e : CG::postedEvents()) {
        EXPECT_EQ(e.event.scrollUnit, CG::ScrollUnit::pixel);
        EXPECT_EQ(e.event.wheelCount, 2u);
    }
}

TEST_F(InputTest, HeldKeysAndButtonsGoUpWhenTheLastPhoneLetsGo) {
    auto& input = make(false);
    input.keyDown("A", "a", {"shift"});
    input.keyDown("B", "a", {});
    // B still holds the same key, so A's release posts nothing; the key goes up only with its last
    // holder.
    input.keyUp("A", "a");
    input.keyUp("C", "a");  // never pressed it
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 0 shift", "keyDown 0"}));
    input.keyUp("B", "a");
    EXPECT_EQ(posted().back(), "keyUp 0");

    CG::clearPostedEvents();
    CG::setPointerLocation({50, 60});
    input.keyDown("A", "+", {"cmd"});
    input.keyDown("A", "x", {});
    input.buttonDown("A", "left");
    input.buttonDown("B", "right");
    // A key that cannot be resolved throws and adds nothing to what A holds, as the release below
    // shows.
    EXPECT_THROW(input.keyDown("A", "nosuchkey", {}), Input::UnknownKey);
    EXPECT_TRUE(input.holdsAnything("A"));
    // A's keys go up first, in the order they were pressed, then its button; B's right button
    // stays down.
    input.releaseAll("A");
    EXPECT_FALSE(input.holdsAnything("A"));
    EXPECT_FALSE(input.heldKeys.contains("A"));
    EXPECT_EQ(posted(), (std::vector<std::string>{
                            "keyDown 24 shift+cmd", "keyDown 7", "leftMouseDown (50,60) 1", "rightMouseDown (50,60) 1",
                            "keyUp 24", "keyUp 7", "leftMouseUp (50,60) 1"}));
    CG::clearPostedEvents();
    input.keyDown("C", "b", {});
    input.releaseEveryone();
    // B's button, still held from before, goes up ahead of C's key.
    EXPECT_EQ(posted(), (std::vector<std::string>{"keyDown 11", "rightMouseUp (50,60) 1", "keyUp 11"}));
    EXPECT_TRUE(input.heldKeys.empty());
    EXPECT_TRUE(input.heldButtons.empty());
    EXPECT_TRUE(input.heldCodes.empty());
}

TEST_F(InputTest, PressAndReleaseCountDoubleClicks) {
    auto& input = make(false);
    CG::setPointerLocation({100, 100});
    input.buttonDown("A", "left");
    input.buttonUp("A", "left");
    clock.advance(seconds(0.2));
    // 3 and 2 points away and 0.2 s after the release is still the same series, so the second pair
    // carries 2.
    CG::setPointerLocation({103, 98});
    input.buttonDown("A", "left");
    input.buttonUp("A", "left");
    // Only a held button can go up, so this extra release adds no event to the list.
    input.buttonUp("A", "left");  // not held any more
    EXPECT_EQ(posted(), (std::vector<std::string>{"leftMouseDown (100,100) 1", "leftMouseUp (100,100) 1",
                                                  "leftMouseDown (103,98) 2", "leftMouseUp (103,98) 2"}));
}

TEST_F(InputTest, DryRunPostsNothingAndSaysWhatItWouldDo) {
    auto& input = make(true);
    // The log gives only the length, not the text. The thumb and its skin tone count as one
    // character: five letters, a space and the emoji make 7.
    input.type("héllo 👍🏽");
    input.click("left", 2);
    input.tap("a", {"cmd", "shift"});
    input.tap("mute", {});
    input.tapCode(49, 0, "space");
    // Moves and scrolls leave no line in the log, unlike keys, clicks and text.
    input.move(5, 5);
    input.scroll(3, 3);
    input.keyDown("A", "x", {});
    input.buttonDown("A", "right");
    // What is held is tracked in a dry run too, so the release still reports the key and the
    // button.
    input.releaseAll("A");
    EXPECT_THROW(input.tap("nosuchkey", {}), Input::UnknownKey);
    EXPECT_TRUE(CG::postedEvents().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"type 7 characters", "click left x2, click state 1,2",
                                                 "key cmd+shift+a", "media mute", "key space", "key down x",
                                                 "button down right, click state 1", "key up x",
                                                 "button up right, click state 1"}));
}

TEST_F(InputTest, EventsThatCannotBeMadeAreSkipped) {
    auto& input = make(false);
    // From here every kind of input must get through without an event to post, and without
    // throwing, including the release of a key whose down event was never made.
    CG::setEventCreationFails(true);
    input.click("left", 1);
    input.tap("a", {});
    input.tap("volup", {});
    input.type("abc");
    input.move(1, 1);
    input.scroll(5, 5);
    input.keyDown("A", "b", {});
    input.releaseAll("A");
    CG::setEventCreationFails(false);
    EXPECT_TRUE(CG::postedEvents().empty());
}

}  // namespace
}  // namespace corvane
