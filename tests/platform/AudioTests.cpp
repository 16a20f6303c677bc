// What the audio stand-ins promise: the simulated audio system with its devices, defaults,
// listeners, taps and aggregate devices; the privacy permission; the responsible-process lookup;
// and the typed user defaults and version check the sound facilities rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "Platform/CoreAudio/AudioHardware.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/ProcessInfo.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Process/Responsibility.h"
#include "Platform/TCC/TCC.h"
#include "tests/support/TestFiles.h"

namespace corvane::platform {
namespace {

namespace CA = CoreAudio;
namespace Sim = CoreAudio::Simulation;

// The simulated audio system is shared by the process, so it is reset on both sides of each test.
// Listener calls arrive asynchronously on the fixture's queue, and a test must call drain() before
// it compares a count.
class AudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override { Sim::reset(); }
    void TearDown() override { Sim::reset(); }

    // Waits until every listener call queued so far has run.
    void drain() { queue.sync([] {}); }

    // A serial queue runs its work in order, which is what lets an empty sync in drain() wait for
    // everything queued earlier.
    DispatchQueue queue{"test.audio"};
};

TEST_F(AudioSystemTest, DefaultDevicesTakeOnlyDevicesOfTheirDirectionAndListenersHearTheChange) {
    const auto speakers = Sim::addDevice({.uid = "BuiltInSpeakers", .name = "MacBook Pro Speakers", .outputChannels = 2});
    const auto mic = Sim::addDevice({.uid = "BuiltInMic", .name = "MacBook Pro Microphone", .inputChannels = 1});
    EXPECT_EQ(CA::objectListProperty(CA::systemObject, {CA::Property::devices}), (std::vector<CA::ObjectID>{speakers, mic}));

    // Atomic because the listener increments it on the queue while the test reads it from its own
    // thread.
    std::atomic<int> heard{0};
    auto token = CA::addPropertyListener(CA::systemObject, {CA::Property::defaultOutputDevice}, queue, [&] {
        EXPECT_TRUE(queue.isCurrent());
        // The change is in place by the time the listener runs.
        EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultOutputDevice}), speakers);
        ++heard;
    });
    // The microphone has no output channels, so it is refused as the default output. The refused
    // call must not notify: the count after both calls is 1, from the accepted one alone.
    EXPECT_EQ(CA::setUInt32Property(CA::systemObject, {CA::Property::defaultOutputDevice}, mic), CA::Error::badDevice);
    EXPECT_EQ(CA::setUInt32Property(CA::systemObject, {CA::Property::defaultOutputDevice}, speakers), CA::Error::none);
    drain();
    EXPECT_EQ(heard, 1);

    CA::removePropertyListener(token);
    // This does change the default, to no device, so a count still at 1 shows that the removed
    // listener is no longer called.
    Sim::setDefaultOutput(0);
    drain();
    EXPECT_EQ(heard, 1);

    // A device that goes away is nobody's default any more.
    Sim::setDefaultInput(mic);
    // Nothing sets the default input again after this; removing the device must itself bring the
    // property back to 0.
    Sim::removeDevice(mic);
    EXPECT_EQ(CA::uint32Property(CA::systemObject, {CA::Property::defaultInputDevice}), 0u);
}

// A property read has three separate outcomes here: the value, absent because the type is wrong,
// or absent because the read was made to fail. Whether the property exists is a question of its
// own.
TEST_F(AudioSystemTest, PropertiesReadOnlyAsTheirTypeAndCanBeMadeToFail) {
    const auto usb = Sim::addDevice({.uid = "usb-1", .name = "USB Audio", .transport = CA::Transport::usb, .inputChannels = 1, .muteSettable = false});
    const CA::PropertyAddress mute{CA::Property::mute, CA::Scope::input};
    EXPECT_EQ(CA::uint32Property(usb, mute), 0u);
    // A mute that can be read need not be writable, so callers have to ask before they offer to
    // change it.
    EXPECT_EQ(CA::isPropertySettable(usb, mute), false);
    EXPECT_EQ(CA::setUInt32Property(usb, mute, 1), CA::Error::illegalOperation);
    EXPECT_EQ(CA::stringProperty(usb, {CA::Property::transportType}), std::nullopt);
    // The device has one input channel and no output channels, so mute exists in the input scope
    // alone.
    EXPECT_FALSE(CA::hasProperty(usb, {CA::Property::mute, CA::Scope::output}));

    Sim::failReads(usb, {CA::Property::name});
    // A failing read doesn't hide the property: it still exists, and just its value comes back
    // empty.
    EXPECT_TRUE(CA::hasProperty(usb, {CA::Property::name}));
    EXPECT_EQ(CA::stringProperty(usb, {CA::Property::name}), std::nullopt);

    // Sets the mute again with the value 0, this time as settable, since otherwise the writes
    // below would be refused for that reason and not for the injected error.
    Sim::setProperty(usb, mute, std::uint32_t{0}, true);
    // The injected failure is used up by one call and its status is passed through unchanged. The
    // identical write after it succeeds and the value becomes 1.
    Sim::failNext(Sim::Call::setProperty, -50);
    EXPECT_EQ(CA::setUInt32Property(usb, mute, 1), -50);
    EXPECT_EQ(CA::setUInt32Property(usb, mute, 1), CA::Error::none);
    EXPECT_EQ(CA::uint32Property(usb, mute), 1u);
}

// Follows the whole life of a tap and an aggregate device. The tap silences its processes from
// creation until it is destroyed, whereas the aggregate device needs a proc and a start before a
// cycle runs.
TEST_F(AudioSystemTest, AMutingTapSilencesItsProcessesAndAnAggregateDevicePlaysOnlyWhileStarted) {
    const auto speakers = Sim::addDevice({.uid = "BuiltInSpeakers", .name = "Speakers", .outputChannels = 2});
    const auto app = Sim::addProcess(4242, "com.spotify.client", true);
    const auto other = Sim::addProcess(4343, std::nullopt);

    auto description = CA::TapDescription::stereoMixdown({app});
    description.muteBehavior = CA::TapMuteBehavior::muted;
    auto [status, tap] = CA::createProcessTap(description);
    ASSERT_EQ(status, CA::Error::none);
    // The tap object is reached by its ID, but its UID is the UUID from the description, so the
    // caller knows it before the tap exists.
    EXPECT_EQ(CA::stringProperty(tap, {CA::Property::tapUID}), description.uuid);
    EXPECT_TRUE(Sim::isSilenced(app));
    EXPECT_FALSE(Sim::isSilenced(other));
    // Device and process IDs are both plain object IDs, so the type system lets a device through;
    // the call has to reject it at run time.
    EXPECT_EQ(CA::createProcessTap(CA::TapDescription::stereoMixdown({speakers})).first, CA::Error::badObject);

    // The main device is looked up by UID and must exist. The failed attempt leaves nothing
    // behind, because the next call can use the UID "agg" again.
    EXPECT_EQ(CA::createAggregateDevice({{"uid", "agg"}, {"master", "nowhere"}}).first, CA::Error::badDevice);
    auto [made, device] = CA::createAggregateDevice({{"uid", "agg"}, {"name", "Agg"}, {"master", "BuiltInSpeakers"}});
    ASSERT_EQ(made, CA::Error::none);
    // A new aggregate device joins the ordinary device list, at its end, so code that lists
    // devices meets it there too.
    EXPECT_EQ(CA::objectListProperty(CA::systemObject, {CA::Property::devices})->back(), device);

    // Doubling the sample shows that the block ran and that its output reached the caller's
    // buffer: 0.25 becomes 0.5, both exact as floats, so plain equality is enough.
    auto [procMade, proc] = CA::createIOProcWithBlock(device, [](const AudioBufferList& in, AudioBufferList& out) {
        static_cast<float*>(out.buffers[0].data)[0] = static_cast<const float*>(in.buffers[0].data)[0] * 2;
    });
    ASSERT_EQ(procMade, CA::Error::none);
    float source = 0.25f, sink = 0;
    AudioBufferListStorage in(1), out(1);
    // One channel and the size of one float, so each buffer holds a single sample. The storage
    // refers to source and sink directly, which must outlive the cycles.
    in[0] = {1, sizeof(float), &source};
    out[0] = {1, sizeof(float), &sink};
    // The proc is registered but the device isn't started, so the cycle reports that nothing ran.
    EXPECT_FALSE(Sim::runCycle(device, in.list(), out.list()));
    ASSERT_EQ(CA::startDevice(device, proc), CA::Error::none);
    EXPECT_TRUE(Sim::aggregates().at(0).running);
    EXPECT_TRUE(Sim::runCycle(device, in.list(), out.list()));
    EXPECT_EQ(sink, 0.5f);

    // The device is destroyed while still running, without a stop first, and must vanish from the
    // simulation all the same.
    EXPECT_EQ(CA::destroyAggregateDevice(device), CA::Error::none);
    EXPECT_TRUE(Sim::aggregates().empty());
    EXPECT_FALSE(Sim::runCycle(device, in.list(), out.list())) << "its procs went with it";
    EXPECT_EQ(CA::destroyProcessTap(tap), CA::Error::none);
    // Destroying the aggregate device didn't touch the tap; destroying the tap is what gives the
    // app its sound back.
    EXPECT_FALSE(Sim::isSilenced(app));
}

// The process list changes twice, when the process is added and when it is removed, so lists ends
// at 2. The running flag changes once, and removing a process that is playing isn't reported as
// another change of the flag.
TEST_F(AudioSystemTest, ProcessesComeAndGoWithTheirListAndRunningFlag) {
    std::atomic<int> lists{0}, running{0};
    CA::addPropertyListener(CA::systemObject, {CA::Property::processObjects}, queue, [&] { ++lists; });
    const auto app = Sim::addProcess(100, "com.apple.Music");
    // A listener needs an existing object, so this one can be added only after addProcess has
    // returned the ID.
    CA::addPropertyListener(app, {CA::Property::processIsRunningOutput}, queue, [&] { ++running; });
    Sim::setRunningOutput(app, true);
    EXPECT_EQ(CA::uint32Property(app, {CA::Property::processIsRunningOutput}), 1u);
    EXPECT_EQ(CA::uint32Property(app, {CA::Property::processPID}), 100u);
    Sim::removeProcess(app);
    // Besides making the counts final, this ensures that no queued listener still refers to the
    // two local counters when the test returns.
    drain();
    EXPECT_EQ(lists, 2);
    EXPECT_EQ(running, 1);
    EXPECT_EQ(CA::objectListProperty(CA::systemObject, {CA::Property::processObjects}), std::vector<CA::ObjectID>{});
    // A token of 0 means that no listener was registered, here because the process object is gone.
    EXPECT_EQ(CA::addPropertyListener(app, {CA::Property::processIsRunningOutput}, queue, [] {}), 0u);
}

// The preflight answers 2 while the user hasn't decided and 1 after a refusal. The request returns
// true as soon as it is accepted; the decision comes later through the callback, which runs inside
// answer().
TEST(PrivacyPermission, RequestsWaitForTheUserAndTheAnswerIsRecorded) {
    TCC::Simulation::reset();
    const std::string service = TCC::audioCaptureService;
    EXPECT_EQ(TCC::accessPreflight(service), 2);
    std::optional<bool> answer;
    ASSERT_TRUE(TCC::accessRequest(service, [&](bool granted) { answer = granted; }));
    EXPECT_EQ(TCC::Simulation::pendingRequests(), 1u);
    // This checks that the optional is still empty. The comparison with false after the answer
    // then requires a real refusal, which an empty optional would not satisfy.
    EXPECT_FALSE(answer);
    TCC::Simulation::answer(false);
    EXPECT_EQ(answer, false);
    EXPECT_EQ(TCC::accessPreflight(service), 1);

    // Takes away the preflight alone, which must read as unknown and not as the refusal recorded
    // just before.
    TCC::Simulation::setAvailable(true, false, true);
    EXPECT_EQ(TCC::accessPreflight(service), std::nullopt);
    TCC::Simulation::setAvailable(false);
    // Returning false is the caller's only sign here, as the callback is not run; code waiting for
    // an answer must check the result.
    EXPECT_FALSE(TCC::accessRequest(service, [](bool) { FAIL() << "no framework, no answer"; }));
    TCC::Simulation::reset();
}

// Process 501 is recorded as a helper of 500. A process without a record is responsible for
// itself, but when the lookup is unavailable the answer is empty, even for 501, and not the
// process's own ID.
TEST(ResponsibleProcess, AHelperAnswersItsAppAndAnythingElseItself) {
    namespace R = Responsibility;
    R::Simulation::reset();
    R::Simulation::setResponsible(501, 500);
    EXPECT_EQ(R::responsiblePid(501), 500);
    EXPECT_EQ(R::responsiblePid(77), 77);
    R::Simulation::setAvailable(false);
    EXPECT_EQ(R::responsiblePid(501), std::nullopt);
    R::Simulation::reset();
}

// A second object opened on the same file does the reading, so the values must have reached the
// disk and not just the first object's memory.
TEST(UserDefaults, TypedValuesReadBackAndAnotherTypeReadsAsAbsent) {
    test::TempFolder folder;
    UserDefaults defaults(folder / "prefs.json");
    ASSERT_TRUE(defaults.setInteger(60, "micVolumeBeforeMute"));
    ASSERT_TRUE(defaults.setData(bytesOf(R"({"a":1})"), "appVolumes"));
    ASSERT_TRUE(defaults.setBool(true, "hideWelcome"));

    UserDefaults again(folder / "prefs.json");
    EXPECT_EQ(again.integerForKey("micVolumeBeforeMute"), 60);
    EXPECT_EQ(again.dataForKey("appVolumes"), bytesOf(R"({"a":1})"));
    // The stored true must not pass for the number 1, nor the stored 60 for data or for true. The
    // Boolean getter gives false on a mismatch, where the others come back empty.
    EXPECT_EQ(again.integerForKey("hideWelcome"), std::nullopt);
    EXPECT_EQ(again.dataForKey("micVolumeBeforeMute"), std::nullopt);
    EXPECT_FALSE(again.boolForKey("micVolumeBeforeMute"));
    EXPECT_EQ(again.integerForKey("missing"), std::nullopt);

    // Replaces the file behind the open object, which has to notice the new content. A fraction is
    // not cut down to 60, and data that cannot be decoded reads as absent and not as empty bytes.
    // The write reports an error when it fails, so false means success.
    ASSERT_FALSE(writeFileAtomically(folder / "prefs.json",
                                     R"({"micVolumeBeforeMute": 60.5, "appVolumes": {"data": "not base64!"}})", 0600));
    EXPECT_EQ(again.integerForKey("micVolumeBeforeMute"), std::nullopt);
    EXPECT_EQ(again.dataForKey("appVolumes"), std::nullopt);
}

// Numbers are compared, not text, so 14.10 is later than 14.2. A higher first number settles it,
// so 15.0 passes although 0 is below 2. A missing second number doesn't satisfy the 2, and an
// empty version passes nothing.
TEST(ProcessInfo, TheVersionCheckComparesEachNumberInTurn) {
    auto& info = ProcessInfo::shared();
    const auto saved = info.operatingSystemVersionString();
    struct Case {
        const char* version;
        bool atLeast14_2;
    } cases[] = {{"14.2", true}, {"14.1", false}, {"14.10", true}, {"15.0", true}, {"13.7.1", false},
                 {"14.2.1", true}, {"14", false}, {"", false}};
    for (const auto& c : cases) {
        info.setOperatingSystemVersionString(c.version);
        EXPECT_EQ(info.isOperatingSystemAtLeast(14, 2), c.atLeast14_2) << c.version;
    }
    // The version belongs to the shared instance, so it must be put back for other tests. The
    // checks in the loop don't end the test when they fail, so this line is still reached.
    info.setOperatingSystemVersionString(saved);
}

// The 4 that opens the third group is the version, and 8, 9, A or B at the start of the fourth is
// the variant. The match must cover the whole string, so braces or spaces around it would fail.
TEST(UUID, NewOnesAreVersionFourInUpperCaseAndDiffer) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const auto a = newUUIDString(), b = newUUIDString();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::platform
