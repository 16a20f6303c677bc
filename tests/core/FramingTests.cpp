/*
 * Checks how payloads are cut out of a byte stream, then the protocol's prologue and version
 * comparison. Framing puts a two-byte length, high byte first, before each payload, and
 * FrameReader undoes this however the bytes are split on arrival. Bytes go in by append, or by
 * lend when the reader may read them where they lie, and frames are then taken until none is
 * complete. A lent arrival must be settled before its storage changes. Incomplete frames wait in
 * the buffer for the next arrival, and a length of zero is an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Spec.h"

using corvane::Bytes;
using corvane::FrameReader;
namespace Framing = corvane::Framing;

namespace {

// Returns why next() failed, so that a test can compare the reason. If nothing is thrown, the
// failure is recorded with ADD_FAILURE, since a fatal ASSERT can't be used in a function that
// returns a value, and the value returned then has no meaning.
FrameReader::Failure failureOf(FrameReader& reader) {
    try {
        reader.next();
    } catch (const FrameReader::Error& e) {
        return e.kind;
    }
    ADD_FAILURE() << "next() did not throw";
    return {};
}

}  // namespace

TEST(Framing, PrefixesTheBigEndianLength) {
    EXPECT_EQ(Framing::frame(Bytes{0x42}), (Bytes{0x00, 0x01, 0x42}));
    // 300 is 0x012C, so the two length bytes differ and a swapped order would show.
    Bytes big(300, 7);
    Bytes framed = Framing::frame(big);
    ASSERT_EQ(framed.size(), 302u);
    EXPECT_EQ(framed[0], 0x01);
    EXPECT_EQ(framed[1], 0x2c);
}

TEST(Framing, RefusesPayloadsTheLengthCannotHold) {
    // Zero is refused because the reader treats a zero length as an error, and 65536 because two
    // bytes count no further than 65535.
    EXPECT_THROW(Framing::frame(Bytes{}), std::length_error);
    EXPECT_THROW(Framing::frame(Bytes(65536, 1)), std::length_error);
}

TEST(FrameReader, BytesOneAtATimeYieldOnePayloadAtTheLastByte) {
    Bytes payload{1, 2, 3, 4, 5};
    Bytes wire = Framing::frame(payload);
    FrameReader reader;
    // One byte per arrival also splits the length itself, so next() must wait while only half of
    // it is there. Asking too early has to leave the buffered bytes untouched.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        reader.append(std::span(wire).subspan(i, 1));
        auto frame = reader.next();
        if (i + 1 < wire.size()) {
            EXPECT_FALSE(frame) << "at byte " << i;
        } else {
            ASSERT_TRUE(frame);
            EXPECT_EQ(*frame, payload);
        }
    }
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.buffer().empty());
}

TEST(FrameReader, TwoFramesAndTheStartOfAThirdInOneArrival) {
    Bytes a{0xaa}, b{0xbb, 0xbc}, c{0xcc, 0xcd, 0xce};
    Bytes wire;
    for (const Bytes& p : {a, b, c}) {
        Bytes f = Framing::frame(p);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    FrameReader reader;
    reader.append(std::span(wire).first(wire.size() - 4));  // two frames and 1 byte of the third
    EXPECT_EQ(reader.next(), a);
    EXPECT_EQ(reader.next(), b);
    EXPECT_FALSE(reader.next());
    // Frames already returned no longer count as buffered, leaving only the first length byte of
    // the third.
    EXPECT_EQ(reader.buffer().size(), 1u);
    reader.append(std::span(wire).last(4));
    EXPECT_EQ(reader.next(), c);
    EXPECT_FALSE(reader.next());
}

TEST(FrameReader, ArrivalsHandedOverWholeJoinWhatIsStillBuffered) {
    Bytes a{0xaa}, b{0xbb, 0xbc}, c{0xcc, 0xcd, 0xce};
    Bytes wire;
    for (const Bytes& p : {a, b, c, a}) {
        Bytes f = Framing::frame(p);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    FrameReader reader;
    // Taken as the buffer (nothing waits), then joined behind the byte left of the third frame,
    // then taken again once everything was returned.
    reader.append(Bytes(wire.begin(), wire.begin() + 8));
    EXPECT_EQ(reader.next(), a);
    EXPECT_EQ(reader.next(), b);
    EXPECT_FALSE(reader.next());
    reader.append(Bytes(wire.begin() + 8, wire.begin() + 12));
    EXPECT_EQ(reader.next(), c);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.buffer().empty());
    reader.append(Bytes(wire.begin() + 12, wire.end()));
    EXPECT_EQ(reader.next(), a);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.buffer().empty());
}

TEST(FrameReader, ZeroLengthThrowsAtOnceAndKeepsTheBuffer) {
    FrameReader reader;
    reader.append(Bytes{0x00, 0x00, 0x00, 0x01, 0x41});
    EXPECT_EQ(failureOf(reader), FrameReader::Failure::badLength);
    // The bad bytes are not removed, so asking again fails in the same way and the reader never
    // skips ahead to the frame that seems to follow.
    EXPECT_EQ(reader.buffer().size(), 5u);
    EXPECT_EQ(failureOf(reader), FrameReader::Failure::badLength);

    // Also when it follows a good frame in the same arrival.
    FrameReader later;
    // Frames before the bad length are still delivered; the error comes only when the reader
    // reaches it.
    later.append(Bytes{0x00, 0x01, 0x41, 0x00, 0x00});
    EXPECT_EQ(later.next(), Bytes{0x41});
    EXPECT_EQ(failureOf(later), FrameReader::Failure::badLength);
}

// 65535 is the most the length can express, giving FF FF. The split at 40000 lies inside the
// payload, so the reader has to join two large parts.
TEST(FrameReader, LargestFrameRoundTrips) {
    Bytes payload(65535);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    Bytes wire = Framing::frame(payload);
    EXPECT_EQ(wire[0], 0xff);
    EXPECT_EQ(wire[1], 0xff);
    FrameReader reader;
    reader.append(std::span(wire).first(40000));
    EXPECT_FALSE(reader.next());
    reader.append(std::span(wire).subspan(40000));
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, payload);
}

TEST(FrameReader, PayloadIsACopyThatOutlivesLaterArrivals) {
    FrameReader reader;
    // The last 00 is half of the next length. It keeps the buffer from being empty, so the
    // following arrival must be joined behind it.
    reader.append(Bytes{0x00, 0x02, 'h', 'i', 0x00});
    auto first = reader.next();
    reader.append(Bytes(1000, 'x'));  // forces the buffer to move
    ASSERT_TRUE(first);
    EXPECT_EQ(corvane::textOf(*first), "hi");
}

// A lent arrival is read where it lies: only the end of a frame begun before it is copied, what
// the owner leaves untaken is kept at settle(), and the arrival's storage may then change freely.
TEST(FrameReader, LentArrivalsAreReadInPlaceAndWhatIsLeftIsKept) {
    const Bytes a{0xaa}, b{0xbb, 0xbc}, c{0xcc, 0xcd, 0xce};
    Bytes wire;
    for (const Bytes& p : {a, b, c, a, b}) {
        Bytes f = Framing::frame(p);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    // Takes up to the given number of payloads and copies each one at once, because nextInPlace()
    // returns a view into memory that changes later.
    auto taken = [](FrameReader& reader, std::size_t most = SIZE_MAX) {
        std::vector<Bytes> out;
        while (out.size() < most) {
            auto payload = reader.nextInPlace();
            if (!payload) break;
            out.emplace_back(payload->begin(), payload->end());
        }
        return out;
    };
    FrameReader reader;
    // With only the length of a buffered, its payload has to be joined from two arrivals. That
    // makes a the one frame here that can't be read where it lies.
    reader.append(std::span(wire).first(2));  // a's length, begun in an earlier arrival

    Bytes arrival(wire.begin() + 2, wire.begin() + 10);  // a's byte, b, c's length and one byte
    reader.lend(arrival);
    // The lent bytes start with the payload of a and the two length bytes of b, so the payload of
    // b begins at index 3.
    const std::uint8_t* const lentB = arrival.data() + 3;
    auto first = reader.nextInPlace();
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first->begin(), first->end()), a);
    auto second = reader.nextInPlace();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data(), lentB) << "b was copied";
    EXPECT_EQ(Bytes(second->begin(), second->end()), b);
    EXPECT_FALSE(reader.nextInPlace());
    reader.settle();
    // Overwriting the arrival shows that settle() copied the rest: if the reader still pointed
    // into it, c would come out with a wrong length and byte. The three bytes kept are the length
    // of c and its first byte.
    std::fill(arrival.begin(), arrival.end(), 0);
    EXPECT_EQ(reader.buffer().size(), 3u);

    // The owner stops after one frame (its reading is held): the rest stays, in order, and the
    // next arrival goes behind it.
    Bytes more(wire.begin() + 10, wire.begin() + 17);  // c's last two bytes, a, b's length
    reader.lend(more);
    // Only c is taken, so five unread bytes remain: the whole frame a and the length of b.
    // settle() must keep them although a is already complete.
    EXPECT_EQ(taken(reader, 1), std::vector<Bytes>{c});
    reader.settle();
    std::fill(more.begin(), more.end(), 0);
    // The two payload bytes of b are all that is left. Taking a and then b shows that the kept
    // bytes are read before the newly lent ones.
    Bytes last(wire.begin() + 17, wire.end());
    reader.lend(last);
    EXPECT_EQ(taken(reader), (std::vector<Bytes>{a, b}));
    reader.settle();
    EXPECT_TRUE(reader.buffer().empty());
}

TEST(SpecPrologue, NamesTheMajorAndTheTransport) {
    EXPECT_EQ(corvane::textOf(corvane::Spec::prologue("tcp")), "CorvaneConsole/1|tcp");
    Bytes ble = corvane::Spec::prologue("ble");
    // "CorvaneConsole/1" has 16 characters, and the bar and the three letters of the transport
    // make 20. No terminating zero is included.
    EXPECT_EQ(ble.size(), 20u);
    EXPECT_EQ(corvane::textOf(ble), "CorvaneConsole/1|ble");
}

// One row of the table: whether the version counts as at least the minimum.
struct VersionCase {
    const char* version;
    const char* minimum;
    bool atLeast;
};

class SpecVersion : public ::testing::TestWithParam<VersionCase> {};

// Runs once per row and prints both versions on failure, as the row's number alone would say
// little.
TEST_P(SpecVersion, ComparesThreeNumericParts) {
    const auto& c = GetParam();
    EXPECT_EQ(corvane::Spec::versionIsAtLeast(c.version, c.minimum), c.atLeast)
        << c.version << " >= " << c.minimum;
}

// Parts compare as numbers, so 100 is above 27 and leading zeros don't matter. A text without
// exactly three numeric parts gives false on either side, even when the minimum is the malformed
// one. A plus sign and "-0" are accepted, but "-27" is not. Each part must fit 64 unsigned bits:
// 18446744073709551615 is the largest that passes, and one more is refused instead of wrapping to
// 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SpecVersion,
    ::testing::Values(VersionCase{"1.27.0", "1.27.0", true}, VersionCase{"1.26.9", "1.27.0", false},
                      VersionCase{"2.0.0", "1.27.0", true}, VersionCase{"1.100.0", "1.27.0", true},
                      VersionCase{"1.34.0", "1.27.0", true}, VersionCase{"0.99.99", "1.27.0", false},
                      VersionCase{"1.27", "1.27.0", false}, VersionCase{"1.27.0.1", "1.27.0", false},
                      VersionCase{"1.27a.0", "1.27.0", false}, VersionCase{"1..0", "1.27.0", false},
                      VersionCase{"1.27.", "1.27.0", false}, VersionCase{"", "1.27.0", false},
                      VersionCase{"1.27.0", "1.27", false}, VersionCase{"+1.+27.+0", "1.27.0", true},
                      VersionCase{"1.27.-0", "1.27.0", true}, VersionCase{"1.-27.0", "1.0.0", false},
                      VersionCase{"1.+.0", "1.0.0", false}, VersionCase{"1. 27.0", "1.0.0", false},
                      VersionCase{"01.027.000", "1.27.0", true},
                      VersionCase{"18446744073709551615.0.0", "1.27.0", true},
                      VersionCase{"18446744073709551616.0.0", "1.27.0", false}));
