/*
 * Checks the values derived from keys, nonces and times (device ID, pairing commitment, check
 * code, rotating ID) against fixed literals, so a change of label, input order or encoding shows
 * up as a mismatch. Inputs are mostly 32-byte fills, and times are built from seconds since 1970,
 * so no result depends on the clock. The tests share two small helpers and no state.
 */
#include <gtest/gtest.h>

#include "CorvaneCore/link/Encoding.h"
#include "CorvaneCore/link/Identifiers.h"

namespace corvane {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Reads two digits at a time. A trailing odd digit is dropped, and std::stoi throws on a pair
// without hex digits.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

system_clock::time_point at(std::int64_t secondsSince1970) { return system_clock::time_point(seconds(secondsSince1970)); }

TEST(Identifiers, LabelsHaveTheirFixedLengthsAndDiffer) {
    EXPECT_EQ(kPairCommitLabel.size(), 26u);
    EXPECT_EQ(kPairCodeLabel.size(), 24u);
    EXPECT_NE(kPairCommitLabel, kPairCodeLabel);
}

TEST(Identifiers, DeviceIDIsBase32OfTheKeyDigest) {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
    EXPECT_EQ(deviceID(key), "mmg42klgyqzwneis");
    // Sixteen Base32 characters at 5 bits each carry 80 bits.
    std::string id = deviceID(Bytes(32, 0xEE));
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of(Base32::alphabet), std::string::npos);
}

TEST(Identifiers, CommitHashesLabelThenNonce) {
    EXPECT_EQ(hexEncode(pairCommit(Bytes(32, 0x11))),
              "5b81f297ac0a82a9302c7127dc9cdc66042fe05b16392443f11645abd8188db5");
}

TEST(Identifiers, CheckCodeKnownAnswersKeepOrderAndLeadingZeros) {
    const Bytes phone(32, 0x01), computer(32, 0x02);
    EXPECT_EQ(pairingCheckCode(Bytes(32, 0xA5), phone, computer), "463 327");
    // Both ends must put the phone's nonce first; the other order is a different code.
    EXPECT_EQ(pairingCheckCode(Bytes(32, 0xA5), computer, phone), "901 606");
    // This input is chosen because its code is the number 81, which must be padded to six digits.
    EXPECT_EQ(pairingCheckCode(fromHex("acc72881f8fa909bcb04f9903874eeb4150fd08d8bf2237b3c7453987dcbf10f"), phone,
                               computer),
              "000 081");
}

TEST(Identifiers, RotatingIDKnownAnswersAndPeriodBoundaries) {
    const Bytes key(32, 0x42);
    EXPECT_EQ(rotatingID(key, std::uint64_t(0)), "c5def0f1e223fd14");
    EXPECT_EQ(rotatingID(key, std::uint64_t(1)), "d5863dc95b5dc081");
    EXPECT_EQ(rotatingID(key, std::uint64_t(1972474)), "d58dbf1206799ffc");

    // Periods last 900 seconds, so period 1972474 starts at 1775226600. It still holds 899.999
    // seconds later; one second before the start is period 1972473, and 900 seconds after it is
    // 1972475.
    const std::int64_t start = 1972474LL * 900;
    EXPECT_EQ(rotatingID(key, at(start)), "d58dbf1206799ffc");
    EXPECT_EQ(rotatingID(key, at(start + 899) + std::chrono::milliseconds(999)), "d58dbf1206799ffc");
    EXPECT_NE(rotatingID(key, at(start - 1)), "d58dbf1206799ffc");
    EXPECT_NE(rotatingID(key, at(start + 900)), "d58dbf1206799ffc");
    // Times before 1970 count as period 0 and do not wrap to a huge unsigned number.
    EXPECT_EQ(rotatingPeriod(at(-5)), 0u);
}

TEST(Identifiers, AcceptableIDsAreThisPeriodAndTheOneBefore) {
    const Bytes key(32, 0x42);
    const std::int64_t start = 1972474LL * 900;
    std::set<std::string> ids = acceptableRotatingIDs(key, at(start + 10));
    EXPECT_EQ(ids, (std::set<std::string>{rotatingID(key, std::uint64_t(1972474)), rotatingID(key, std::uint64_t(1972473))}));
    // Period 0 has no predecessor, so the set holds one ID.
    EXPECT_EQ(acceptableRotatingIDs(key, at(0)), std::set<std::string>{"c5def0f1e223fd14"});
}

TEST(Identifiers, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_TRUE(constantTimeEqual({1, 2, 3}, {1, 2, 3}));
    EXPECT_FALSE(constantTimeEqual({1, 2, 3}, {1, 2, 4}));
    EXPECT_FALSE(constantTimeEqual({1, 2, 3}, {1, 2}));
}

}  // namespace
}  // namespace corvane
