// The natives of the Mac's sound: the output volume, the microphone, the audio devices and the
// per-app mixer.
#include <algorithm>

#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneCore/control/Parameters.h"
#include "CorvaneCore/requests/RunFailure.h"

namespace corvane {

namespace {

// StandInMixer stops at the same top, so the level checked here and the level stored there agree.
constexpr std::int64_t maxAppLevel = 200;

// The level an app's volume is set to: a whole number of at least 0, above the mixer's top
// counting as its top.
std::int64_t appLevel(const Message& params) {
    auto level = Parameters::whole(params, "level");
    // Only the low end is an error: a missing level or -1 throws bad_request, while 250 goes on to
    // the min and comes out as 200.
    if (!level || *level < 0) throw RunFailure("bad_request");
    return std::min(*level, maxAppLevel);
}

// The functions capture nothing, so all they work on comes through the context and the request's
// message.
constexpr NativeAction soundList[] = {
    {"media.set_volume", NativeNeed::scripts,
     [](const NativeContext& c, const Message& p) {
         auto level = Parameters::wholeIn(p, "level", 0, 100);
         // The level goes in as digits made from a number, so none of the request's own text
         // becomes script source.
         c.scripts().appleScript("set volume output volume " + std::to_string(level));
     }},
    {"media.mute_on", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) { c.scripts().appleScript("set volume output muted true"); }},
    {"media.mute_off", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) { c.scripts().appleScript("set volume output muted false"); }},
    {"calls.mic_off", NativeNeed::mic,
     [](const NativeContext& c, const Message&) {
         // A dry run ends here, before the microphone is touched.
         if (c.dryRun()) return c.say("microphone muted");
         c.facilities().mic->set(true);
     }},
    {"calls.mic_on", NativeNeed::mic,
     [](const NativeContext& c, const Message&) {
         if (c.dryRun()) return c.say("microphone unmuted");
         c.facilities().mic->set(false);
     }},
    {"calls.set_mic_level", NativeNeed::mic,
     [](const NativeContext& c, const Message& p) {
         // Read before the dry-run exit, so a dry run takes the level through the same check as a
         // real one.
         auto level = Parameters::wholeIn(p, "level", 0, 100);
         if (c.dryRun()) return c.say("microphone level " + std::to_string(level));
         c.facilities().mic->setLevel(level);
     }},
    {"audio.set_output", NativeNeed::sound,
     [](const NativeContext& c, const Message& p) {
         auto device = Parameters::nonEmptyText(p, "device");
         // Called in a dry run too, with the flag passed on: StandInSound still throws not_found
         // for a device that isn't connected, so the line below is said only for one that was
         // found.
         c.facilities().sound->use(device, true, c.dryRun());
         if (c.dryRun()) c.say("would switch the output to " + device);
     }},
    {"audio.set_input", NativeNeed::sound,
     [](const NativeContext& c, const Message& p) {
         auto device = Parameters::nonEmptyText(p, "device");
         c.facilities().sound->use(device, false, c.dryRun());
         if (c.dryRun()) c.say("would switch the microphone to " + device);
     }},
    {"audio.set_app_volume", NativeNeed::mixer,
     [](const NativeContext& c, const Message& p) {
         auto app = Parameters::nonEmptyText(p, "app");
         // No mute is passed, which StandInMixer takes as unmuting an app that gets a new level.
         c.facilities().mixer->set(app, appLevel(p), std::nullopt);
     }},
    {"audio.mute_app", NativeNeed::mixer,
     [](const NativeContext& c, const Message& p) {
         // No level is passed, so an app at 40 in StandInMixer keeps its 40 while muted and has it
         // again when unmuted.
         c.facilities().mixer->set(Parameters::nonEmptyText(p, "app"), std::nullopt, true);
     }},
    {"audio.unmute_app", NativeNeed::mixer,
     [](const NativeContext& c, const Message& p) {
         c.facilities().mixer->set(Parameters::nonEmptyText(p, "app"), std::nullopt, false);
     }},
};

}  // namespace

// The table has static storage, so the span stays good for the life of the program.
std::span<const NativeAction> soundNatives() { return soundList; }

}  // namespace corvane
