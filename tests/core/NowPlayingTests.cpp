// The now-playing rules: when a reading is pushed, what the push holds, and the art ids.
#include <gtest/gtest.h>

#include <string>

#include "CorvaneCore/facilities/HelperOutput.h"
#include "CorvaneCore/facilities/NowPlaying.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The reading most of the tracker tests start from. Position 10.04 and duration 200.26 have more
// decimals than a push keeps, so rounding shows up as 10.0 and 200.3. The expected positions in
// the jump cases are worked out from 10.04, so a change here breaks them too.
NowPlayingInfo playingTrack() {
    NowPlayingInfo info;
    info.playing = true;
    info.title = "Song";
    info.artist = "Artist";
    info.position = 10.04;
    info.duration = 200.26;
    info.rate = 1.0;
    info.canSeek = true;
    return info;
}

// Tests hand the tracker its time, so no test has to wait for a real clock.
const NowPlayingTracker::Time start{std::chrono::hours(1)};

TEST(NowPlayingTracker, AFirstReadingIsPushedWithItsRoundingAndNothingThatIsNormal) {
    NowPlayingTracker tracker;
    auto msg = tracker.next(playingTrack(), start);
    ASSERT_TRUE(msg);
    // The whole message is compared, so an extra key fails as surely as a wrong one. The rate of
    // 1.0 is left out because it is the normal one.
    EXPECT_EQ(*msg, Message::parse(R"({"t":"now_playing","playing":true,"title":"Song","artist":"Artist",
        "position_s":10.0,"duration_s":200.3,"can_seek":true})"));
}

// A new position is held against the last pushed one moved on by elapsed time times rate. At
// double speed, 10.04 + 3 × 2 = 16.04 is expected and silent. After one second at normal speed
// 11.04 is expected: 13.04 is 2 off and is pushed, 12.9 is 1.86 off and is not. While paused, the
// expected position stays at 10.04 however much time passes.
TEST(NowPlayingTracker, PlaybackAsExtrapolatedIsSilentAndAJumpOfTwoSecondsIsPushed) {
    struct Case {
        const char* what;
        bool playing;
        double rate;
        double later;  // seconds after the first push
        double position;
        bool pushed;
    };
    const Case cases[] = {
        {"one second on", true, 1.0, 1, 11.04, false},
        {"three seconds on after one", true, 1.0, 1, 13.04, true},
        {"paused and still", false, 1.0, 5, 10.04, false},
        {"paused, moved back", false, 1.0, 5, 8.04, true},
        {"double speed, as expected", true, 2.0, 3, 16.04, false},
        {"just under the jump", true, 1.0, 1, 12.9, false},
        {"exactly the jump", true, 1.0, 0, 12.04, true},
    };
    for (const auto& c : cases) {
        // A tracker remembers what it pushed last, so each case gets a new one. The first push
        // sets the position and time that the second reading is judged by.
        NowPlayingTracker tracker;
        auto info = playingTrack();
        info.playing = c.playing;
        info.rate = c.rate;
        ASSERT_TRUE(tracker.next(info, start));
        info.position = c.position;
        // The cast is needed because a duration counted in doubles does not convert by itself to
        // the clock's whole ticks.
        auto later = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(c.later));
        EXPECT_EQ(tracker.next(info, later).has_value(), c.pushed) << c.what;
    }
}

// Each case alters the playing track and looks at one key of the first push. Position is held
// between 0 and the duration, so -3 gives 0 and 130 of 100 gives 100; with no duration the
// position is dropped as well. A duration of 0 takes away seeking although canSeek is set. An
// artist of blanks is sent as empty text, while an empty album has no key.
TEST(NowPlayingTracker, ShapesTheMessageFieldByField) {
    struct Case {
        const char* what;
        void (*change)(NowPlayingInfo&);
        const char* key;
        Message expected;  // null: the key is absent
    };
    const Case cases[] = {
        {"no duration, no position", [](NowPlayingInfo& i) { i.duration.reset(); }, "position_s", nullptr},
        {"no duration, no seeking", [](NowPlayingInfo& i) { i.duration = 0.0; }, "can_seek", nullptr},
        {"negative position", [](NowPlayingInfo& i) { i.position = -3.0; i.duration = 100.0; }, "position_s", 0.0},
        {"position past the end", [](NowPlayingInfo& i) { i.position = 130.0; i.duration = 100.0; }, "position_s",
         100.0},
        {"half speed", [](NowPlayingInfo& i) { i.rate = 0.5; }, "rate", 0.5},
        {"odd speed", [](NowPlayingInfo& i) { i.rate = 1.234; }, "rate", 1.23},
        {"unknown repeat", [](NowPlayingInfo& i) { i.repeatMode = "twice"; }, "repeat", nullptr},
        {"repeat one", [](NowPlayingInfo& i) { i.repeatMode = "one"; }, "repeat", "one"},
        {"shuffle off", [](NowPlayingInfo& i) { i.shuffle = false; }, "shuffle", false},
        {"long title", [](NowPlayingInfo& i) { i.title = std::string(250, 'x'); }, "title", std::string(200, 'x')},
        {"long app", [](NowPlayingInfo& i) { i.app = std::string(80, 'a'); }, "app", std::string(60, 'a')},
        {"artist of blanks", [](NowPlayingInfo& i) { i.artist = "  "; }, "artist", ""},
        {"empty album", [](NowPlayingInfo& i) { i.album = ""; }, "album", nullptr},
        {"not limited", [](NowPlayingInfo&) {}, "limited", nullptr},
        {"limited", [](NowPlayingInfo& i) { i.limited = true; }, "limited", true},
    };
    for (const auto& c : cases) {
        NowPlayingTracker tracker;
        auto info = playingTrack();
        c.change(info);
        auto msg = tracker.next(info, start);
        ASSERT_TRUE(msg) << c.what;
        // For a missing key value() returns the null given as its default, so a key that should be
        // there fails the comparison instead of throwing.
        if (c.expected.is_null())
            EXPECT_FALSE(msg->contains(c.key)) << c.what;
        else
            EXPECT_EQ(msg->value(c.key, Message()), c.expected) << c.what;
    }
}

// A title of white space makes the reading empty, whatever else it holds. The push then says
// "playing" is false even though the reading says true.
TEST(NowPlayingTracker, AnEmptyReadingIsPushedOnceAndCountsOnlyItsLimitedFlag) {
    NowPlayingTracker tracker;
    NowPlayingInfo blank;
    blank.title = " \n ";
    blank.playing = true;
    EXPECT_EQ(tracker.next(blank, start), Message::parse(R"({"t":"now_playing","playing":false})"));
    // An artist without a title still leaves the reading empty, so it equals the one already
    // pushed and stays silent. The limited flag does count, and changing it below brings a new
    // push.
    blank.artist = "someone";
    EXPECT_FALSE(tracker.next(blank, start + 1s));
    blank.limited = true;
    EXPECT_EQ(tracker.next(blank, start + 2s), Message::parse(R"({"t":"now_playing","playing":false,"limited":true})"));
}

TEST(NowPlayingTracker, ArtGoesOutOncePerArtIdAndAgainAfterAReset) {
    NowPlayingTracker tracker;
    auto info = playingTrack();
    info.artID = "0123456789ab";
    // Exactly the size limit, which is still sent; the larger image further down is one byte over.
    info.art = Bytes(NowPlayingTracker::maxArtBytes, 7);
    auto first = tracker.next(info, start);
    ASSERT_TRUE(first && first->contains("art"));
    EXPECT_EQ((*first)["art_id"], "0123456789ab");
    // Without some change the tracker would return nothing, and there would be no message in which
    // to see that the art is missing.
    info.playing = false;  // a change, same art
    auto second = tracker.next(info, start + 1s);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->contains("art"));
    EXPECT_EQ((*second)["art_id"], "0123456789ab");

    // The reading is the same as the last one pushed, so the push that follows comes from the
    // reset alone. The reset forgets both the last reading and which art id has been offered.
    tracker.reset();
    auto again = tracker.next(info, start + 2s);
    ASSERT_TRUE(again && again->contains("art")) << "a reset pushes the same reading with its art";

    // Too large for a push: the id goes out, the image does not, and the id counts as offered.
    info.artID = "ffffffffffff";
    info.art = Bytes(NowPlayingTracker::maxArtBytes + 1, 7);
    auto big = tracker.next(info, start + 3s);
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->contains("art"));
    // This image would fit, but its id was used up by the oversized one. Switching to playing
    // forces the push that shows this.
    info.art = Bytes(10, 7);
    info.playing = true;
    auto later = tracker.next(info, start + 4s);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->contains("art"));
}

// NaN is unequal even to itself, so it must not reach a comparison that decides on a push. It goes
// out as 0.0. The silent checks come one second after a push, which keeps a position of 0.0 within
// the two-second jump.
TEST(NowPlayingTracker, ANonFinitePositionDoesNotPushEverySecond) {
    NowPlayingTracker tracker;
    auto info = playingTrack();
    info.position = std::numeric_limits<double>::quiet_NaN();
    auto msg = tracker.next(info, start);
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["position_s"], 0.0);
    EXPECT_FALSE(tracker.next(info, start + 1s));
    // Going from 200.26 to infinity is a change and is pushed. Infinity equals itself, unlike NaN,
    // so the next reading is silent.
    info.duration = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(tracker.next(info, start + 2s)) << "an infinite duration is a key like any other";
    EXPECT_FALSE(tracker.next(info, start + 3s));
}

// The second argument is the number of seconds to move the position on while playing: 30 + 1.5 × 2
// = 33. A paused line stays at 30 and gives no rate, though the line still has one. With no rate
// in the line, normal speed is used and 30 becomes 31.5. An empty or missing title gives no
// reading.
TEST(NowPlayingHelperLine, GivesTheReadingOfALineWithATitleAndDropsNumbersNoMessageCouldCarry) {
    auto line = Message::parse(R"({"pid":7,"playing":true,"title":"T","artist":"A","position":30,"rate":2})");
    // JSON text has no way to write infinity, so it is put into the parsed value directly.
    line["duration"] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(HelperOutput::parseLine(R"({"duration":1e400})").is_null()) << "the reader refuses it first";
    auto info = readingOfHelperLine(line, 1.5);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->position, 33.0) << "moved on at the line's rate";
    EXPECT_EQ(info->rate, 2.0);
    EXPECT_FALSE(info->duration) << "an infinite duration is none";
    EXPECT_FALSE(info->canSeek);
    line["playing"] = false;
    info = readingOfHelperLine(line, 1.5);
    EXPECT_EQ(info->position, 30.0);
    EXPECT_FALSE(info->rate);
    line.erase("rate");
    line["playing"] = true;
    EXPECT_EQ(readingOfHelperLine(line, 1.5)->position, 31.5);
    EXPECT_FALSE(readingOfHelperLine(Message::parse(R"({"pid":7,"title":""})"), 0));
    EXPECT_FALSE(readingOfHelperLine(Message::parse(R"({"pid":0})"), 0));
}

// The key joins title, artist and album with the byte 0x1F, and a missing album still leaves its
// separator at the end. The id is the first 12 hex digits of the digest, which is 6 bytes.
TEST(NowPlayingArt, TheArtIdIsTheStartOfTheTrackKeysDigest) {
    auto key = NowPlayingArt::trackKey("Song", std::string("Artist"), std::nullopt);
    // The literal is split after \x1F because a hex escape takes in every hex digit that follows,
    // and the "A" of "Artist" is one.
    EXPECT_EQ(key, "Song\x1F" "Artist\x1F");
    // SHA-256 of "abc" begins ba7816bf8f01.
    EXPECT_EQ(NowPlayingArt::artID("abc"), "ba7816bf8f01");
}

// Bytes after the last line feed wait for the next call, so the first object here is completed by
// the second piece. Lines that are malformed, nested too deep or not objects are skipped without
// harming the lines around them.
TEST(HelperOutput, CutsLinesAcrossPiecesAndSkipsWhatIsNotAnObject) {
    HelperOutput output(256);
    // The span borrows the text. A temporary string passed in lives until the end of its
    // statement, so a span must not be kept longer.
    auto bytes = [](std::string_view text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    EXPECT_TRUE(output.received(bytes(R"({"pid":1,"ti)")).empty());
    // With its line feed this line is 136 bytes, well under the cap of 256, so it is refused for
    // its depth and not its length.
    const std::string tooDeep = "{\"a\":" + std::string(64, '[') + "1" + std::string(64, ']') + "}\n";
    auto objects = output.received(bytes("tle\":\"a\"}\n[1]\nnot json\n{\"pid\":2}\n" + tooDeep));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["title"], "a");
    EXPECT_EQ(objects[1]["pid"], 2);

    // Past the cap without a line feed: dropped, and the next line stands on its own.
    EXPECT_TRUE(output.received(bytes(std::string(300, 'x'))).empty());
    EXPECT_EQ(output.buffered(), 0u);
    // The leading line feed ends the dropped line; without it, the object would count as part of
    // that line.
    objects = output.received(bytes("\n{\"pid\":3}\n"));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["pid"], 3);
}

}  // namespace
}  // namespace corvane
