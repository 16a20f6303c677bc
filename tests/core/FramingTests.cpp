#include <gtest/gtest.h>

#include "CorvaneCore/link/Framing.h"
#include "CorvaneCore/link/Spec.h"

using corvane::Bytes;
using corvane::FrameReader;
namespace Framing = corvane::Framing;

namespace {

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
    Bytes big(300, 7);
    Bytes framed = Framing::frame(big);
    ASSERT_EQ(framed.size(), 302u);
    EXPECT_EQ(framed[0], 0x01);
    EXPECT_EQ(framed[1], 0x2c);
}

TEST(Framing, RefusesPayloadsTheLengthCannotHold) {
    EXPECT_THROW(Framing::frame(Bytes{}), std::length_error);
    EXPECT_THROW(Framing::frame(Bytes(65536, 1)), std::length_error);
}

TEST(FrameReader, BytesOneAtATimeYieldOnePayloadAtTheLastByte) {
    Bytes payload{1, 2, 3, 4, 5};
    Bytes wire = Framing::frame(payload);
    FrameReader reader;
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
    EXPECT_EQ(reader.buffer().size(), 5u);
    EXPECT_EQ(failureOf(reader), FrameReader::Failure::badLength);

    // Also when it follows a good frame in the same arrival.
    FrameReader later;
    later.append(Bytes{0x00, 0x01, 0x41, 0x00, 0x00});
    EXPECT_EQ(later.next(), Bytes{0x41});
    EXPECT_EQ(failureOf(later), FrameReader::Failure::badLength);
}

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
    reader.append(Bytes{0x00, 0x02, 'h', 'i', 0x00});
    auto first = reader.next();
    reader.append(Bytes(1000, 'x'));  // forces the buffer to move
    ASSERT_TRUE(first);
    EXPECT_EQ(corvane::textOf(*first), "hi");
}

TEST(SpecPrologue, NamesTheMajorAndTheTransport) {
    EXPECT_EQ(corvane::textOf(corvane::Spec::prologue("tcp")), "CorvaneConsole/1|tcp");
    Bytes ble = corvane::Spec::prologue("ble");
    EXPECT_EQ(ble.size(), 20u);
    EXPECT_EQ(corvane::textOf(ble), "CorvaneConsole/1|ble");
}

struct VersionCase {
    const char* version;
    const char* minimum;
    bool atLeast;
};

class SpecVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SpecVersion, ComparesThreeNumericParts) {
    const auto& c = GetParam();
    EXPECT_EQ(corvane::Spec::versionIsAtLeast(c.version, c.minimum), c.atLeast)
        << c.version << " >= " << c.minimum;
}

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
