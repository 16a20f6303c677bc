// The audio devices follow the simulated Mac: which devices each direction offers, what kind
// each is, which is in use, and switching the default device.
#include "CorvaneConsoleMac/facilities/Sound.h"
#include "tests/facilities/AudioFixture.h"

namespace corvane {

// Lets EXPECT_EQ compare whole lists of devices. It stands in the namespace of the type, outside
// the test's own, because that is where the comparison inside the vector looks for it.
bool operator==(const SoundService::Device& a, const SoundService::Device& b) {
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.inUse == b.inUse;
}
// GoogleTest calls this to show a device when a comparison fails; it has to be in the type's
// namespace for the same reason.
void PrintTo(const SoundService::Device& d, std::ostream* out) {
    *out << "{" << d.id << ", " << d.name << ", " << d.kind << ", " << (d.inUse ? "in use" : "not in use") << "}";
}

namespace test {
namespace {

using Device = SoundService::Device;

// The tests add devices to the simulated Mac, let Sound read them or switch between them, and
// check the lists or the system's default devices afterwards. Nothing is handed to Sound directly,
// so a device that is wrongly left out or misread shows in its answer.
class SoundTest : public AudioFixture {
protected:
    std::vector<std::string> names(const std::vector<Device>& devices) {
        std::vector<std::string> out;
        for (const auto& d : devices) out.push_back(d.name);
        return out;
    }

    Sound sound;
};

// The transport decides most kinds, with exceptions: the built-in device goes by what is plugged
// into it, and the USB device with HEADSET in its name is a headset in both directions and not
// "usb". Blanks around a name are trimmed. A transport that is unknown or can't be read gives
// "other" and doesn't cost the device its place.
TEST_F(SoundTest, EachDeviceIsListedInTheDirectionsItServesWithItsKind) {
    auto speakers = Sim::addDevice({.uid = "BuiltInSpeakerDevice", .name = "MacBook Pro Speakers", .inputChannels = 1,
                                    .outputChannels = 2, .outputDataSource = CA::DataSource::headphones});
    Sim::addDevice({.uid = "usb-1", .name = "Logitech USB HEADSET H340", .transport = CA::Transport::usb,
                    .inputChannels = 1, .outputChannels = 2});
    Sim::addDevice({.uid = "usb-2", .name = "  Scarlett 2i2 \n", .transport = CA::Transport::usb, .outputChannels = 2});
    Sim::addDevice({.uid = "bt", .name = "AirPods", .transport = CA::Transport::bluetoothLE, .outputChannels = 2});
    Sim::addDevice({.uid = "tv", .name = "LG TV", .transport = CA::Transport::hdmi, .outputChannels = 2});
    Sim::addDevice({.uid = "tb", .name = "Dock", .transport = CA::Transport::thunderbolt, .outputChannels = 2});
    Sim::addDevice({.uid = "loop", .name = "Loopback", .transport = CA::Transport::virtualDevice, .outputChannels = 2});
    Sim::addDevice({.uid = "odd", .name = "Odd", .transport = CA::fourCC("wxyz"), .outputChannels = 2});
    auto unread = Sim::addDevice({.uid = "unread", .name = "Unread", .outputChannels = 2});
    Sim::failReads(unread, {CA::Property::transportType});
    auto mic = Sim::addDevice({.uid = "mic", .name = "Desk Mic", .transport = CA::Transport::usb, .inputChannels = 1});
    // The defaults of the two directions are separate, so the speakers are in use as an output but
    // not as an input, although they are listed in both.
    Sim::setDefaultOutput(speakers);
    Sim::setDefaultInput(mic);

    auto [outputs, inputs] = sound.list();
    // The order is the one in which the devices were added; the microphone is missing because it
    // has no output channels.
    EXPECT_EQ(outputs, (std::vector<Device>{
                           {"BuiltInSpeakerDevice", "MacBook Pro Speakers", "headphones", true},
                           {"usb-1", "Logitech USB HEADSET H340", "headset", false},
                           {"usb-2", "Scarlett 2i2", "usb", false},
                           {"bt", "AirPods", "bluetooth", false},
                           {"tv", "LG TV", "display", false},
                           {"tb", "Dock", "speakers", false},
                           {"loop", "Loopback", "virtual", false},
                           {"odd", "Odd", "other", false},
                           {"unread", "Unread", "other", false},
                       }));
    // Headphones plugged into the built-in device make its input a headset.
    EXPECT_EQ(inputs, (std::vector<Device>{{"BuiltInSpeakerDevice", "MacBook Pro Speakers", "headset", false},
                                           {"usb-1", "Logitech USB HEADSET H340", "headset", false},
                                           {"mic", "Desk Mic", "usb", true}}));

    const auto message = Sound::message(outputs, inputs);
    EXPECT_EQ(message["t"], "audio");
    // The microphone is third among the inputs, after the two devices that serve both directions.
    EXPECT_EQ(message["inputs"][2], (Message{{"id", "mic"}, {"name", "Desk Mic"}, {"kind", "usb"}, {"in_use", true}}));
    EXPECT_EQ(message["outputs"].size(), 9u);
}

TEST_F(SoundTest, HiddenNamelessAndTheMixersOwnDevicesAreLeftOut) {
    auto builtIn = Sim::addDevice({.uid = "BuiltInMic", .name = "MacBook Pro Microphone", .inputChannels = 1});
    Sim::addDevice({.uid = "hidden", .name = "Hidden", .outputChannels = 2, .hidden = true});
    Sim::addDevice({.uid = "", .name = "No uid", .outputChannels = 2});
    Sim::addDevice({.uid = "blank", .name = " \t", .outputChannels = 2});
    // This prefix marks the aggregate device of the mixer itself. Offering it as an output would
    // let the phone choose the program's own helper device.
    Sim::addDevice({.uid = "app.corvaneconsole.mixer.1234", .name = "Corvane Remote app volume",
                    .transport = CA::Transport::aggregate, .outputChannels = 2});
    // It says it can't be the default output, so it is offered only as an input.
    Sim::addDevice({.uid = "in-only", .name = "Capture", .inputChannels = 2, .outputChannels = 2, .canBeDefaultOutput = 0});
    // A device can say yes, say no or not say at all. The outputs of the other tests don't say and
    // are still offered, so an explicit 0 is what keeps one out.
    Sim::addDevice({.uid = "says-yes", .name = "Interface", .outputChannels = 2, .canBeDefaultOutput = 1});

    auto [outputs, inputs] = sound.list();
    EXPECT_EQ(names(outputs), std::vector<std::string>{"Interface"});
    EXPECT_EQ(names(inputs), (std::vector<std::string>{"MacBook Pro Microphone", "Capture"}));
    EXPECT_EQ(inputs[0].kind, "built_in");

    // When the system's list can't be read, both directions come back empty and no error is
    // raised.
    Sim::failReads(CA::systemObject, {CA::Property::devices});
    auto [none, nothing] = sound.list();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(nothing.empty());
    (void)builtIn;
}

// Of the 20 devices the first 16 stay, d0 to d15, and the rest are cut off without a sign of it.
TEST_F(SoundTest, AtMostSixteenDevicesInTheSystemsOrder) {
    for (int i = 0; i < 20; ++i)
        Sim::addDevice({.uid = "d" + std::to_string(i), .name = "Device " + std::to_string(i), .outputChannels = 2});
    auto outputs = sound.list().first;
    ASSERT_EQ(outputs.size(), Sound::maxDevices);
    EXPECT_EQ(outputs.front().id, "d0");
    EXPECT_EQ(outputs.back().id, "d15");
}

TEST_F(SoundTest, SwitchingFindsADeviceByUidOrWholeNameAndMovesTheDefaults) {
    auto speakers = Sim::addDevice({.uid = "BuiltInSpeakers", .name = "MacBook Pro Speakers", .outputChannels = 2});
    auto headphones = Sim::addDevice({.uid = "usb-7", .name = "Studio Headphones", .transport = CA::Transport::usb,
                                      .inputChannels = 1, .outputChannels = 2});
    Sim::addDevice({.uid = "hidden", .name = "Hidden Out", .outputChannels = 2, .hidden = true});
    Sim::setDefaultOutput(speakers);

    // The name matches in full and without regard to case. The second argument chooses output or
    // input, the third is the dry run.
    onMain([&] { sound.use("studio headphones", true, false); });
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice}), headphones);
    // The output for the system's own sounds is a separate default and has to move along, or
    // alerts would stay on the old device. The input is left alone; 0 means that none was set.
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultSystemOutputDevice}), headphones);
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultInputDevice}), 0u);

    onMain([&] { sound.use("BuiltInSpeakers", true, false); });
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice}), speakers);
    // The same device serves as an input here, found by its uid. The outputs stay on the speakers,
    // which the checks below count on.
    onMain([&] { sound.use("usb-7", false, false); });
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultInputDevice}), headphones);

    // Dry run only looks the device up; the caller logs.
    onMain([&] { sound.use("Studio Headphones", true, true); });
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice}), speakers);

    // In turn: a part of a name, a device that exists but has no input, a hidden device that can't
    // be chosen even by its name, and an unknown one in a dry run, which is looked up and refused
    // just as in a real run.
    struct Case {
        const char* name;
        bool output;
        bool dryRun;
    } missing[] = {{"Studio", true, false}, {"MacBook Pro Speakers", false, false}, {"Hidden Out", true, false},
                   {"Nowhere", true, true}};
    for (const auto& c : missing) {
        auto f = failure([&] { sound.use(c.name, c.output, c.dryRun); });
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->code(), "not_found");
        EXPECT_EQ(f->msg(), "\u201c" + std::string(c.name) + "\u201d isn't connected");
    }

    // The device is found but the system turns the switch down, which gives a different code from
    // a device that isn't there. The default stays where it was.
    Sim::failNext(Sim::Call::setProperty, -1);
    auto f = failure([&] { sound.use("Studio Headphones", true, false); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code(), "failed");
    EXPECT_EQ(f->msg(), "The Mac didn't switch to that device");
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice}), speakers);
}

// The key stands for everything the lists show, so comparing two keys is enough to tell whether
// anything changed. Equal lists have to give equal keys, or there would be changes where there are
// none.
TEST_F(SoundTest, TheChangeKeyMovesWithAnyFieldOrTheOrder) {
    const std::vector<Device> a{{"x", "X", "usb", true}, {"y", "Y", "usb", false}};
    const std::vector<Device> swapped{{"y", "Y", "usb", false}, {"x", "X", "usb", true}};
    const std::vector<Device> switched{{"x", "X", "usb", false}, {"y", "Y", "usb", true}};
    const auto key = Sound::changeKey(a, {});
    EXPECT_EQ(key, Sound::changeKey(a, {}));
    // The variants are another order, another device in use, the same devices as inputs, another
    // kind, and "xX" with an empty name against "x" with "X". The last pair reads the same when
    // run together, so the key has to keep the border between fields.
    for (const auto& other : {Sound::changeKey(swapped, {}), Sound::changeKey(switched, {}), Sound::changeKey({}, a),
                              Sound::changeKey({{"x", "X", "usb", true}, {"y", "Y", "bluetooth", false}}, {}),
                              Sound::changeKey({{"xX", "", "usb", true}, {"y", "Y", "usb", false}}, {})})
        EXPECT_NE(key, other);
}

}  // namespace
}  // namespace test
}  // namespace corvane
