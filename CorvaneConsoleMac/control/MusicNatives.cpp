// The natives of Music and of the player in front.
#include "CorvaneConsoleMac/control/Music.h"
#include "CorvaneConsoleMac/control/NativeActions.h"
#include "CorvaneConsoleMac/control/Scripts.h"
#include "CorvaneConsoleMac/facilities/FacilityServices.h"
#include "CorvaneCore/control/Parameters.h"

namespace corvane {

namespace {

// 24 hours, the furthest position "media.seek_to" accepts.
constexpr std::int64_t maxSeekSeconds = 86400;

// The handlers capture nothing, which lets them convert to the plain function pointers of
// NativeAction; what they need comes through the context. The toggles address the player used
// last, through musicScript(), while the `_on`, `_off`, `_all` and `_one` natives prefer a player
// that is playing.
constexpr NativeAction musicList[] = {
    {"music.shuffle", NativeNeed::music,
     [](const NativeContext& c, const Message&) {
         // The script reads the present state and flips it in one go. Each player gets its own
         // body because the property has a different name in each.
         c.scripts().appleScript(
             c.music().musicScript("set shuffle enabled to not shuffle enabled", "set shuffling to not shuffling"));
     }},
    {"music.repeat", NativeNeed::music,
     [](const NativeContext& c, const Message&) {
         // Music steps from off to all, to one and back to off. Spotify has only on and off, so
         // its body just flips.
         c.scripts().appleScript(c.music().musicScript("if song repeat is off then\n"
                                                       "set song repeat to all\n"
                                                       "else if song repeat is all then\n"
                                                       "set song repeat to one\n"
                                                       "else\n"
                                                       "set song repeat to off\n"
                                                       "end if",
                                                       "set repeating to not repeating"));
     }},
    {"music.favorite", NativeNeed::scripts,
     [](const NativeContext& c, const Message&) {
         // Addresses Music whichever player was used last, and needs only the script runner.
         c.scripts().appleScript("tell application \"Music\" to set favorited of current track to true");
     }},
    {"media.seek_back", NativeNeed::music, [](const NativeContext& c, const Message&) { c.music().seek(-10); }},
    {"media.seek_forward", NativeNeed::music, [](const NativeContext& c, const Message&) { c.music().seek(10); }},
    {"media.seek_to", NativeNeed::nowPlaying,
     [](const NativeContext& c, const Message& p) {
         // Counted from the start of the track, unlike the two natives above, which move by 10 s
         // from where it is.
         auto position = Parameters::wholeIn(p, "seconds", 0, maxSeekSeconds);
         c.say("jump to " + std::to_string(position) + " s");
         // The pointer needs no check here: Actions::native() runs this handler only when
         // `nowPlaying` is present.
         c.facilities().nowPlaying->seek(position);
     }},
    {"music.repeat_off", NativeNeed::music, [](const NativeContext& c, const Message&) { c.music().setRepeat("off"); }},
    {"music.repeat_all", NativeNeed::music, [](const NativeContext& c, const Message&) { c.music().setRepeat("all"); }},
    {"music.repeat_one", NativeNeed::music, [](const NativeContext& c, const Message&) { c.music().setRepeat("one"); }},
    {"music.shuffle_on", NativeNeed::music, [](const NativeContext& c, const Message&) { c.music().setShuffle(true); }},
    {"music.shuffle_off", NativeNeed::music,
     [](const NativeContext& c, const Message&) { c.music().setShuffle(false); }},
};

}  // namespace

std::span<const NativeAction> musicNatives() { return musicList; }

}  // namespace corvane
