// DDC/CI packets, replies and capabilities strings as monitors send them, and the arithmetic of
// brightness, dimming and the Night Shift status record.
#include <gtest/gtest.h>

#include "CorvaneCore/facilities/Ddc.h"
#include "CorvaneCore/facilities/DisplayRules.h"

namespace corvane {
namespace {

// Appends the byte that makes a reply valid: 0x50 XORed with each byte before it. For the good
// reply below, 50^6E^88^02^10^64^32 gives F2; its zero bytes change nothing.
Bytes withReplyChecksum(Bytes reply) {
    std::uint8_t sum = 0x50;
    for (auto b : reply) sum ^= b;
    reply.push_back(sum);
    return reply;
}

TEST(DdcPackets, RequestsCarryTheirLengthAndTheChecksumOfTheHostAndMonitorAddresses) {
    // The first byte is 0x80 plus the payload length, so two bytes give 0x82. The checksum starts
    // at 0x3F, which is 0x6E ^ 0x51, and here ends as 0xAC.
    EXPECT_EQ(Ddc::requestPacket(Ddc::getVcpPayload(0x10)), (Bytes{0x82, 0x01, 0x10, 0x3F ^ 0x82 ^ 0x01 ^ 0x10}));
    EXPECT_EQ(Ddc::requestPacket(Ddc::setVcpPayload(0x10, 0x1234)),
              (Bytes{0x84, 0x03, 0x10, 0x12, 0x34, 0x3F ^ 0x84 ^ 0x03 ^ 0x10 ^ 0x12 ^ 0x34}));
    // The offset travels high byte first, so 0x0120 becomes 01 20.
    EXPECT_EQ(Ddc::capabilitiesPayload(0x0120), (Bytes{0xF3, 0x01, 0x20}));
    // 0x1010F is cut to 0x010F, whose high byte is the 0x01 at index 2.
    EXPECT_EQ(Ddc::setVcpPayload(0x60, 0x1010F)[2], 0x01) << "only the value's low 16 bits travel";
    EXPECT_FALSE(Ddc::requestPacket({}));
    // A length of 128 would need the top bit, which is already set in the length byte of each
    // packet.
    EXPECT_FALSE(Ddc::requestPacket(Bytes(128, 1))) << "the length byte holds seven bits";
}

TEST(DdcPackets, GetVcpRepliesGiveTheirValuesOnlyWhenEveryCheckPasses) {
    // Bytes 6 and 7 hold the maximum, 0x0064 = 100, and bytes 8 and 9 the current value, 0x0032 =
    // 50. Value lists them the other way round, current first.
    const Bytes good = withReplyChecksum({0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32});
    ASSERT_TRUE(Ddc::replyValid(good));
    EXPECT_EQ(Ddc::vcpValue(good, 0x10), (Ddc::Value{50, 100}));

    Bytes badSum = good;
    // Flipping a single bit of the checksum is enough to make the reply invalid.
    badSum.back() ^= 1;
    EXPECT_FALSE(Ddc::replyValid(badSum));
    EXPECT_FALSE(Ddc::replyValid({}));

    // Compared with the good reply, the first three each change one field: the result at byte 3,
    // the opcode at byte 2 and the code at byte 4. The code must equal the one asked for, so an
    // answer about 0x12 is not taken for 0x10.
    struct Case {
        const char* what;
        Bytes reply;
    } cases[] = {
        {"unsupported code", {0x6E, 0x88, 0x02, 0x01, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32}},
        {"another opcode", {0x6E, 0x88, 0x03, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32}},
        {"another code", {0x6E, 0x88, 0x02, 0x00, 0x12, 0x00, 0x00, 0x64, 0x00, 0x32}},
        {"short", {0x6E, 0x88, 0x02, 0x00, 0x10}},
        {"empty", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(Ddc::vcpValue(c.reply, 0x10)) << c.what;
}

TEST(DdcPackets, CapabilityChunksCarryAtMost32BytesAndEndOnAnEmptyOne) {
    Bytes reply(38, 0);
    // The length 35 counts the opcode, two offset bytes and 32 bytes of text. With two bytes
    // before them and one checksum after, that makes the 38 bytes of the reply. The loop also
    // fills the checksum's place, which must not end up in the chunk.
    reply[1] = 0x80 | 35;
    reply[2] = 0xE3;
    for (std::size_t i = 5; i < 38; ++i) reply[i] = static_cast<std::uint8_t>('a' + i % 26);
    auto chunk = Ddc::capabilitiesChunk(reply);
    ASSERT_TRUE(chunk);
    EXPECT_FALSE(chunk->last);
    EXPECT_EQ(chunk->bytes.size(), 32u);
    EXPECT_EQ(chunk->advance, 32u);

    // A length of 3 leaves only the opcode and the offset, so there is no text, and that marks the
    // end.
    reply[1] = 0x80 | 3;
    EXPECT_TRUE(Ddc::capabilitiesChunk(reply)->last);
    reply[1] = 0x80 | 100;  // a monitor that claims more than a chunk can hold
    EXPECT_EQ(Ddc::capabilitiesChunk(reply)->bytes.size(), 32u);
    // Any opcode other than 0xE3 means the reply is no capabilities chunk, however well its length
    // fits.
    reply[2] = 0xE2;
    EXPECT_FALSE(Ddc::capabilitiesChunk(reply));
    EXPECT_FALSE(Ddc::capabilitiesChunk({0x6E, 0x90}));

    // Zero bytes are dropped, and a byte that is not UTF-8 becomes the replacement character EF BF
    // BD. If nothing but zeros arrived, there is no text at all.
    EXPECT_EQ(Ddc::capabilitiesText(Bytes{'(', 0, 'v', 0xFF, ')'}), "(v\xEF\xBF\xBD)");
    EXPECT_FALSE(Ddc::capabilitiesText(Bytes{0, 0}));
}

TEST(DdcCapabilities, ValuesOfACodeAreReadFromItsOwnListOnly) {
    const std::string caps = "(prot(monitor)type(lcd)vcp(02 10 12 14(05 08 0B) 60(0F 11 12) D6(01 04))mccs_ver(2.1))";
    using V = std::vector<std::int64_t>;
    // The list is hexadecimal: 0B reads as 11 here, and 0F under code 60 reads as 15.
    EXPECT_EQ(Ddc::capabilityValues(caps, 0x14), (V{5, 8, 11}));
    EXPECT_EQ(Ddc::capabilityValues(caps, 0x60), (V{15, 17, 18}));
    EXPECT_EQ(Ddc::capabilityValues(caps, 0xD6), (V{1, 4}));
    // Code 10 is listed without brackets of its own, so it must not pick up the list of the 14
    // that follows.
    EXPECT_EQ(Ddc::capabilityValues(caps, 0x10), V{});
    std::string upper = caps;
    upper.replace(upper.find("vcp("), 4, "VCP(");
    EXPECT_EQ(Ddc::capabilityValues(upper, 0x14), (V{5, 8, 11}));

    struct Case {
        const char* caps;
        V values;
    } cases[] = {
        {"vcp(14 (05 08))", {}},                    // a space before the list: not the code's list
        {"vcp(14(00 -3 zz 7FFFFFFFFFFFFFFF0 06))", {6}},  // not positive, not hex, too large
        {"vcp(14(05 08", {5}},                      // no end: what was read before the text ran out
        {"vcp(14(05(01) 08))", {1}},                // a nested list ends the code's list at its first ")"
        {"prot(monitor)", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ddc::capabilityValues(c.caps, 0x14), c.values) << c.caps;
}

// Numbers with a known name give that name. Others keep their number in decimal, so a monitor's
// unfamiliar value can still be shown.
TEST(DdcCapabilities, PresetAndInputNamesFallBackToTheirNumber) {
    EXPECT_EQ(Ddc::presetName(5), "6500 K");
    EXPECT_EQ(Ddc::presetName(14), "Preset 14");
    EXPECT_EQ(Ddc::inputName(0x0F), "DisplayPort 1");
    EXPECT_EQ(Ddc::inputName(27), "USB-C");
    EXPECT_EQ(Ddc::inputName(5), "Input 5");
}

TEST(DisplayArithmetic, PercentagesRoundHalvesAwayFromZeroAndDimmingStopsAt10) {
    EXPECT_EQ(DisplayRules::percentOf(50, 100), 50);
    EXPECT_EQ(DisplayRules::percentOf(1, 8), 13) << "12.5 rounds up";
    // A monitor reporting a maximum of 0 gives 0 percent, which avoids dividing by zero.
    EXPECT_EQ(DisplayRules::percentOf(3, 0), 0);
    EXPECT_EQ(DisplayRules::valueFor(40, 75), 30);
    // 50 percent of 255 is 127.5 and rounds up to 128.
    EXPECT_EQ(DisplayRules::valueFor(50, 255), 128);
    EXPECT_EQ(DisplayRules::rounded(-2.5), -3);
    // Levels are held between 10 and 100, so a request for 0 still leaves the picture visible and
    // 150 counts as 100.
    for (auto [level, dimmed] : {std::pair{0, 10}, {5, 10}, {10, 10}, {55, 55}, {100, 100}, {150, 100}})
        EXPECT_EQ(DisplayRules::dimmingLevel(level), dimmed) << level;
    EXPECT_EQ(DisplayRules::dimmingTransfer(100), (DisplayRules::Transfer{0, 1, 1})) << "100 is the identity";
    // The level is raised to 10 first, so the middle number is 10 / 100 = 0.1 and not 0.
    EXPECT_EQ(DisplayRules::dimmingTransfer(0), (DisplayRules::Transfer{0, 0.1, 1}));
}

TEST(DisplayArithmetic, TheNightShiftRecordAndItsRangeReadAsTheSystemWritesThem) {
    DisplayRules::NightStatus status{true, true, 2, 21, 5, 7, 0};
    auto record = DisplayRules::encodeStatus(status);
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[1], 1);
    EXPECT_EQ(record[4], 2) << "mode at byte 4, little-endian";
    // Reading the record back must restore each field, including the schedule's hours and minutes
    // that the byte checks above don't look at.
    EXPECT_EQ(DisplayRules::decodeStatus(record), status);
    EXPECT_EQ(DisplayRules::clockText(21, 5), "21:05");
    // The arguments come as lowest, highest, middle, and the result runs from highest to lowest,
    // each rounded: 6500.6 gives 6501 and 2700.4 gives 2700.
    EXPECT_EQ(DisplayRules::kelvinRange(2700.4f, 6500.6f, 4000.f), (std::array<std::int64_t, 3>{6501, 4000, 2700}));
    EXPECT_FALSE(DisplayRules::kelvinRange(0, 6500, 4000));
    EXPECT_FALSE(DisplayRules::kelvinRange(2700, 4000, 6500)) << "middle above highest";
    // The middle must lie above the lowest value, so a middle equal to it is refused, as is a
    // lowest value of 0 above.
    EXPECT_FALSE(DisplayRules::kelvinRange(4000, 6500, 4000));
}

}  // namespace
}  // namespace corvane
