// The rules of per-app volume: the roster that keeps the phone's list steady, the level a phone
// asks for, finding an app, the gain law, the limiter and the render step on real sample buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CorvaneCore/facilities/AppMixer.h"
#include "CorvaneCore/facilities/NameText.h"

namespace corvane {
namespace {

using AppMixer::App;
using AppMixer::Running;
using AppMixer::Setting;

// Reduces a list to its ids, for tests where the order matters and the values don't.
std::vector<std::string> ids(const std::vector<App>& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app.id);
    return out;
}

TEST(AppMixerRoster, AnAppJoinsWhenItFirstPlaysAndKeepsItsPlaceUntilItStopsRunning) {
    // One roster serves all the calls below, because the order comes from what it remembers
    // between them.
    AppMixer::Roster roster;
    const Running music{"com.apple.Music", "Music", false};
    const Running spotify{"com.spotify.client", "Spotify", false};
    const Running zoom{"us.zoom.xos", "zoom.us", false};

    EXPECT_TRUE(roster.list({music, spotify}, {}).empty()) << "silent apps without a setting stay out";

    // Takes its argument by value, so the constants above stay silent and can be passed either
    // way.
    auto playing = [](Running r) {
        r.playing = true;
        return r;
    };
    // Two apps that start in the same call join in the order they were passed.
    EXPECT_EQ(ids(roster.list({music, playing(spotify), playing(zoom)}, {})),
              (std::vector<std::string>{"com.spotify.client", "us.zoom.xos"}));
    // Music plays later and goes to the end; Spotify falls silent and keeps its place.
    auto apps = roster.list({playing(music), spotify, playing(zoom)}, {});
    // Music is passed first in this call but was seen last, and the roster's order wins over the
    // caller's.
    EXPECT_EQ(ids(apps), (std::vector<std::string>{"com.spotify.client", "us.zoom.xos", "com.apple.Music"}));
    // Without a setting an app shows level 100 and not muted. The last value is false: Spotify is
    // listed although it doesn't play.
    EXPECT_EQ(apps[0], (App{"com.spotify.client", "Spotify", 100, false, false}));

    // Zoom quits: it leaves, the others keep their order.
    EXPECT_EQ(ids(roster.list({music, spotify}, {})), (std::vector<std::string>{"com.spotify.client", "com.apple.Music"}));
    EXPECT_TRUE(roster.list({}, {}).empty());
    // The memory is emptied along with the list, so an app that comes back later joins as a new
    // one.
    EXPECT_TRUE(roster.seen().empty());
}

TEST(AppMixerRoster, OnlyASettingOtherThanNormalListsASilentAppAndItsValuesShow) {
    AppMixer::Roster roster;
    const std::vector<Running> running{{"a", "A", false}, {"b", "B", false}, {"c", "C", false}};
    // App a has a stored setting equal to normal and counts as having none. Being muted at 100 is
    // enough for b, and a level other than 100 is enough for c.
    auto apps = roster.list(running, {{"a", Setting{100, false}}, {"b", Setting{100, true}}, {"c", Setting{40, false}}});
    EXPECT_EQ(apps, (std::vector<App>{{"b", "B", 100, true, false}, {"c", "C", 40, false, false}}));
}

TEST(AppMixerRoster, OneIdClaimedTwiceIsPlayingWhenAnyOfItsEntriesPlays) {
    AppMixer::Roster roster;
    auto apps = roster.list({{"x", "Early", false}, {"x", "Later", true}, {"x", "Last", false}}, {});
    ASSERT_EQ(apps.size(), 1u);
    // The entry that plays also supplies the name, wherever it stands among the duplicates.
    EXPECT_EQ(apps[0].name, "Later");
    EXPECT_TRUE(apps[0].playing);
}

TEST(AppMixerRoster, BeyondSixteenThePlayingAppsComeFirstAndTheRestWaitInOrder) {
    AppMixer::Roster roster;
    std::vector<Running> running;
    for (int i = 0; i < 17; ++i) running.push_back({"app" + std::to_string(i), "App", true});
    // Called for its effect only: with all 17 playing, the roster learns their order.
    roster.list(running, {});
    for (auto& r : running) r.playing = false;
    running[15].playing = running[16].playing = true;

    auto apps = roster.list(running, {});
    ASSERT_EQ(apps.size(), AppMixer::maxApps);
    // The two that play come first, then app0 to app13 fill the other fourteen places in the order
    // seen. app14 is the one left out.
    EXPECT_EQ(apps[0].id, "app15");
    EXPECT_EQ(apps[1].id, "app16");
    EXPECT_EQ(apps[2].id, "app0");
    EXPECT_EQ(apps[15].id, "app13");
    EXPECT_EQ(roster.seen().size(), 17u) << "what was seen is never cut";

    // One app quits: sixteen are left and the list is the order they were seen in again.
    running.erase(running.begin());
    apps = roster.list(running, {});
    ASSERT_EQ(apps.size(), 16u);
    EXPECT_EQ(apps[0].id, "app1");
    EXPECT_EQ(apps[13].id, "app14");
    // app16 still plays but is last again: playing apps are moved forward only when the list has
    // to be cut.
    EXPECT_EQ(apps[15].id, "app16");
}

TEST(AppMixer, RequestedLevelTakesOnlyWholeNumbersThatAreNotNegative) {
    // Too large a level is cut to 200, even 18446744073709551615, which doesn't fit a signed
    // 64-bit integer. 50.0 counts as whole, while 50.5 and 1e300 are refused. A negative level is
    // refused rather than raised to 0.
    struct Case {
        const char* json;
        std::optional<std::int64_t> level;
    } cases[] = {
        {"50", 50},        {"250", 200},        {"-1", std::nullopt},  {"0", 0},
        {"\"50\"", std::nullopt}, {"50.5", std::nullopt}, {"50.0", 50}, {"true", std::nullopt},
        {"null", std::nullopt},   {"18446744073709551615", 200}, {"1e300", std::nullopt}, {"[50]", std::nullopt},
    };
    for (const auto& c : cases) {
        // Parsed from text, so that each value has the JSON type a phone's message would give it.
        const auto value = nlohmann::json::parse(c.json);
        EXPECT_EQ(AppMixer::requestedLevel(&value), c.level) << c.json;
    }
    // A null pointer, the case of no value at all, gives no level either.
    EXPECT_EQ(AppMixer::requestedLevel(nullptr), std::nullopt);
}

TEST(AppMixer, FindPrefersAnExactIdAndOtherwiseAWholeNameInAnyCase) {
    // The first app's id is the second one's name, so a search for "Spotify" fits both and shows
    // that the id goes first.
    const std::vector<App> apps{{"Spotify", "Music Box", 100, false, true},
                                {"com.spotify.client", "Spotify", 100, false, true},
                                {"com.apple.Safari", "Safari", 100, false, false}};
    EXPECT_EQ(AppMixer::find("Spotify", apps)->name, "Music Box");
    EXPECT_EQ(AppMixer::find("safari", apps)->id, "com.apple.Safari");
    EXPECT_EQ(AppMixer::find("MUSIC BOX", apps)->id, "Spotify");
    // The start of a name or of an id is not enough.
    EXPECT_FALSE(AppMixer::find("Safar", apps));
    EXPECT_FALSE(AppMixer::find("com.apple", apps));
}

// The level is taken as a fraction of 100 and squared: 150 gives 1.5 × 1.5 = 2.25. Levels above
// 200 stop at its gain of 4 and negative ones give 0. Mute wins over any level. These gains are
// exact in binary, so they can be compared with EXPECT_EQ.
TEST(AppMixer, GainIsTheSquareOfTheLevelAndNothingWhenMutedOrAtZero) {
    struct Case {
        Setting setting;
        float gain;
    } cases[] = {
        {{50, false}, 0.25f}, {{100, false}, 1.0f}, {{150, false}, 2.25f}, {{200, false}, 4.0f},
        {{300, false}, 4.0f}, {{0, false}, 0.0f},   {{-5, false}, 0.0f},   {{150, true}, 0.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(AppMixer::gain(c.setting), c.gain) << c.setting.level << c.setting.muted;
}

TEST(AppMixer, TheLimiterPassesQuietSamplesAndNeverReachesBeyondFullScale) {
    EXPECT_EQ(AppMixer::limit(0.85f), 0.85f);
    EXPECT_EQ(AppMixer::limit(-0.85f), -0.85f);
    EXPECT_EQ(AppMixer::limit(0.3f), 0.3f);
    // Up to 0.85 a sample passes unchanged. The values above fit 0.85 + 0.15 × tanh((x − 0.85) /
    // 0.15): for 1.0 that is 0.85 + 0.15 × 0.76159 = 0.96424. Negative samples mirror it.
    EXPECT_NEAR(AppMixer::limit(1.0f), 0.96424f, 1e-5);
    EXPECT_NEAR(AppMixer::limit(-1.2f), -0.99721f, 1e-5);
    EXPECT_NEAR(AppMixer::limit(2.0f), 0.99999994f, 1e-7);
    // Far out the curve rounds to exactly 1 in a float, and it must not go beyond.
    EXPECT_EQ(AppMixer::limit(1e6f), 1.0f);
    EXPECT_EQ(AppMixer::limit(-1e30f), -1.0f);
}

TEST(AppMixer, SettingsRoundTripAndAnyMalformedEntrySpoilsTheWhole) {
    const AppMixer::Settings settings{{"com.spotify.client", {150, false}}, {"com.apple.Music", {0, true}}};
    EXPECT_EQ(AppMixer::decode(AppMixer::encode(settings)), settings);
    // Pins the stored text itself, which a round trip alone would not: a renamed field would still
    // decode its own output.
    EXPECT_EQ(AppMixer::encode({{"com.spotify.client", {150, false}}}),
              R"({"com.spotify.client":{"level":150,"muted":false}})");
    // In turn: a level as text, no muted field, a fractional level, a number for muted, an array
    // instead of an object, no JSON at all, and a level one above the largest signed 64-bit
    // integer.
    for (const char* bad : {R"({"a":{"level":"150","muted":false}})", R"({"a":{"level":150}})",
                            R"({"a":{"level":1.5,"muted":false}})", R"({"a":{"level":1,"muted":0}})", "[]",
                            "not json", R"({"a":{"level":9223372036854775808,"muted":false}})"})
        EXPECT_EQ(AppMixer::decode(bad), std::nullopt) << bad;
}

// ---- render -------------------------------------------------------------------------------

// Interleaved buffers of one list; each inner vector is one buffer with its channel count.
struct Buffers {
    // The outer vector gets its full size first and each inner one is moved into place before its
    // address is taken, so the pointers in the list stay valid.
    Buffers(std::vector<std::pair<std::uint32_t, std::vector<float>>> buffers)
        : samples(buffers.size()), storage(static_cast<std::uint32_t>(buffers.size())) {
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            samples[i] = std::move(buffers[i].second);
            auto& b = storage[static_cast<std::uint32_t>(i)];
            b.channels = buffers[i].first;
            // The size is in bytes: two stereo frames are four floats, 16 bytes.
            b.byteSize = static_cast<std::uint32_t>(samples[i].size() * sizeof(float));
            // An empty buffer gets a null pointer and size 0, the case of a stream that delivers
            // nothing.
            b.data = samples[i].empty() ? nullptr : samples[i].data();
        }
    }
    // Owns the memory that the buffer list points to, so it must live as long as the list is in
    // use.
    std::vector<std::vector<float>> samples;
    AudioBufferListStorage storage;
};

// All samples get the same value; the ramps under test come from the gain. Outputs are filled with
// 9, far outside the expected results, so that a sample render() failed to write stands out.
std::vector<float> ramp(std::size_t frames, std::uint32_t channels, float value) {
    return std::vector<float>(frames * channels, value);
}

TEST(AppMixerRender, ChannelsAreMappedBetweenMonoStereoAndWiderLayouts) {
    {  // mono app, stereo output: both sides
        Buffers in({{1, {0.1f, 0.2f}}});
        Buffers out({{2, ramp(2, 2, 9)}});
        // The last two arguments are the gain at the start and at the end. With 1 for both, only
        // the channel mapping shows.
        AppMixer::render(in.storage.list(), out.storage.list(), 1, 1);
        EXPECT_EQ(out.samples[0], (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
    }
    {  // stereo app, mono output: the mean
        Buffers in({{2, {0.2f, 0.4f, -0.2f, 0.0f}}});
        Buffers out({{1, ramp(2, 1, 9)}});
        AppMixer::render(in.storage.list(), out.storage.list(), 1, 1);
        // (0.2 + 0.4) / 2 = 0.3, and for the second frame (−0.2 + 0) / 2 = −0.1.
        EXPECT_FLOAT_EQ(out.samples[0][0], 0.3f);
        EXPECT_FLOAT_EQ(out.samples[0][1], -0.1f);
    }
    {  // stereo app, four output channels split over two buffers: the second pair is silent
        Buffers in({{2, {0.1f, 0.2f}}});
        // Channels are counted across the buffers of a list, so the second buffer holds channels
        // three and four, for which a stereo app has nothing.
        Buffers out({{2, ramp(1, 2, 9)}, {2, ramp(1, 2, 9)}});
        AppMixer::render(in.storage.list(), out.storage.list(), 1, 1);
        EXPECT_EQ(out.samples[0], (std::vector<float>{0.1f, 0.2f}));
        EXPECT_EQ(out.samples[1], (std::vector<float>{0.0f, 0.0f}));
    }
    {  // the app's channels come in two mono buffers; a buffer without samples is silent
        Buffers in({{1, {0.1f}}, {1, {0.2f}}});
        Buffers out({{2, ramp(1, 2, 9)}, {1, std::vector<float>{}}});
        AppMixer::render(in.storage.list(), out.storage.list(), 1, 1);
        EXPECT_EQ(out.samples[0], (std::vector<float>{0.1f, 0.2f}));
    }
}

TEST(AppMixerRender, TheGainRampsOverTheInputFramesAndFramesBeyondThemAreSilent) {
    {
        Buffers in({{1, ramp(512, 1, 1.0f)}});
        Buffers out({{1, ramp(512, 1, 9)}});
        // With an input of ones the output is the gain itself: f / 512 at frame f. Frame 256 has
        // 0.5 and the last one 511 / 512, so the target is not quite reached within the buffer.
        AppMixer::render(in.storage.list(), out.storage.list(), 0, 1);
        for (std::size_t f : {0u, 1u, 2u, 256u, 511u})
            EXPECT_FLOAT_EQ(out.samples[0][f], static_cast<float>(f) / 512) << f;
    }
    {
        Buffers in({{1, ramp(256, 1, 0.5f)}});
        Buffers out({{2, ramp(512, 2, 9)}});
        AppMixer::render(in.storage.list(), out.storage.list(), 0, 1);
        // The ramp is spread over the 256 input frames, not the 512 of the output: frame 128 is
        // halfway, 0.5 × 0.5 = 0.25. Indexes are doubled because the output is interleaved stereo;
        // the + 1 below picks the right channel.
        EXPECT_FLOAT_EQ(out.samples[0][2 * 128], 0.25f);
        EXPECT_FLOAT_EQ(out.samples[0][2 * 255 + 1], 0.5f * 255 / 256);
        for (std::size_t f = 256; f < 512; ++f) ASSERT_EQ(out.samples[0][2 * f], 0.0f) << f;
    }
    {  // no input at all: the whole output is silence, not what was in the buffer before
        Buffers in({{2, std::vector<float>{}}});
        Buffers out({{2, ramp(4, 2, 9)}});
        AppMixer::render(in.storage.list(), out.storage.list(), 1, 1);
        EXPECT_EQ(out.samples[0], std::vector<float>(8, 0.0f));
    }
}

// At a gain of 1 even a sample beyond full scale is left alone; the limiter is there for what the
// mixer itself makes louder.
TEST(AppMixerRender, TheLimiterIsOnOnlyForGainsAboveOne) {
    Buffers in({{1, {1.5f, 0.5f}}});
    Buffers out({{1, ramp(2, 1, 9)}});
    AppMixer::render(in.storage.list(), out.storage.list(), 1, 1);
    EXPECT_EQ(out.samples[0][0], 1.5f) << "what the app sends at its own level passes as it came";

    AppMixer::render(in.storage.list(), out.storage.list(), 1, 1.2f);
    // Frame 0 still has a gain of exactly 1 and is limited all the same: the limiter covers the
    // whole buffer once the gain is to end above one.
    EXPECT_EQ(out.samples[0][0], AppMixer::limit(1.5f));
    // Halfway from 1 to 1.2 the gain is 1.1, so 0.5 becomes 0.55, which is below the limiter's
    // 0.85.
    EXPECT_FLOAT_EQ(out.samples[0][1], 0.55f);
}

TEST(AppMixerRender, ACycleEndsOnItsTargetSoTheNextStartsThere) {
    AppMixer::Gains gains;
    gains.target = 2.25f;
    Buffers in({{1, ramp(4, 1, 0.1f)}});
    Buffers out({{1, ramp(4, 1, 9)}});
    AppMixer::cycle(in.storage.list(), out.storage.list(), gains);
    EXPECT_EQ(out.samples[0][0], 0.0f) << "a fresh tap fades in from silence";
    // The last of the four frames had only 3/4 of the target, about 1.69. Storing the target
    // itself lets the next cycle go on from there.
    EXPECT_EQ(gains.applied.load(), 2.25f);
    AppMixer::cycle(in.storage.list(), out.storage.list(), gains);
    // Start and target are now equal, so there is no ramp: 0.1 × 2.25 = 0.225 from the first frame
    // on.
    EXPECT_FLOAT_EQ(out.samples[0][0], 0.225f);
}

TEST(NameText, NamesLoseInvisibleMarksAndCompareWithoutCase) {
    // The two escapes are the left-to-right and right-to-left marks, which don't show on screen
    // but would make equal names differ.
    EXPECT_EQ(NameText::withoutFormatCharacters("\u200eSafari\u200f"), "Safari");
    EXPECT_EQ(NameText::trimmedAndCut("  Zoom\n", 100), "Zoom");
    EXPECT_EQ(NameText::trimmedAndCut(std::string(150, 'x'), 100), std::string(100, 'x'));
    EXPECT_TRUE(NameText::equalIgnoringCase("MacBook Pro Speakers", "macbook pro speakers"));
    // The first é is a single character, the other an E followed by a combining accent. They must
    // compare equal across both the spelling and the case.
    EXPECT_TRUE(NameText::equalIgnoringCase("Caf\u00e9", "CAFE\u0301"));
    // Equality needs the whole name; finding a part of it is left to containsIgnoringCase.
    EXPECT_FALSE(NameText::equalIgnoringCase("Speakers", "Speaker"));
    EXPECT_TRUE(NameText::containsIgnoringCase("USB HEADSET H340", "headset"));
    EXPECT_FALSE(NameText::containsIgnoringCase("USB Audio", "headset"));
}

}  // namespace
}  // namespace corvane
