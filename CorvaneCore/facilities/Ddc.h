#pragma once
// DDC/CI, the command channel of external monitors: the packets the Mac writes on the monitor's
// I2C bus, the checks its replies must pass, the capabilities string it reads in chunks and the
// values that string lists for a VCP code. Nothing here touches a bus; the screens controller
// does the exchanges and hands the bytes in and out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/link/Types.h"

namespace corvane::Ddc {

// The monitor's 7-bit bus address and the host's source address every exchange uses.
inline constexpr std::uint8_t chipAddress = 0x37;
inline constexpr std::uint8_t dataAddress = 0x51;

// VCP codes of the monitor control command set that the program reads and writes.
inline constexpr std::uint8_t brightness = 0x10;
inline constexpr std::uint8_t contrast = 0x12;
inline constexpr std::uint8_t colourPreset = 0x14;
inline constexpr std::uint8_t inputSource = 0x60;

// Reply lengths of a Get VCP feature and of one capabilities chunk.
inline constexpr std::size_t vcpReplyLength = 11;
inline constexpr std::size_t capabilitiesReplyLength = 38;
// A capabilities string longer than this is not read further.
inline constexpr std::size_t capabilitiesLimit = 4096;

// The packet that carries `payload` (opcode first, 1 to 127 bytes): its length byte, the payload
// and the checksum. Nothing for a payload that the length byte cannot hold.
std::optional<Bytes> requestPacket(const Bytes& payload);

// Whether a reply's last byte is the checksum of the bytes before it.
bool replyValid(const Bytes& reply);

// The payloads of the three operations.
Bytes getVcpPayload(std::uint8_t code);
Bytes setVcpPayload(std::uint8_t code, std::int64_t value);  // the value's low 16 bits
Bytes capabilitiesPayload(std::size_t offset);

struct Value {
    std::int64_t cur = 0;
    std::int64_t max = 0;
    bool operator==(const Value&) const = default;
};

// The current and maximum values in a Get VCP reply for `code`; nothing for a short reply,
// another opcode, a result code other than 0 (the monitor lacks the code) or another code.
std::optional<Value> vcpValue(const Bytes& reply, std::uint8_t code);

// One chunk of the capabilities string: the bytes it carries and how far the offset moves.
// `last` is set by a chunk that carries nothing (the string is complete).
struct Chunk {
    bool last = false;
    Bytes bytes;
    std::size_t advance = 0;
};
// Nothing for a short reply or another opcode.
std::optional<Chunk> capabilitiesChunk(const Bytes& reply);

// The capabilities string made of the collected chunk bytes: NUL bytes dropped, the rest read as
// UTF-8 with ill-formed sequences replaced. Nothing for no bytes.
std::optional<std::string> capabilitiesText(const Bytes& collected);

// The values that a capabilities string lists for `code` in its "vcp(...)" section, in order,
// without those of 0 or less.
std::vector<std::int64_t> capabilityValues(std::string_view caps, int code);

// The short names phones show for a colour preset (code 0x14) and an input source (code 0x60).
std::string presetName(std::int64_t value);
std::string inputName(std::int64_t value);

}  // namespace corvane::Ddc
