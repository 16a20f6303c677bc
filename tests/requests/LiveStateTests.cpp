// The live pushes of the Mac's sound, seen by paired phones over real sessions: the output volume,
// the microphone, the audio devices and the per-app mixer, read from the simulated Mac by the
// program's own facilities, pushed at once on "sub" and then once per change, held back where the
// lock says so, and stopped when nobody subscribes any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Platform/AppleScript/AppleScript.h"
#include "Platform/ApplicationServices/Accessibility.h"
#include "Platform/CoreGraphics/Session.h"
#include "Platform/Foundation/DistributedNotificationCenter.h"
#include "tests/support/ServerHarness.h"
#include "tests/support/SimulatedSound.h"

namespace corvane {
namespace {

namespace CA = platform::CoreAudio;
namespace Sim = platform::CoreAudio::Simulation;
using platform::AppleScript;
using test::PhoneClient;
using test::ServerHarness;

// The simulated AppleScript finds its canned result by the script's text, and runs() counts by the
// same text, so both scripts must match what the program executes to the letter. The volume answer
// is "level,muted": "35,false" is expected to reach the phone as level 35, muted false.
const std::string volumeScript =
    "set s to get volume settings\nreturn ((output volume of s) as text) & \",\" & ((output muted of s) as text)";
const std::string micScript = "input volume of (get volume settings)";

// Changes only what the next execution returns. Nothing reaches a phone until the program reads
// again, which is why the tests move the clock after calling this.
void answer(const std::string& script, const std::string& text) { AppleScript::setResult(script, {text, {}}); }

// The defaults describe an app whose volume nobody has set: level 100, not muted, playing.
Message app(const std::string& id, const std::string& name, int level = 100) {
    return {{"id", id}, {"name", name}, {"level", level}, {"muted", false}, {"playing", true}};
}
// Messages are compared whole and arrays by position, so the apps must be given in the order the
// program lists them.
Message mixer(std::vector<Message> apps) { return {{"t", "mixer"}, {"max", 200}, {"apps", apps}}; }
Message device(const std::string& id, const std::string& name, const std::string& kind, bool inUse) {
    return {{"id", id}, {"name", name}, {"kind", kind}, {"in_use", inUse}};
}

// A Mac with speakers, a microphone and Spotify playing; Music is open but silent.
void resetMac() {
    // The simulated sound, trust, lock and scripts belong to the process and not to a fixture, so
    // whatever a test leaves in them would show up in the next one.
    test::resetSimulatedSound();
    platform::Accessibility::setProcessTrusted(true);
    platform::CoreGraphics::setScreenLocked(false);
    AppleScript::reset();
}

// The member initialisers run before the constructor's body, so the program is already up and
// "Pixel" paired when the body resets the Mac and adds the devices. No topic is subscribed to by
// then, so no test sees these changes as pushes.
class LivePushes : public ::testing::Test {
protected:
    LivePushes() {
        resetMac();
        // The uid comes back as the "id" in the "audio" push, and the channel counts decide the
        // list: output channels put a device under "outputs", input channels under "inputs", both
        // under both.
        speakers = Sim::addDevice({.uid = "BuiltInSpeakers", .name = "MacBook Pro Speakers", .outputChannels = 2});
        microphone = Sim::addDevice({.uid = "BuiltInMic", .name = "MacBook Pro Microphone", .inputChannels = 1});
        Sim::setDefaultOutput(speakers);
        Sim::setDefaultInput(microphone);
        // The numbers tie an app to its sound: addProcess(500, ...) below is Spotify's, and the
        // tests use 600 for Music. Running alone does not put an app in the mixer; Music appears
        // once it has a sound process.
        platform::Workspace::shared().setRunningApplications(
            {{spotifyID, "Spotify", 500}, {"com.apple.Music", "Music", 600}});
        spotify = Sim::addProcess(500, spotifyID, true);
        answer(volumeScript, "35,false");
        answer(micScript, "60");
    }
    // The phone goes before the program it is connected to, and the simulation is reset only once
    // the program that reads it is gone. A test may already have emptied both pointers; resetting
    // them again does nothing.
    ~LivePushes() override {
        phone.reset();
        macHolder.reset();
        resetMac();
    }

    // Each "sub" replaces the phone's whole set of topics, so an empty list unsubscribes from
    // everything.
    static void sub(PhoneClient& to, std::vector<std::string> topics) { to.send({{"t", "sub"}, {"topics", topics}}); }

    // What reached the phone, sessions' "state" aside, by the time it has its answer to a ping
    // sent now: everything the Mac pushed before.
    std::vector<Message> pushes(PhoneClient& to) {
        // A new id for each call, shared by all phones, keeps the pong of an earlier ping from
        // ending this collection too soon.
        const std::int64_t id = ++pings;
        to.send({{"t", "ping"}, {"id", id}});
        std::vector<Message> got;
        for (;;) {
            auto msg = to.receive();
            if (!msg) throw test::PhoneError("no pong");
            if ((*msg)["t"] == "pong" && (*msg)["id"] == id) return got;
            if ((*msg)["t"] != "state") got.push_back(*msg);
        }
    }
    // The pushes of `seconds` passing on the Mac.
    std::vector<Message> pushesOver(double seconds, PhoneClient* to = nullptr) {
        // The clock is moved first and the ping sent after it, so the pong comes behind whatever
        // those seconds caused.
        mac.advance(seconds);
        return pushes(to ? *to : *phone);
    }
    std::size_t runs(const std::string& script) {
        auto all = AppleScript::executed();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), script));
    }
    bool mixerWatched() {
        // The mixer is asked on the main queue, and the test waits for the answer, so it is not
        // read from the test's thread while the program works on it.
        return DispatchQueue::main().sync([&] { return mac.sound().mixer->watching(); });
    }
    void lock(bool locked) {
        // The flag is set before the notification is posted, so a handler that looks at it finds
        // the new value. Waiting for the "state" push then makes sure the program has taken in the
        // change before the test goes on.
        platform::CoreGraphics::setScreenLocked(locked);
        platform::DistributedNotificationCenter::defaultCenter().post(locked ? "com.apple.screenIsLocked"
                                                                             : "com.apple.screenIsUnlocked");
        EXPECT_EQ(phone->waitFor("state")["locked"], locked);
    }

    const std::string spotifyID = "com.spotify.client";
    CA::ObjectID speakers = 0;
    CA::ObjectID microphone = 0;
    CA::ObjectID spotify = 0;
    std::int64_t pings = 0;
    // Declared before the program so that it is destroyed after it, and kept apart from it so that
    // a second program can start on the same data.
    std::optional<test::TempFolder> folder{std::in_place};
    // Held by pointer so that a test can end the program early. The reference below dangles from
    // then on and must not be used again.
    std::unique_ptr<ServerHarness> macHolder = std::make_unique<ServerHarness>(&folder->path());
    ServerHarness& mac = *macHolder;
    std::unique_ptr<PhoneClient> phone = mac.pairedPhone("Pixel");
};

TEST_F(LivePushes, EachTopicIsPushedAtOnceThenOncePerChangeUntilUnsubscribed) {
    const Message speakersOut = device("BuiltInSpeakers", "MacBook Pro Speakers", "built_in", true);
    const Message micIn = device("BuiltInMic", "MacBook Pro Microphone", "built_in", true);
    // These live outside the table because a row's change(false) needs the ID that its
    // change(true) stored.
    CA::ObjectID headset = 0;
    CA::ObjectID music = 0;
    struct Case {
        std::string topic;
        Message before;
        Message after;
        std::function<void(bool)> change;  // to the state after, or back
    };
    // Each "before" is what the fixture sets up, and change(false) returns to it. The microphone
    // has two sources: its level comes from the script, its mute from the device's property, so
    // muting leaves the level at 60.
    const std::vector<Case> cases = {
        {"volume",
         {{"t", "volume"}, {"level", 35}, {"muted", false}},
         {{"t", "volume"}, {"level", 40}, {"muted", false}},
         [](bool on) { answer(volumeScript, on ? "40,false" : "35,false"); }},
        {"mic",
         {{"t", "mic"}, {"level", 60}, {"muted", false}},
         {{"t", "mic"}, {"level", 60}, {"muted", true}},
         [&](bool on) { CA::setUInt32Property(microphone, {CA::Property::mute, CA::Scope::input}, on ? 1 : 0); }},
        {"audio",
         {{"t", "audio"}, {"outputs", {speakersOut}}, {"inputs", {micIn}}},
         {{"t", "audio"},
          {"outputs", {speakersOut, device("usb-jabra", "Jabra Headset", "headset", false)}},
          {"inputs", {micIn, device("usb-jabra", "Jabra Headset", "headset", false)}}},
         [&](bool on) {
             // The defaults stay where they were, so the headset is expected with in_use false in
             // both lists.
             if (on)
                 headset = Sim::addDevice({.uid = "usb-jabra", .name = "Jabra Headset", .transport = CA::Transport::usb,
                                           .inputChannels = 1, .outputChannels = 2});
             else
                 Sim::removeDevice(headset);
         }},
        {"mixer",
         mixer({app(spotifyID, "Spotify")}),
         mixer({app(spotifyID, "Spotify"), app("com.apple.Music", "Music")}),
         [&](bool on) {
             if (on)
                 music = Sim::addProcess(600, "com.apple.Music", true);
             else
                 Sim::removeProcess(music);
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        // A topic that names nothing is kept, quietly.
        sub(*phone, {c.topic, "no_such_topic"});
        EXPECT_EQ(phone->waitFor(c.topic), c.before);
        EXPECT_EQ(pushesOver(3), std::vector<Message>{});
        // One second is enough for a change to be noticed, and the list must hold exactly one
        // message; the two further seconds show that it is not repeated.
        c.change(true);
        EXPECT_EQ(pushesOver(1), std::vector<Message>{c.after});
        EXPECT_EQ(pushesOver(2), std::vector<Message>{});
        // The same "sub" again starts over: the current value at once, though nothing changed.
        sub(*phone, {c.topic});
        EXPECT_EQ(phone->waitFor(c.topic), c.after);

        // Unsubscribing comes before the change back, so silence here means that the topic has
        // stopped, not that nothing happened.
        sub(*phone, {});
        c.change(false);
        EXPECT_EQ(pushesOver(3), std::vector<Message>{});
    }
    // The mixer is the last row, so its watching has only just been ended by the empty "sub".
    EXPECT_FALSE(mixerWatched());
}

TEST_F(LivePushes, EverySubscriberIsPushedToAndTheReadingStopsWithTheLast) {
    auto tablet = mac.pairedPhone("iPad");
    const Message unmuted = {{"t", "mic"}, {"level", 60}, {"muted", false}};
    sub(*phone, {"mic"});
    EXPECT_EQ(phone->waitFor("mic"), unmuted);
    // A new subscriber restarts the topic for everyone.
    sub(*tablet, {"mic"});
    EXPECT_EQ(tablet->waitFor("mic"), unmuted);
    EXPECT_EQ(phone->waitFor("mic"), unmuted);

    sub(*tablet, {});
    // A subscriber leaving restarts the topic as well, so the phone gets the unchanged value once
    // more. It has to be taken here, or the next check would find two messages instead of one.
    EXPECT_EQ(phone->waitFor("mic"), unmuted);
    answer(micScript, "20");
    EXPECT_EQ(pushesOver(1), (std::vector<Message>{{{"t", "mic"}, {"level", 20}, {"muted", false}}}));
    EXPECT_EQ(pushes(*tablet), std::vector<Message>{});

    sub(*phone, {});
    // The pong shows that the unsubscription has been handled, so no reading still due can slip in
    // after the count is taken.
    EXPECT_EQ(pushes(*phone), std::vector<Message>{});
    const auto reads = runs(micScript);
    // A new value makes a leftover reading visible as a push, and the unchanged count shows that
    // the script is no longer run at all, rather than run and its result dropped.
    answer(micScript, "0");
    EXPECT_EQ(pushesOver(3), std::vector<Message>{});
    EXPECT_EQ(runs(micScript), reads);
}

TEST_F(LivePushes, TheMixerWaitsForTheUnlockWhileTheVolumeDoesNot) {
    sub(*phone, {"mixer", "volume"});
    EXPECT_EQ(phone->expect("volume")["level"], 35);
    EXPECT_EQ(phone->expect("mixer"), mixer({app(spotifyID, "Spotify")}));
    EXPECT_TRUE(mixerWatched());

    // Both topics change under the lock, Music starting and the volume going to "10,true", but
    // only the volume may come through.
    lock(true);
    Sim::addProcess(600, "com.apple.Music", true);
    answer(volumeScript, "10,true");
    EXPECT_EQ(pushesOver(3), (std::vector<Message>{{{"t", "volume"}, {"level", 10}, {"muted", true}}}));

    lock(false);
    // The mixer held back arrives as one push of the current list, with Music in it, and is not
    // sent again.
    EXPECT_EQ(pushesOver(1), std::vector<Message>{mixer({app(spotifyID, "Spotify"), app("com.apple.Music", "Music")})});
    EXPECT_EQ(pushesOver(2), std::vector<Message>{});
}

TEST_F(LivePushes, ARunThatSetsAnAppsVolumeIsFollowedByTheMixer) {
    sub(*phone, {"mixer"});
    EXPECT_EQ(phone->waitFor("mixer"), mixer({app(spotifyID, "Spotify")}));
    // The app is given by name here, while the mixer lists it under its bundle id.
    phone->send({{"t", "run"}, {"id", 7}, {"steps", {{{"action", "audio.set_app_volume"},
                                                       {"params", {{"app", "Spotify"}, {"level", 50}}}}}}});
    // Without the clock moving: the new level comes with the answer, ahead of it.
    EXPECT_EQ(phone->expect("mixer"), mixer({app(spotifyID, "Spotify", 50)}));
    EXPECT_EQ(phone->expect("ok"), (Message{{"t", "ok"}, {"id", 7}}));
    // The level is carried out by a single tap on Spotify's process, with the process's own output
    // silenced.
    ASSERT_EQ(Sim::taps().size(), 1u);
    EXPECT_EQ(Sim::taps()[0].description.processes, std::vector<CA::ObjectID>{spotify});
    EXPECT_TRUE(Sim::isSilenced(spotify));
}

TEST_F(LivePushes, AppVolumesOutliveARestartOfTheProgram) {
    // 150 lies above the normal 100 but within the mixer's maximum of 200.
    EXPECT_EQ(phone->ask({{"t", "run"}, {"id", 1}, {"steps", {{{"action", "audio.set_app_volume"},
                                                                 {"params", {{"app", "Spotify"}, {"level", 150}}}}}}}),
              (Message{{"t", "ok"}, {"id", 1}}));
    EXPECT_EQ(Sim::taps().size(), 1u);

    // The program ends, which takes its taps with it, and starts again on the same data.
    phone.reset();
    macHolder.reset();
    EXPECT_TRUE(Sim::taps().empty());
    ServerHarness again(&folder->path());
    // The tap is back before any phone has connected, so the saved level is applied at the start
    // and not on the first "sub".
    EXPECT_EQ(Sim::taps().size(), 1u);
    auto phoneAgain = again.pairedPhone("Pixel");
    sub(*phoneAgain, {"mixer"});
    EXPECT_EQ(phoneAgain->waitFor("mixer"), mixer({app(spotifyID, "Spotify", 150)}));
}

}  // namespace
}  // namespace corvane
