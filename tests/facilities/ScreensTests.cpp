// The screens controller on a simulated Mac: the built-in panel through DisplayServices, an
// external monitor over DDC/CI on its simulated bus, software dimming, Night Shift and night mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "CorvaneConsoleMac/facilities/Screens.h"
#include "Platform/IOKit/AVService.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "CorvaneCore/requests/RunFailure.h"
#include "Platform/AppKit/Screen.h"
#include "Platform/CoreBrightness/BlueLightClient.h"
#include "Platform/CoreGraphics/Displays.h"
#include "Platform/DisplayServices/DisplayServices.h"
#include "Platform/IOKit/Registry.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/TestFiles.h"

namespace corvane {
namespace {

namespace CG = platform::CoreGraphics;
namespace NS = platform::CoreBrightness;
using Monitor = platform::IOKit::SimulatedMonitor;
using std::chrono::milliseconds;

// Gives each test a fresh simulated Mac and a controller that never really sleeps. Two times are
// kept apart: the manual clock decides when a reading of the monitor is too old, while busTime
// stamps the calls on the monitor's bus and moves only by the waits the controller asks for. The
// helpers reach the controller through its own queue, and the tests then compare its messages with
// the state left in the simulated platform.
class ScreensTest : public ::testing::Test, protected test::LogRecorder {
protected:
    ScreensTest() {
        mac = platform::SimulatedMac::setUpDisplays();
        mac.monitor->setFaults({});  // a monitor that takes any preset or input
        NS::followLocalTime(false);  // the tests move the schedule themselves
        // The monitor stamps its calls with busTime, which the wait callback below moves on. The
        // distance between two calls is therefore exactly what the controller waited, whatever the
        // speed of the machine.
        mac.monitor->setClock([this] { return busTime.load(); });
        screens = std::make_shared<Screens>(
            clock,
            [this](milliseconds d) {
                waits.push_back(d.count());
                busTime = busTime.load() + std::chrono::nanoseconds(d);
            },
            defaults);
        screens->configure(false, logger());
    }
    // The empty block is run through the queue so that work queued before it is finished before
    // the controller is let go. The simulated displays, registry, panel and Night Shift are shared
    // by the whole process, so they are reset last, when this controller can no longer touch them.
    ~ScreensTest() override {
        screens->queue().sync([] {});
        screens.reset();
        CG::resetDisplays();
        platform::IOKit::resetRegistry();
        platform::DisplayServices::resetDisplayServices();
        NS::resetNightShift();
    }

    // Builds the message on the controller's queue, as run() does with actions, so a push and an
    // action don't work on its state at the same time.
    Message push() {
        return screens->queue().sync([&] { return screens->message(); });
    }
    // The failure is caught inside the block and handed back as a value, so it doesn't have to
    // cross the queue as an exception. An empty result means that the action succeeded.
    std::optional<RunFailure> run(const std::string& id, Message params = Message::object()) {
        return screens->queue().sync([&]() -> std::optional<RunFailure> {
            try {
                screens->run(id, params);
            } catch (const RunFailure& f) {
                return f;
            }
            return std::nullopt;
        });
    }
    // Display IDs are numbers on the platform but decimal text in the message, hence the
    // conversion. A display that isn't listed gives null.
    Message entry(const Message& msg, std::uint32_t id) {
        for (const auto& e : msg["screens"])
            if (e["id"] == std::to_string(id)) return e;
        return nullptr;
    }
    // Counts writes and reads alike. Reading one value takes three calls when the first attempt
    // succeeds: the request written twice, then the reply read.
    std::size_t busCalls() { return mac.monitor->calls().size(); }

    ManualClock clock;
    test::TempFolder folder;
    // Lives in the test's own folder, so it has to be declared after it. Controllers that replace
    // the first one within a test are given the same settings.
    platform::UserDefaults defaults{folder / "prefs.json"};
    platform::SimulatedMac::Displays mac;
    // Written by the controller's wait callback and read by the monitor's clock.
    std::atomic<std::chrono::nanoseconds> busTime{std::chrono::nanoseconds(0)};
    // The milliseconds of each wait, in the order the first controller asked for them. Controllers
    // made later in a test get a callback that records nothing.
    std::vector<long> waits;
    std::shared_ptr<Screens> screens;
};

TEST_F(ScreensTest, ThePushShowsThePanelAndTheMonitorWithWhatItsCapabilitiesList) {
    auto msg = push();
    ASSERT_EQ(msg["t"], "screens");
    ASSERT_EQ(msg["screens"].size(), 2u);
    EXPECT_EQ(msg["screens"][0], (Message{{"id", "1"}, {"name", "Built-in Display"}, {"built_in", true},
                                          {"brightness", 75}, {"via", "system"}}))
        << "no names until the screens are first read";
    EXPECT_EQ(msg["screens"][1],
              (Message{{"id", "2"},
                       {"name", "Display"},
                       {"built_in", false},
                       {"brightness", 60},
                       {"via", "monitor"},
                       {"contrast", 75},
                       {"presets", {{{"id", 1}, {"name", "sRGB"}}, {{"id", 4}, {"name", "5000 K"}},
                                    {{"id", 5}, {"name", "6500 K"}}, {{"id", 6}, {"name", "7500 K"}},
                                    {{"id", 8}, {"name", "9300 K"}}, {{"id", 11}, {"name", "User 1"}}}},
                       {"preset", 5},
                       {"inputs", {{{"id", 15}, {"name", "DisplayPort 1"}}, {{"id", 17}, {"name", "HDMI 1"}},
                                   {{"id", 27}, {"name", "USB-C"}}}},
                       {"input", 15}}));

    // The names are read here and not while building a push, which is why the monitor was still
    // plain "Display" above.
    screens->screensChanged();
    EXPECT_EQ(push()["screens"][1]["name"], "DELL U2723QE");

    // An external monitor made the main display comes first; a panel that can't be read is null.
    platform::DisplayServices::setCallsFail(true);
    // The order of the push follows the displays as they are now, without another
    // screensChanged(). The panel keeps its entry and its "system" route although its brightness
    // can't be read.
    auto displays = CG::simulatedDisplays();
    std::swap(displays[0], displays[1]);
    CG::setSimulatedDisplays(displays);
    msg = push();
    EXPECT_EQ(msg["screens"][0]["id"], "2");
    EXPECT_EQ(msg["screens"][1]["brightness"], nullptr);
    EXPECT_EQ(msg["screens"][1]["via"], "system");
}

TEST_F(ScreensTest, AnExchangeWaitsForTheMonitorAndTriesThreeTimesBeforeItCountsAsNotAnswering) {
    // Two bad replies are one fewer than the attempts allowed, so the third attempt succeeds and
    // the monitor still counts as answering.
    mac.monitor->setFaults({.badChecksums = 2});
    waits.clear();
    auto msg = push();
    EXPECT_EQ(entry(msg, 2)["via"], "monitor") << "the third attempt's good reply is taken";
    ASSERT_GE(waits.size(), 11u);
    // One attempt waits 10 ms, writes, waits 10 ms, writes again, waits 50 ms and reads. Between
    // attempts there are another 20 ms. Three attempts with two pauses make 3 × 3 + 2 = 11 waits;
    // what follows belongs to the other values.
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 11),
              (std::vector<long>{10, 10, 50, 20, 10, 10, 50, 20, 10, 10, 50}));
    auto calls = mac.monitor->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_TRUE(calls[0].write);
    // A DDC/CI request for one value: 0x82 is the length 2 with the top bit set, 0x01 asks for a
    // value and 0x10 is the code for brightness. The checksum also covers the addresses 0x6E and
    // 0x51, which aren't among these bytes: 0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10 = 0xAC.
    EXPECT_EQ(calls[0].bytes, (std::vector<std::uint8_t>{0x82, 0x01, 0x10, 0xAC}));
    EXPECT_EQ(calls[1].at - calls[0].at, milliseconds(10)) << "the packet goes twice, 10 ms apart";
    EXPECT_EQ(calls[2].at - calls[1].at, milliseconds(50)) << "the reply is read 50 ms later";

    // Replies that keep failing their checksum: the monitor does not answer, and is dimmed in software.
    auto fresh = platform::SimulatedMac::setUpDisplays();
    // A new controller is needed because the first has just read its monitor and the clock hasn't
    // moved, so it would go on showing that reading. From here on the monitor to look at is the
    // one in fresh, not the one in mac.
    screens = std::make_shared<Screens>(clock, [](milliseconds) {}, defaults);
    fresh.monitor->setFaults({.badChecksums = 1000});
    msg = push();
    EXPECT_EQ(entry(msg, 2), (Message{{"id", "2"}, {"name", "Display"}, {"built_in", false}, {"brightness", 100},
                                      {"via", "dimming"}}));
    EXPECT_EQ(run("display.set_brightness", {{"level", 40}, {"screen", "2"}}), std::nullopt);
    EXPECT_EQ(entry(push(), 2)["brightness"], 40);
    // The three numbers are the minimum, maximum and gamma of the display's transfer formula.
    // Level 40 lowers the maximum to 0.4 and leaves the other two at their neutral values.
    EXPECT_EQ(CG::displayTransfer(2)->red, (CG::TransferChannel{0, 0.4f, 1}));
    EXPECT_EQ(fresh.monitor->value(0x10)->cur, 60) << "nothing reached the monitor";
}

TEST_F(ScreensTest, BrightnessGoesToThePanelTheMonitorOrSoftwareDimming) {
    push();
    // Without a screen the level goes to every display: as the fraction 0.30 to the panel and as
    // 30 of 100 to the monitor.
    EXPECT_EQ(run("display.set_brightness", {{"level", 30}}), std::nullopt);
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(1), 0.30f);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 30);

    // The value changes behind the controller's back. The push after it reads the monitor again,
    // because an action came before; without that push the step would start from the 30 written
    // above.
    mac.monitor->setValue(0x10, {95, 100});
    push();
    EXPECT_EQ(run("display.brightness_up", {{"screen", "2"}}), std::nullopt);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 100) << "95 + 10 stops at 100";

    // Steps taken one after another, before the monitor is due to be read again, each start
    // from what the one before wrote.
    EXPECT_EQ(run("display.set_brightness", {{"level", 70}, {"screen", "2"}}), std::nullopt);
    EXPECT_EQ(run("display.brightness_up", {{"screen", "2"}}), std::nullopt);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 80);
    EXPECT_EQ(run("display.brightness_down", {{"screen", "2"}}), std::nullopt);
    EXPECT_EQ(run("display.brightness_down", {{"screen", "2"}}), std::nullopt);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 60);

    // A monitor that refuses the write is dimmed in software instead, without an error.
    mac.monitor->setFaults({.refusedSets = {0x10}});
    EXPECT_EQ(run("display.set_brightness", {{"level", 5}, {"screen", "2"}}), std::nullopt);
    EXPECT_EQ(CG::displayTransfer(2)->green, (CG::TransferChannel{0, 0.1f, 1})) << "never below 10";

    // With no screen named the request covers both displays. The monitor still falls back to
    // dimming as above, so the failure comes from the panel, which has no such fallback.
    platform::DisplayServices::setFunctionsPresent(true, false);
    auto failure = run("display.set_brightness", {{"level", 50}});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), "failed");
    EXPECT_EQ(failure->msg(), "This screen's brightness can't be set");
}

TEST_F(ScreensTest, MonitorSettingsAreCheckedWrittenAndShownAfterTheNextRead) {
    push();
    EXPECT_EQ(run("display.set_contrast", {{"level", 40}, {"screen", "2"}}), std::nullopt);
    EXPECT_EQ(run("display.set_preset", {{"preset", 12}, {"screen", "2"}}), std::nullopt)
        << "written although the capabilities don't list it";
    // 0x11 is 17, the input listed as HDMI 1. The screen is found by its name without regard to
    // case; the name is still "Display", as screensChanged() hasn't been called.
    EXPECT_EQ(run("display.set_input", {{"input", 0x11}, {"screen", "display"}}), std::nullopt);
    // The actions before it make this push read the monitor again, so these are the values the
    // monitor now holds and not merely the ones that were asked for.
    auto shown = entry(push(), 2);
    EXPECT_EQ(shown["contrast"], 40);
    EXPECT_EQ(shown["preset"], 12);
    EXPECT_EQ(shown["input"], 17);

    // An empty msg stands for a failure without a text. The bad requests cover a setting that
    // names no screen, a screen that is blank or a number, levels outside 0 to 100, a level that
    // isn't whole and a preset given as text. The panel is connected but can't take a contrast,
    // which is a different answer from a name that matches no screen.
    struct Case {
        const char* id;
        Message params;
        std::string code;
        std::string msg;
    } cases[] = {
        {"display.set_contrast", {{"level", 40}, {"screen", "1"}}, "not_supported",
         "This screen doesn't let other apps change that"},
        {"display.set_contrast", {{"level", 40}}, "bad_request", ""},
        {"display.set_contrast", {{"level", 40}, {"screen", ""}}, "bad_request", ""},
        {"display.set_contrast", {{"level", 40}, {"screen", 2}}, "bad_request", ""},
        {"display.set_contrast", {{"level", 101}, {"screen", "2"}}, "bad_request", ""},
        {"display.set_brightness", {{"level", -1}}, "bad_request", ""},
        {"display.set_brightness", {{"level", 50.5}}, "bad_request", ""},
        {"display.set_preset", {{"preset", "movie"}, {"screen", "2"}}, "bad_request", ""},
        {"display.set_input", {{"input", 17}, {"screen", "TV"}}, "not_found", "That screen isn't connected"},
        {"display.rotate", {}, "failed", "Not built yet"},
    };
    for (const auto& c : cases) {
        auto failure = run(c.id, c.params);
        ASSERT_TRUE(failure) << c.id << " " << c.params.dump();
        EXPECT_EQ(failure->code(), c.code) << c.id << " " << c.params.dump();
        EXPECT_EQ(failure->msg().value_or(""), c.msg) << c.id << " " << c.params.dump();
    }

    // 0x12 is the code for contrast. Brightness can fall back to software dimming when the monitor
    // refuses it, but contrast has no such substitute, so the refusal reaches the caller.
    mac.monitor->setFaults({.refusedSets = {0x12}});
    auto refused = run("display.set_contrast", {{"level", 40}, {"screen", "2"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), "failed");
    EXPECT_EQ(refused->msg(), "The monitor didn't take it");

    // A monitor without contrast: the code it lacks leaves contrast out and refuses the setting.
    mac.monitor->setFaults({});
    mac.monitor->removeCode(0x12);
    // The refused action before this left the last reading standing, so time has to pass the ten
    // seconds for the push to notice that the code is gone.
    clock.advance(std::chrono::seconds(11));
    EXPECT_FALSE(entry(push(), 2).contains("contrast"));
    EXPECT_EQ(run("display.set_contrast", {{"level", 40}, {"screen", "2"}})->code(), "not_supported");
}

TEST_F(ScreensTest, MonitorsAreReadAtMostEveryTenSecondsAndAfreshAfterAnAction) {
    push();
    const auto afterFirst = busCalls();
    push();
    EXPECT_EQ(busCalls(), afterFirst) << "read less than 10 s ago";
    clock.advance(std::chrono::seconds(11));
    push();
    const auto afterSecond = busCalls();
    EXPECT_GT(afterSecond, afterFirst);
    // The four values are brightness, contrast, preset and input. Each takes two writes and one
    // read, 12 calls together; reading the capabilities again would add to that.
    EXPECT_EQ(afterSecond - afterFirst, 4u * 3) << "four values, no second capabilities read";

    EXPECT_TRUE(run("display.set_contrast", {{"level", 40}, {"screen", "nowhere"}}));
    push();
    EXPECT_EQ(busCalls(), afterSecond) << "an action that failed leaves the last read";
    // The action is for the panel alone, yet the monitor is read again too: a successful action
    // makes the readings of all monitors stale, whichever screen it was meant for.
    EXPECT_EQ(run("display.set_brightness", {{"level", 40}, {"screen", "1"}}), std::nullopt);
    push();
    EXPECT_GT(busCalls(), afterSecond) << "every monitor is read after an action";
}

TEST_F(ScreensTest, CapabilitiesThatEndAtOnceOrNeverListNothingOrStopAtTheLimit) {
    mac.monitor->setCapabilities("");
    auto shown = entry(push(), 2);
    EXPECT_EQ(shown["via"], "monitor");
    EXPECT_FALSE(shown.contains("presets"));
    EXPECT_FALSE(shown.contains("inputs"));
    // With no list of presets at all the setting is refused. That differs from a preset merely
    // missing from an existing list, which is still written to the monitor.
    EXPECT_EQ(run("display.set_preset", {{"preset", 5}, {"screen", "2"}})->code(), "not_supported");

    auto endless = platform::SimulatedMac::setUpDisplays();
    std::size_t capabilityRequests = 0;
    // The monitor goes on sending capabilities without an end, so the controller has to stop by
    // itself or the push would never return.
    endless.monitor->setFaults({.endlessCapabilities = true});
    screens = std::make_shared<Screens>(clock, [](milliseconds) {}, defaults);
    shown = entry(push(), 2);
    // Byte 0 of a packet is its length, so byte 1 tells the kind of request; 0xF3 is the DDC/CI
    // request for a piece of the capabilities. 4096 / 32 = 128 requests, written twice each, make
    // 256.
    for (const auto& call : endless.monitor->calls())
        if (call.write && call.bytes.size() > 1 && call.bytes[1] == 0xF3) ++capabilityRequests;
    EXPECT_EQ(capabilityRequests, 2u * 128) << "4096 bytes in 32-byte chunks, each packet written twice";
    EXPECT_EQ(shown["preset"], 5);
}

TEST_F(ScreensTest, ASecondMonitorOfTheSameModelTakesTheNextPortByDisplayID) {
    // This monitor knows only code 0x10, brightness, at 20 of 100. The different value is what
    // tells the two monitors apart below.
    auto second = std::make_shared<Monitor>(std::map<std::uint8_t, Monitor::Value>{{0x10, {20, 100}}}, "");
    platform::IOKit::setDisplayPorts({{std::string("Studio"), true, mac.monitor}, {std::string("Studio"), true, second}});
    // Display 9 is listed before 5 on purpose: if ports were given out in the order of this list,
    // 9 would show 60 and 5 would show 20.
    CG::setSimulatedDisplays({{1, {}, true, std::string("Built-in")},
                              {9, {}, false, std::string("Studio")},
                              {5, {}, false, std::string("Studio")}});
    screens->screensChanged();
    auto msg = push();
    EXPECT_EQ(entry(msg, 5)["brightness"], 60) << "the lower ID takes the first port";
    EXPECT_EQ(entry(msg, 9)["brightness"], 20);
    // Both monitors match this name. Display 5 is the one that changes, although 9 stands before
    // it in the list given above, and the other keeps its 20.
    EXPECT_EQ(run("display.set_brightness", {{"level", 70}, {"screen", "studio"}}), std::nullopt);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 70) << "a name names the first display in order";
    EXPECT_EQ(second->value(0x10)->cur, 20);

    // Without the registry every external display is dimmed in software.
    platform::IOKit::setRegistryFails(true);
    CG::setSimulatedDisplays({{1, {}, true, std::string("Built-in")}, {3, {}, false, std::string("Studio")}});
    EXPECT_EQ(entry(push(), 3)["via"], "dimming");
}

TEST_F(ScreensTest, DimmingIsAppliedAgainWhenTheConfigurationChanges) {
    // A monitor that doesn't answer at all is dimmed in software, so the level exists only in the
    // display's transfer formula and is lost when the system resets that.
    mac.monitor->setFaults({.silent = true});
    EXPECT_EQ(run("display.set_brightness", {{"level", 35}, {"screen", "2"}}), std::nullopt);
    CG::setDisplayTransferByFormula(2, {}, {}, {});  // the system reset it
    screens->screensChanged();
    push();
    EXPECT_EQ(CG::displayTransfer(2)->blue, (CG::TransferChannel{0, 0.35f, 1}));
}

TEST_F(ScreensTest, NightShiftIsShownAndSwitchedOnlyWhereItsClientExists) {
    NS::setNightShift({.on = true, .mode = 2, .fromHour = 21, .fromMinute = 5, .toHour = 6, .toMinute = 30,
                       .strength = 0.42f});
    auto warm = push()["warm"];
    EXPECT_EQ(warm["on"], true);
    EXPECT_EQ(warm["level"], 42);
    // The colour temperature lies on a straight line from 6500 at level 0 to 2700 at level 100:
    // 6500 - 0.42 × 3800 = 4904.
    EXPECT_EQ(warm["kelvin"], 4904);
    EXPECT_EQ(warm["kelvin_at"], (Message{6500, 4100, 2700}));
    // Nothing is stored for the night yet, so its warmth is taken from Night Shift's strength and
    // its brightness from what the displays show now. The hours are padded to two digits.
    EXPECT_EQ(warm["night"], (Message{{"on", true},
                                      {"level", 42},
                                      {"screens", {{{"id", "1"}, {"brightness", 75}}, {{"id", "2"}, {"brightness", 60}}}},
                                      {"brightness", 75},
                                      {"from", "21:05"},
                                      {"to", "06:30"}}));
    EXPECT_EQ(defaults.integerForKey("nightWarmth"), 42) << "the first push stores the night warmth";

    EXPECT_EQ(run("display.set_warmth", {{"level", 80}}), std::nullopt);
    EXPECT_FLOAT_EQ(NS::nightShift().strength, 0.8f);
    EXPECT_EQ(run("display.warm_off"), std::nullopt);
    EXPECT_FALSE(NS::nightShift().on);

    NS::setAvailable(false);
    auto screensWithout = std::make_shared<Screens>(clock, [](milliseconds) {}, defaults);
    screens = screensWithout;
    EXPECT_FALSE(push().contains("warm"));
    EXPECT_EQ(run("display.warm_on")->msg(), "Night Shift can't be switched on this Mac");
    EXPECT_EQ(run("display.night_on")->msg(), "Night Shift can't be scheduled on this Mac");
    EXPECT_EQ(run("display.set_night_brightness", {{"level", 20}})->code(), "not_supported");
    NS::setAvailable(true);
    // Changing the schedule depends on reading Night Shift's status first, so it fails here;
    // switching the warmth on goes through without it.
    NS::setStatusFails(true);
    EXPECT_EQ(run("display.night_off")->msg(), "Night Shift can't be scheduled on this Mac");
    EXPECT_EQ(run("display.warm_on"), std::nullopt) << "switching needs no status";
}

// The night settings are kept between pushes; an edit of the file by anyone (in place, keeping its
// size and even its modification time; a new file put in its place; its removal) shows in the
// next push all the same.
TEST_F(ScreensTest, NightSettingsEditedBetweenPushesShowInTheNext) {
    // The strength 0.42 comes into play in the last change, where the file is gone and the warmth
    // has to come from here.
    NS::setNightShift({.on = false, .mode = 1, .strength = 0.42f});
    // Trusting what was read at once, as it is once the file has been quiet for a while.
    platform::UserDefaults kept(folder / "prefs.json", std::chrono::nanoseconds(0));
    screens = std::make_shared<Screens>(clock, [](milliseconds) {}, kept);
    kept.setInteger(30, "nightWarmth");
    const std::string file = kept.path();
    const timespec longAgo{std::time(nullptr) - 3600, 0};
    // Puts the file's access and modification times at one fixed moment in the past, so an edit
    // followed by this leaves the modification time as it was. The system's own change time can't
    // be set this way and still moves on.
    auto settle = [&] {
        const timespec times[2] = {longAgo, longAgo};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    auto night = [&] { return push()["warm"]["night"]; };
    // Returns the changed text and writes nothing; how the text gets into the file is what the
    // changes below differ in.
    auto edited = [&](const std::string& from, const std::string& to) {
        auto text = test::contents(file);
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << text;
        return text.replace(at, from.size(), to);
    };
    // The level and brightness are the values expected after the change. They also become the
    // starting values of the next one, so the changes can't be reordered on their own.
    struct Change {
        const char* what;
        std::function<void()> make;
        std::int64_t level;
        std::int64_t brightness;
    };
    // The night's level and brightness go from 30 and 75 to 70 and 75, then to 70 and 20, then to
    // 42 and 75. The second change finds the text for display 1 in the file because an earlier
    // push stored the panel's 75 there. Each function reads the file only when it is called, so it
    // builds on what is there by then.
    const std::vector<Change> changes = {
        {"rewritten in place, keeping its size and modification time",
         [&] {
             auto text = edited("\"nightWarmth\": 30", "\"nightWarmth\": 70");
             // Opening for both reading and writing keeps the file and doesn't empty it first.
             // "30" and "70" are equally long, so the size stays the same as well.
             std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << text;
             settle();
         },
         70, 75},
        {"replaced by another program's file",
         [&] { platform::writeFileAtomically(file, edited("\"1\": 75", "\"1\": 20"), 0600); }, 70, 20},
        {"removed: the warmth comes from Night Shift again, the brightness from the panel",
         [&] { std::filesystem::remove(file); }, 42, 75},
    };
    std::int64_t level = 30;
    std::int64_t brightness = 75;
    for (const auto& change : changes) {
        // The times have to be set before the push reads the file, so that the first change can
        // leave exactly the modification time that was read.
        settle();
        auto before = night();
        EXPECT_EQ(before["level"], level) << change.what;
        EXPECT_EQ(before["brightness"], brightness) << change.what;
        // The file's times tick at least every 10 ms: a change comes after the reading's tick.
        std::this_thread::sleep_for(milliseconds(20));
        change.make();
        auto shown = night();
        EXPECT_EQ(shown["level"], change.level) << change.what;
        EXPECT_EQ(shown["brightness"], change.brightness) << change.what;
        level = change.level;
        brightness = change.brightness;
    }
}

TEST_F(ScreensTest, NightModeDimsAtTheScheduledNightAndBringsTheDayBack) {
    // One night brightness for all displays; the per-display values under nightBrightnessFor don't
    // exist until the night begins.
    defaults.setInteger(30, "nightBrightness");
    defaults.setInteger(65, "nightWarmth");
    NS::setNightShift({.sunsetToSunriseAllowed = true});
    screens->watchNight();
    push();

    EXPECT_EQ(run("display.night_on"), std::nullopt);
    EXPECT_EQ(NS::nightShift().mode, 1) << "sunset to sunrise where allowed";
    EXPECT_FALSE(defaults.contains("dayBrightness")) << "not night yet";

    // Only Night Shift's own state changes here. The controller notices at its next check, which
    // the clock then brings about.
    NS::simulateScheduleReached(true);
    clock.advance(Screens::nightCheckEvery);
    EXPECT_FLOAT_EQ(NS::nightShift().strength, 0.65f);
    // The day's values are stored by display ID before the dimming, as they can't be read back
    // from the displays afterwards.
    EXPECT_EQ(defaults.integerDictionaryForKey("dayBrightness"),
              (std::map<std::string, std::int64_t>{{"1", 75}, {"2", 60}}));
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(1), 0.30f);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 30);
    EXPECT_EQ(defaults.integerDictionaryForKey("nightBrightnessFor"),
              (std::map<std::string, std::int64_t>{{"1", 30}, {"2", 30}}));

    // At night a new night brightness applies at once; a second dimming keeps the first day values.
    EXPECT_EQ(run("display.set_night_brightness", {{"level", 20}, {"screen", "2"}}), std::nullopt);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 20);
    // Switching on again while it is night dims again. Were the day's values taken anew here, 30
    // and 20 would be stored, and the morning would bring those back.
    EXPECT_EQ(run("display.night_on"), std::nullopt);
    EXPECT_EQ(defaults.integerDictionaryForKey("dayBrightness"),
              (std::map<std::string, std::int64_t>{{"1", 75}, {"2", 60}}));

    // At the end of the night the stored values go back to the displays and are then removed.
    // Their absence is what lets the next night store new ones.
    NS::simulateScheduleReached(false);
    clock.advance(Screens::nightCheckEvery);
    EXPECT_FALSE(defaults.contains("dayBrightness"));
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(1), 0.75f);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 60);
    auto lines = logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Night mode: warmth 65"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Night mode: screens dimmed"), lines.end());
    EXPECT_EQ(lines.back(), "Night mode: brightness back");

    // By day a night brightness is only stored.
    EXPECT_EQ(run("display.set_night_brightness", {{"level", 15}}), std::nullopt);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 60);
    EXPECT_EQ(defaults.integerDictionaryForKey("nightBrightnessFor"),
              (std::map<std::string, std::int64_t>{{"1", 15}, {"2", 15}}));
}

TEST_F(ScreensTest, APhoneThatJustSwitchedNightShiftOnIsNotOverruledAndTheFirstCheckOnlyLooks) {
    NS::setNightShift({.on = true, .mode = 1});
    screens->watchNight();
    push();
    EXPECT_FALSE(defaults.contains("dayBrightness")) << "the first check after start only records";

    // The first check after this records that Night Shift is off, so that finding it on later
    // counts as a change.
    EXPECT_EQ(run("display.warm_off"), std::nullopt);
    clock.advance(Screens::nightCheckEvery);
    // Stopping 2 s short lets the phone's switch fall just before the check. The check then sees
    // Night Shift come on 2 s after the switch, within the 5 s in which the change counts as the
    // phone's own.
    clock.advance(Screens::nightCheckEvery - std::chrono::seconds(2));  // 2 s before the next check
    EXPECT_EQ(run("display.warm_on"), std::nullopt);
    clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(defaults.contains("dayBrightness")) << "seen within 5 s of the phone's switch";

    EXPECT_EQ(run("display.warm_off"), std::nullopt);
    clock.advance(Screens::nightCheckEvery);
    // This time the schedule switches Night Shift on and the phone's last switch is more than a
    // whole interval old, so the same change does start the night.
    NS::simulateScheduleReached(true);
    clock.advance(Screens::nightCheckEvery);
    EXPECT_TRUE(defaults.contains("dayBrightness")) << "more than 5 s after the phone's switch";
}

TEST_F(ScreensTest, DryRunChecksAndLogsButChangesNothing) {
    screens->configure(true, logger());
    push();
    EXPECT_EQ(run("display.set_brightness", {{"level", 40}}), std::nullopt);
    EXPECT_EQ(run("display.set_contrast", {{"level", 50}, {"screen", "2"}}), std::nullopt);
    EXPECT_EQ(run("display.night_on"), std::nullopt);
    EXPECT_EQ(run("display.set_contrast", {{"level", 50}, {"screen", "1"}})->code(), "not_supported");
    // The brightness without a screen gives one line per display, and 18 is 0x12, the code for
    // contrast. The refused contrast leaves no line, since the check comes before the logging, and
    // switching the night on leaves none either.
    EXPECT_EQ(logged(), (std::vector<std::string>{"brightness 40 on Built-in Display (dry run)",
                                                  "brightness 40 on Display (dry run)",
                                                  "monitor setting 18 = 50 on Display (dry run)"}));
    EXPECT_FLOAT_EQ(platform::DisplayServices::panelBrightness(1), 0.75f);
    EXPECT_EQ(mac.monitor->value(0x10)->cur, 60);
    EXPECT_EQ(NS::nightShift().mode, 0);
    EXPECT_TRUE(NS::calls().empty());
}

}  // namespace
}  // namespace corvane
