// Native actions, power timers and music from a paired phone over a real session: the "run"
// request reaches the engine through the shipped catalogue, the simulated Mac and the stand-ins see
// what the Mac would do, and the power timers reach the phone as "state".
#include <gtest/gtest.h>

#include "CorvaneConsoleMac/facilities/StandInFacilities.h"
#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "Platform/SimulatedMac/SimulatedMac.h"
#include "tests/control/EngineFixture.h"
#include "tests/support/ServerHarness.h"

namespace corvane {
namespace {

using platform::Launcher;
namespace CA = platform::CoreAudio;
using test::ServerHarness;

// Every power timer key with its value when off: null for the end times, false for the switch. It
// is both the expected state and the list of keys that powerKeys picks out.
const Message powerTimersOff = {{"keep_awake_ends", nullptr},
                        {"keep_awake_until_off", false},
                        {"sleep_timer_ends", nullptr},
                        {"screen_off_timer_ends", nullptr},
                        {"lock_timer_ends", nullptr}};

// Drops the other fields of a state so that the timers can be compared whole. A key missing from
// the state stays missing here, so the comparison fails instead of passing over it.
Message powerKeys(const Message& state) {
    Message keys = Message::object();
    for (auto it = powerTimersOff.begin(); it != powerTimersOff.end(); ++it)
        if (state.contains(it.key())) keys[it.key()] = state[it.key()];
    return keys;
}

class NativesEndToEnd : public ::testing::Test {
protected:
    NativesEndToEnd() {
        test::resetMac();
        CA::Simulation::reset();
    }
    ~NativesEndToEnd() override {
        test::resetMac();
        CA::Simulation::reset();
    }

    // Sends a request and gives the first answer that isn't a "state" push; the pushes on the
    // way are kept in `states`.
    Message reply(const Message& request) {
        phone->send(request);
        for (;;) {
            auto message = phone->receive();
            // A session that gives nothing more would otherwise keep this loop from ending, so it
            // becomes an error that names the request.
            if (!message) throw test::PhoneError("no reply to " + request.dump());
            if (message->value("t", "") != "state") return *message;
            states.push_back(*message);
        }
    }
    // The answer to a run of one action, without its "id" once that is checked.
    Message run(const std::string& action, const Message& params = Message::object(), bool confirmed = false) {
        auto answer = reply({{"t", "run"},
                             {"id", ++id},
                             {"confirmed", confirmed},
                             {"steps", {{{"action", action}, {"params", params}}}}});
        // The id is checked here and then removed, so that tests can compare the whole answer with
        // ok() or err().
        EXPECT_EQ(answer["id"], id);
        answer.erase("id");
        return answer;
    }
    static Message ok() { return {{"t", "ok"}}; }
    // Answers are compared whole, so leaving out the message means that the answer must not carry
    // one.
    static Message err(const std::string& code, std::optional<std::string> msg = std::nullopt) {
        Message e = {{"t", "err"}, {"code", code}};
        if (msg) e["msg"] = *msg;
        return e;
    }
    // Lets time pass on the Mac while the phone keeps its session alive.
    void pass(double secondsTotal) {
        // Time moves in steps of at most 20 s with a ping after each: 60 s takes three rounds, 50
        // s would take 20, 20 and 10. The pings also go through reply(), which is how state pushes
        // sent in the meantime end up in `states`.
        for (double left = secondsTotal; left > 0; left -= 20) {
            mac.advance(std::min(left, 20.0), 5);
            EXPECT_EQ(reply({{"t", "ping"}, {"id", 99}, {"ts", 99}})["t"], "pong");
        }
    }
    // The Mac's wall clock in whole seconds, as a number that can be compared with the end times
    // in a state.
    double wallSeconds() {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(mac.clock().wallNow().time_since_epoch()).count());
    }

    std::int64_t id = 0;
    std::vector<Message> states;
    // The order of these members matters. The harness works in the folder and the phone talks to
    // the harness, so they are made in this order and destroyed in reverse. The folder is an
    // object of its own so that a second harness can start on the same data.
    std::optional<test::TempFolder> folder{std::in_place};
    std::unique_ptr<ServerHarness> macHolder = std::make_unique<ServerHarness>(&folder->path());
    // Refers to what macHolder owns, so it must not be used once macHolder is reset.
    ServerHarness& mac = *macHolder;
    std::unique_ptr<test::PhoneClient> phone = mac.pairedPhone("Pixel");
};

TEST_F(NativesEndToEnd, TheSessionStartsWithEveryPowerTimerOff) {
    ASSERT_TRUE(phone->lastState());
    EXPECT_EQ(powerKeys(*phone->lastState()), powerTimersOff);
}

TEST_F(NativesEndToEnd, NativeActionsRunFromThePhone) {
    // The microphone and the devices are the Mac's own, over the simulated audio system; the
    // displays are in memory.
    auto screens = std::dynamic_pointer_cast<StandInScreens>(mac.actions().facilities().screens);
    ASSERT_TRUE(screens);
    const auto microphone = CA::Simulation::addDevice({.uid = "BuiltInMic", .name = "MacBook Pro Microphone",
                                                       .inputChannels = 1});
    const auto headphones = CA::Simulation::addDevice({.uid = "usb-head", .name = "Headphones",
                                                       .transport = CA::Transport::usb, .outputChannels = 2});
    // Turning the microphone off acts on the default input, so one has to be set before the mute
    // can be read back from it.
    CA::Simulation::setDefaultInput(microphone);
    const CA::PropertyAddress inputMute{CA::Property::mute, CA::Scope::input};

    EXPECT_EQ(run("media.set_volume", {{"level", 30}}), ok());
    EXPECT_EQ(run("power.display_off"), ok());
    EXPECT_EQ(run("calls.mic_off"), ok());
    // The device is asked for as "headphones" while its name is "Headphones": case doesn't matter.
    EXPECT_EQ(run("audio.set_output", {{"device", "headphones"}}), ok());
    EXPECT_EQ(run("display.set_brightness", {{"level", 70}}), ok());
    EXPECT_EQ(run("files.empty_trash"), err("needs_confirmation"));
    EXPECT_EQ(run("files.empty_trash", Message::object(), true), ok());
    // The list is exact. The trash script appears once, so the run without confirmation was
    // refused before any script was sent.
    EXPECT_EQ(platform::AppleScript::executed(), (std::vector<std::string>{"set volume output volume 30",
                                                                           "tell application \"Finder\" to empty trash"}));
    EXPECT_EQ(Launcher::shared().launches(), (std::vector<Launcher::Launch>{{Launcher::pmset, {"displaysleepnow"}}}));
    EXPECT_EQ(CA::uint32Property(microphone, inputMute), 1u);
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice}), headphones);
    EXPECT_EQ(screens->displays()[0].brightness, 70);
    EXPECT_TRUE(mac.waitForLog("native calls.mic_off"));

    // Failures reach the phone with their code and sentence.
    EXPECT_EQ(run("media.set_volume", {{"level", 101}}), err("bad_request"));
    EXPECT_EQ(run("music.repeat_all"), err("failed", "Open Music or Spotify first."));
    EXPECT_EQ(run("system.open_settings"), err("failed", "App not found"));
}

TEST_F(NativesEndToEnd, MusicStepsReachThePlayersScripts) {
    platform::Workspace::shared().setRunningApplications({{"com.apple.Music", "Music"}});
    platform::AppleScript::setResult("tell application id \"com.apple.Music\" to return (player state as string)",
                                     {"playing", {}});
    EXPECT_EQ(run("music.repeat_one"), ok());
    EXPECT_EQ(run("media.seek_forward"), ok());
    EXPECT_EQ(run("music.shuffle"), ok());
    const std::string query = "tell application id \"com.apple.Music\" to return (player state as string)";
    // Three runs send five scripts: repeat and seek each ask for the player's state first, even
    // right after one another, while the shuffle toggle asks nothing.
    EXPECT_EQ(platform::AppleScript::executed(),
              (std::vector<std::string>{
                  query, "tell application id \"com.apple.Music\" to set song repeat to one", query,
                  "tell application id \"com.apple.Music\"\nset p to (player position) + (10)\nif p < 0 then set p to "
                  "0\nset player position to p\nend tell",
                  "tell application \"Music\"\nset shuffle enabled to not shuffle enabled\nend tell"}));
}

TEST_F(NativesEndToEnd, PowerTimersReachThePhoneAndGoOffOnTheMacsClock) {
    // Read before the timer starts. The simulated clock doesn't move by itself, so the end can be
    // compared exactly as start + 60.
    const double start = wallSeconds();
    EXPECT_EQ(run("power.lock_timer", {{"minutes", 1}}), ok());
    EXPECT_EQ(run("power.keep_awake", {{"minutes", 0}, {"until_off", true}}), ok());
    EXPECT_EQ(run("power.keep_awake", {{"minutes", 5}, {"until_off", true}}), ok());
    // Two runs of keep awake leave one assertion held, not two.
    EXPECT_EQ(platform::IOKit::heldAssertions().size(), 1u);
    pass(60);
    EXPECT_EQ(platform::Login::screenLocks(), 1);
    // The whole sequence of pushes is compared, each holding just the keys that belong to the
    // change. The 5 minutes never show up as an end time, because until_off takes their place. The
    // last push comes when the lock timer goes off and its end returns to null.
    EXPECT_EQ(states, (std::vector<Message>{
                          {{"t", "state"}, {"lock_timer_ends", start + 60}},
                          {{"t", "state"}, {"keep_awake_ends", nullptr}, {"keep_awake_until_off", false}},
                          {{"t", "state"}, {"keep_awake_ends", nullptr}, {"keep_awake_until_off", true}},
                          {{"t", "state"}, {"lock_timer_ends", nullptr}},
                      }));
}

// On the running program's simulated Mac, the lock timer's lock is the screen's: the reading
// says locked, the phone hears it and its runs are held back.
TEST_F(NativesEndToEnd, OnTheSimulatedMacTheLockTimerLocksTheScreenForThePhone) {
    DispatchQueue pageQueue("simulated page");
    platform::Application page(pageQueue);
    // Connects the lock to the simulated screen. In the test above no such call is made, and there
    // the lock is only counted.
    platform::SimulatedMac::setUpScreenLock(page);
    EXPECT_EQ(run("power.lock_timer", {{"minutes", 1}}), ok());
    pass(60);
    EXPECT_EQ(platform::Login::screenLocks(), 1);
    // With no session dictionary this falls back to an empty one, which reads as not locked and
    // fails the check.
    EXPECT_EQ(platform::CoreGraphics::copyCurrentSessionDictionary().value_or(Message::object())
                  .value("CGSSessionScreenIsLocked", false),
              true);
    // Looked for anywhere in the list, as the pushes of the timer itself are in there too.
    EXPECT_NE(std::find(states.begin(), states.end(), Message{{"t", "state"}, {"locked", true}}), states.end());
    // Sent without run(), because this step presses keys instead of naming an action. The answer
    // is therefore compared with its id.
    EXPECT_EQ(reply({{"t", "run"}, {"id", 50}, {"steps", {{{"keys", "cmd+space"}}}}}),
              (Message{{"t", "err"}, {"id", 50}, {"code", "locked"}}));
    platform::Login::reset();
    // The empty block waits for work already queued for the page, which is destroyed at the end of
    // this test, before its queue.
    pageQueue.sync([] {});
}

TEST_F(NativesEndToEnd, ALockedMacTakesOnlyTheAllowedPowerActions) {
    platform::CoreGraphics::setScreenLocked(true);
    // The lock is set before the notice is posted, so a reading made on the notice already says
    // locked. Waiting for the phone's state below makes sure the program has taken the lock in
    // before the first run.
    platform::DistributedNotificationCenter::defaultCenter().post("com.apple.screenIsLocked");
    EXPECT_EQ(phone->waitFor("state")["locked"], true);
    platform::Workspace::shared().setFrontmostApplication(platform::RunningApplication{"com.apple.loginwindow", {}});
    EXPECT_EQ(run("power.sleep_timer", {{"minutes", 10}}), ok());
    // On a locked Mac a lock timer can't be started but can be cancelled, and a sleep timer is
    // still accepted.
    EXPECT_EQ(run("power.lock_timer", {{"minutes", 10}}), err("locked"));
    EXPECT_EQ(run("power.lock_timer_cancel"), ok());
    // Seeking with no player can't fall back to the arrow keys on the lock screen.
    EXPECT_EQ(run("media.seek_back"),
              err("failed", "While the Mac is locked, Back and Forward 10 s only work in Music and Spotify."));
}

TEST_F(NativesEndToEnd, ARestartedProgramStartsWithEveryPowerTimerOff) {
    EXPECT_EQ(run("power.keep_awake", {{"minutes", 1}, {"until_off", true}}), ok());
    EXPECT_EQ(run("power.sleep_timer", {{"minutes", 30}}), ok());
    EXPECT_EQ(platform::IOKit::heldAssertions().size(), 1u);

    // The program ends: the system lets go of what it held. It starts again on the same data.
    phone.reset();
    macHolder.reset();
    EXPECT_TRUE(platform::IOKit::heldAssertions().empty());
    ServerHarness again(&folder->path());
    auto phoneAgain = again.pairedPhone("Pixel");
    ASSERT_TRUE(phoneAgain->lastState());
    EXPECT_EQ(powerKeys(*phoneAgain->lastState()), powerTimersOff);
    EXPECT_EQ(again.actions().timerState(), powerTimersOff);
    // 30 minutes is the full length of the sleep timer set before the restart. No launch in that
    // time shows that the old timer wasn't taken up again from the data in the folder.
    again.advance(60 * 30, 60);
    EXPECT_TRUE(Launcher::shared().launches().empty());
}

}  // namespace
}  // namespace corvane
