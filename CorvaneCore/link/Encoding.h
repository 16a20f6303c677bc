#pragma once
// Text encodings of bytes used on the wire, in the store and in identifiers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CorvaneCore/link/Types.h"

namespace corvane {

namespace Base32 {
// "abcdefghijklmnopqrstuvwxyz234567": value 0 is 'a', value 31 is '7'.
inline constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Most significant bit first, a last partial group filled with zero bits, never any "=".
std::string encode(const Bytes& bytes);
}  // namespace Base32

// URL alphabet ("-" and "_"), no "=". Keys, tokens and nonces on the wire.
std::string base64URL(const Bytes& bytes);
// Accepts the URL alphabet with or without "=", and standard Base64 with or without "=".
// Anything else (white space, a stray character, an impossible length) gives nothing.
std::optional<Bytes> bytesFromBase64URL(std::string_view text);

// Standard alphabet ("+" and "/") padded with "=", no line breaks: file chunks, cover art
// and the byte fields of the store file.
std::string base64Encode(const Bytes& bytes);
// Strict: the length must be a multiple of four, padding where it belongs, nothing else.
std::optional<Bytes> base64Decode(std::string_view text);

// The same two in plain table form, many times faster, but their time depends on the bytes: for
// file contents only, never for keys, tokens or anything else secret.
namespace ContentBase64 {
std::string encode(std::span<const std::uint8_t> bytes);
// The length of the text of `size` bytes, and the text written straight into `out`.
constexpr std::size_t encodedSize(std::size_t size) { return (size + 2) / 3 * 4; }
void encodeInto(std::span<const std::uint8_t> bytes, char* out);
// As strict as base64Decode, and the bits a last group leaves unused must be zero.
std::optional<Bytes> decode(std::string_view text);
// The same, written to `out` (room for text.size() / 4 * 3 bytes): how many bytes it holds.
// Nothing when the text is not Base64, with `out` then holding anything.
std::optional<std::size_t> decodeInto(std::string_view text, std::uint8_t* out);
}  // namespace ContentBase64

// Lowercase, two digits per byte.
std::string hexEncode(const Bytes& bytes);

}  // namespace corvane
