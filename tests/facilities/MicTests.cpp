// The microphone follows the simulated Mac: its own mute where the device can set one, else its
// input volume, with the level kept for unmuting in the user defaults.
#include "CorvaneConsoleMac/facilities/Mic.h"
#include "tests/facilities/AudioFixture.h"

namespace corvane::test {
namespace {

// Runs a Mic over scripted volume settings; both act on the simulated default input, so a test can
// read the result from the device itself.
class MicTest : public AudioFixture {
protected:
    CA::ObjectID addMicrophone(float volume, bool muteSettable) {
        auto device = Sim::addDevice({.uid = "BuiltInMic", .name = "MacBook Pro Microphone", .inputChannels = 1,
                                      .volume = volume, .muteSettable = muteSettable});
        Sim::setDefaultInput(device);
        return device;
    }
    // Percent is rounded because a float such as 0.6 is not exact; nothing comes back for a device
    // without a volume.
    std::optional<long> volume(CA::ObjectID device) {
        auto scalar = CA::float32Property(device, {CA::Property::volumeScalar, CA::Scope::input});
        if (!scalar) return std::nullopt;
        return std::lround(*scalar * 100);
    }
    bool deviceMuted(CA::ObjectID device) {
        // A device that has no mute property counts as not muted.
        return CA::uint32Property(device, {CA::Property::mute, CA::Scope::input}) == 1u;
    }
    // Reads run scripts too, so only those that set the volume are picked out.
    std::vector<std::string> volumeChanges() {
        std::vector<std::string> out;
        for (const auto& s : settings.ran)
            if (s.starts_with("set volume")) out.push_back(s);
        return out;
    }

    // Declared before the microphone, whose script runner calls into it.
    VolumeSettings settings;
    Mic mic{[this](const std::string& source) { return settings(source); }, defaults};
};

TEST_F(MicTest, WithoutAnInputDeviceEverythingFailsOrReadsNothing) {
    Sim::addDevice({.uid = "BuiltInSpeakers", .name = "Speakers", .outputChannels = 2});
    EXPECT_EQ(mic.read(), std::nullopt);
    // The plus turns each lambda into a plain function pointer, which gives the three one type to
    // loop over.
    for (auto* call : {+[](Mic& m) { m.set(true); }, +[](Mic& m) { m.set(false); }, +[](Mic& m) { m.setLevel(50); }}) {
        auto f = failure([&] { call(mic); });
        ASSERT_TRUE(f);
        EXPECT_EQ(f->code(), "failed");
        EXPECT_EQ(f->msg(), "No microphone");
    }
    // The missing device is noticed before a script is run, for the read as well as for the
    // changes.
    EXPECT_TRUE(settings.ran.empty());
}

TEST_F(MicTest, ADeviceThatCanMuteItselfKeepsItsVolume) {
    auto device = addMicrophone(0.6f, true);
    mic.set(true);
    EXPECT_TRUE(deviceMuted(device));
    EXPECT_EQ(volume(device), 60);
    auto reading = mic.read();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->level, 60);
    EXPECT_TRUE(reading->muted);
    EXPECT_EQ(Mic::changeKey(*reading), "60,true");
    EXPECT_EQ(Mic::message(*reading), (Message{{"t", "mic"}, {"level", 60}, {"muted", true}}));

    mic.set(false);
    EXPECT_FALSE(deviceMuted(device));
    EXPECT_FALSE(mic.read()->muted);
    // The device's own mute did the work: no script set the volume and no level had to be kept.
    EXPECT_TRUE(volumeChanges().empty());
    EXPECT_FALSE(defaults.contains(Mic::volumeBeforeMuteKey));
}

TEST_F(MicTest, ADeviceWithoutItsOwnMuteIsSilencedByItsVolumeAndGivenItBack) {
    auto device = addMicrophone(0.6f, false);
    mic.set(true);
    EXPECT_EQ(volume(device), 0);
    EXPECT_EQ(defaults.integerForKey(Mic::volumeBeforeMuteKey), 60);
    EXPECT_EQ(mic.read()->muted, true) << "a volume of 0 reads as muted";

    mic.set(true);  // muting again keeps the level that was kept
    // At the second mute the volume is already 0; keeping that would lose the 60 and leave
    // unmuting with nothing to return to.
    EXPECT_EQ(defaults.integerForKey(Mic::volumeBeforeMuteKey), 60);
    mic.set(false);
    EXPECT_EQ(volume(device), 60);

    // Clears the record so that the check below covers this last unmute alone.
    settings.ran.clear();
    CA::setFloat32Property(device, {CA::Property::volumeScalar, CA::Scope::input}, 0.3f);
    mic.set(false);
    EXPECT_EQ(volume(device), 30) << "an audible microphone is left alone";
    EXPECT_TRUE(volumeChanges().empty());
}

TEST_F(MicTest, UnmutingWithNothingKeptGivesThreeQuarters) {
    auto device = addMicrophone(0.0f, false);
    mic.set(false);
    EXPECT_EQ(volume(device), 75);
    ASSERT_TRUE(defaults.setInteger(-4, Mic::volumeBeforeMuteKey));
    mic.set(true);
    mic.set(false);
    EXPECT_EQ(volume(device), 75);
}

TEST_F(MicTest, SettingTheLevelClampsItAndOnlyARaiseLiftsTheDevicesMute) {
    auto device = addMicrophone(0.5f, true);
    mic.setLevel(150);
    EXPECT_EQ(volume(device), 100);

    mic.set(true);
    // -3 is brought up to 0, as 150 was brought down to 100.
    mic.setLevel(-3);
    EXPECT_EQ(volume(device), 0);
    EXPECT_TRUE(deviceMuted(device)) << "lowering doesn't touch the device's mute";
    mic.setLevel(40);
    EXPECT_EQ(volume(device), 40);
    EXPECT_FALSE(deviceMuted(device));
    // This device mutes itself, so even going down to 0 leaves nothing in the defaults.
    EXPECT_FALSE(defaults.contains(Mic::volumeBeforeMuteKey));
}

TEST_F(MicTest, AFailingScriptIsReportedAndReadsAsNothing) {
    addMicrophone(0.5f, false);
    settings.failing = true;
    // A read reports a failing script as no reading, while the changes below throw.
    EXPECT_EQ(mic.read(), std::nullopt);
    for (auto* call : {+[](Mic& m) { m.set(true); }, +[](Mic& m) { m.set(false); }, +[](Mic& m) { m.setLevel(5); }}) {
        auto f = failure([&] { call(mic); });
        ASSERT_TRUE(f);
        EXPECT_EQ(f->msg(), "Couldn't change the microphone");
    }
}

TEST_F(MicTest, OnlyAWholeNumberIsAReading) {
    addMicrophone(0.5f, true);
    // The number has to fill the whole text, so 12.5 and 1 2 are refused, and the long row of
    // nines is more than 64 bits can hold.
    for (const char* text : {"missing value", "", "12.5", "1 2", "99999999999999999999"}) {
        Mic odd([&](const std::string&) { return std::optional<std::string>(text); }, defaults);
        EXPECT_EQ(odd.read(), std::nullopt) << text;
    }
    Mic loud([](const std::string&) { return std::optional<std::string>("+140"); }, defaults);
    // A sign is accepted, and 140 is brought down to 100.
    EXPECT_EQ(loud.read()->level, 100);
}

}  // namespace
}  // namespace corvane::test
