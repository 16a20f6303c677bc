/*
 * Checks the text encodings for bytes: lowercase Base32 without padding, standard Base64 in two
 * implementations, Base64 for URLs, and hex. Known vectors fix the exact output first, and round
 * trips over many lengths then check that decoding restores the input. The decoders differ in
 * strictness, so the refused inputs matter as much as the accepted ones: the URL decoder takes
 * both alphabets with or without padding, while the standard ones insist on complete groups. A
 * refused text gives an empty optional, not an exception, and an empty text decodes to no bytes.
 */
#include <gtest/gtest.h>

#include "CorvaneCore/link/Encoding.h"

namespace corvane {
namespace {

// One input with its expected encodings. The input is a C string, so it can't contain a zero byte;
// such bytes are covered by the edge cases further down.
struct Vector {
    const char* input;
    const char* base32;
    const char* base64;
};

// RFC 4648 section 10, with the lowercase unpadded Base32 of this protocol.
constexpr Vector kRFC4648[] = {
    {"", "", ""},
    {"f", "my", "Zg=="},
    {"fo", "mzxq", "Zm8="},
    {"foo", "mzxw6", "Zm9v"},
    {"foob", "mzxw6yq", "Zm9vYg=="},
    {"fooba", "mzxw6ytb", "Zm9vYmE="},
    {"foobar", "mzxw6ytboi", "Zm9vYmFy"},
};

TEST(Encoding, RFC4648Vectors) {
    for (const Vector& v : kRFC4648) {
        SCOPED_TRACE(v.input);
        Bytes input = bytesOf(v.input);
        EXPECT_EQ(Base32::encode(input), v.base32);
        EXPECT_EQ(base64Encode(input), v.base64);
        EXPECT_EQ(base64Decode(v.base64), input);
        EXPECT_EQ(ContentBase64::encode(input), v.base64);
        EXPECT_EQ(ContentBase64::decode(v.base64), input);
        // The URL form is derived by cutting at the first "=". Without one, find gives npos and
        // substr keeps the whole text. This works because none of the vectors contains "+" or "/",
        // where the two alphabets differ.
        std::string unpadded = std::string(v.base64).substr(0, std::string(v.base64).find('='));
        EXPECT_EQ(base64URL(input), unpadded);
        EXPECT_EQ(bytesFromBase64URL(unpadded), input);
    }
}

TEST(Encoding, Base32EdgesUseWholeAlphabetWithoutPadding) {
    // The eight bits are cut into fives and the last group is filled with zeros: 11111 and 11100
    // are 31 and 28, written "7" and "4".
    EXPECT_EQ(Base32::encode({0xFF}), "74");
    EXPECT_EQ(Base32::encode({0x00}), "aa");
    EXPECT_EQ(Base32::encode(Bytes(5, 0x00)), "aaaaaaaa");
    EXPECT_EQ(Base32::encode(Bytes(5, 0xFF)), "77777777");
    EXPECT_EQ(Base32::encode(Bytes(10, 0x5A)).size(), 16u);
    // 00000 00001 00010 ... walks the alphabet in order.
    EXPECT_EQ(Base32::encode({0x00, 0x44, 0x32, 0x14, 0xC7}), "abcdefgh");
}

TEST(Encoding, Base64URLUsesUrlAlphabetAndKeepsLengths) {
    // FB FF splits into the six-bit groups 62, 63 and 60. The first two are the symbols in which
    // the alphabets differ, "-_" here and "+/" in standard Base64.
    EXPECT_EQ(base64URL({0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64Encode({0xFB, 0xFF}), "+/8=");
    for (std::size_t length : {16u, 32u}) {
        Bytes bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = std::uint8_t(0xF8 + i * 37);
        std::string text = base64URL(bytes);
        // 16 bytes are 128 bits and need 22 symbols of six bits; 32 bytes are 256 bits and need
        // 43.
        EXPECT_EQ(text.size(), length == 16 ? 22u : 43u);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(bytesFromBase64URL(text), bytes);
    }
    // The lengths from 0 to 39 pass through each remainder by three, so last groups of one, two
    // and three bytes all occur.
    for (std::size_t length = 0; length < 40; ++length) {
        Bytes bytes(length, std::uint8_t(0xFF - length));
        EXPECT_EQ(bytesFromBase64URL(base64URL(bytes)), bytes);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
}

TEST(Encoding, Base64URLDecodingAcceptsStandardFormsAndNothingElse) {
    const Bytes expected{0xFB, 0xFF};
    for (const char* accepted : {"-_8", "-_8=", "+/8=", "+/8"}) {
        EXPECT_EQ(bytesFromBase64URL(accepted), expected) << accepted;
    }
    EXPECT_EQ(bytesFromBase64URL(""), Bytes{});
    // "Z" and "Zm9vY" leave a single symbol over, whose six bits can't make a byte. Spaces and
    // line breaks are refused too, not skipped, and padding may stand only at the end.
    for (const char* refused : {"Zm9vY", "Zm9v Yg", "Zm9v\nYg", " Zm9v", "Zm9v*g", "Zm9vYg===", "====", "Zg==Zg==",
                                "Zm9v.g", "Z"}) {
        EXPECT_FALSE(bytesFromBase64URL(refused).has_value()) << refused;
    }
}

TEST(Encoding, StandardBase64DecodingIsStrict) {
    EXPECT_EQ(base64Decode("Zm9vYg=="), bytesOf("foob"));
    // Both decoders refuse stray symbols anywhere, padding out of place and impossible lengths; the
    // one for content also refuses unused bits that are not zero and bytes above ASCII.
    for (const char* refused : {"Zh==", "Zm9=", "Zm\x80v", "Zm9vZm9vZm9vZm9vZm9v\xffm9v"})
        EXPECT_FALSE(ContentBase64::decode(refused).has_value()) << refused;
    // The last text puts its stray symbol behind six whole groups and keeps a length divisible by
    // four, so only a check of each symbol, also far into a long text, can refuse it.
    for (std::string refused : {"Zm9vYg", "Zm9vYg=", "-_8=", "Zm9v\n", "Zm9v YmFy", "Zm9vYg==Zg==", "Z===", "====",
                                "Zm9v=m9v", "Zm9vZm9vZm9vZm9vZm9vZm9v.m9v"}) {
        EXPECT_FALSE(base64Decode(refused).has_value()) << refused;
        EXPECT_FALSE(ContentBase64::decode(refused).has_value()) << refused;
    }
    // Every byte value and every length of a last group come out alike from both.
    Bytes bytes;
    for (std::size_t length = 0; length < 300; ++length) {
        // 151 is odd, so 256 steps in a row give 256 different byte values. The buffer grows by
        // one byte each round and reaches 300.
        bytes.push_back(static_cast<std::uint8_t>(length * 151 + 7));
        const std::string text = base64Encode(bytes);
        EXPECT_EQ(ContentBase64::encode(bytes), text);
        EXPECT_EQ(ContentBase64::decode(text), bytes);
    }
}

TEST(Encoding, HexIsLowercaseTwoDigitsPerByte) {
    EXPECT_EQ(hexEncode({}), "");
    // The leading zero of a small byte is kept, 0x0F giving "0f", so the text has twice as many
    // digits as there are bytes.
    EXPECT_EQ(hexEncode({0x00, 0x0F, 0xAB, 0xFF}), "000fabff");
}

}  // namespace
}  // namespace corvane
