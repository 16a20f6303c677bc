#pragma once
// The frame that carries every handshake message, key request and encrypted message: a 2-byte
// big-endian length (1 to 65535) followed by that many payload bytes, back to back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "CorvaneCore/link/Types.h"
#include "CorvaneCore/link/WireError.h"

namespace corvane {

namespace Framing {

inline constexpr std::size_t maxPayloadBytes = 65535;

// The two length bytes followed by the payload. The payload must hold 1 to 65535 bytes; anything
// else throws std::length_error, since a truncated length would corrupt the stream.
Bytes frame(std::span<const std::uint8_t> payload);

}  // namespace Framing

// Cuts received bytes into frame payloads. The owner calls append() once per arrival and then
// next() until it returns nothing; or lend() with the arrival where it lies, nextInPlace() until it
// returns nothing (or the owner stops taking frames), then settle().
class FrameReader {
public:
    enum class Failure { badLength };
    using Error = WireError<Failure>;

    FrameReader() = default;

    void append(std::span<const std::uint8_t> bytes);
    // The same; when nothing is buffered the arrival itself becomes the buffer, uncopied.
    void append(Bytes&& bytes);

    // Frames are cut from `arrival` where it lies until settle(): only what completes a frame an
    // earlier arrival began is copied. `arrival` must stay as it is until then.
    void lend(std::span<const std::uint8_t> arrival);
    // Copies what is left of a lent arrival, so that its storage may be used again.
    void settle();

    // The next complete payload (a fresh copy), or nothing while the frame is still incomplete.
    // Throws Error{badLength} on a zero length prefix and leaves the buffer as it was.
    std::optional<Bytes> next();
    // The same without a copy: the payload where it lies, valid until the next call to this
    // reader. Calling it until it returns nothing gives back the room of drained bursts as next()
    // does.
    std::optional<std::span<const std::uint8_t>> nextInPlace();

    // The received bytes not yet returned as frames, from the start of the next frame: the
    // buffered ones or, once those are all returned, what is left of a lent arrival. Empty only
    // when both are.
    std::span<const std::uint8_t> buffer() const {
        return head_ < storage_.size() ? std::span(storage_).subspan(head_) : lent_;
    }

private:
    // Everything received has been returned: the buffer is given back, so a phone gone quiet
    // holds none.
    void drained();
    // Moves what is still to be returned to the front of the buffer.
    void compact();

    // Returned frames are skipped by moving head_ and compacted on the next append, so draining
    // many small frames from one arrival does not move the rest of the buffer once per frame.
    Bytes storage_;
    std::size_t head_ = 0;
    // What is left of a lent arrival; it follows the buffered bytes, which then hold at most the
    // one frame it completed.
    std::span<const std::uint8_t> lent_;
};

}  // namespace corvane
