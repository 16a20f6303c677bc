#pragma once
// The now-playing helper's standard output as the program reads it: bytes arrive in pieces of any
// size, lines end with a line feed, and each line should be one JSON object. Lines that are not
// objects are skipped; output that runs past the cap without a line feed is dropped whole, so a
// helper gone wrong can never make the program hold more than the cap.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "CorvaneCore/link/Messages.h"

namespace corvane {

class HelperOutput {
public:
    // 32 MiB: a line with a large cover image fits many times over.
    static constexpr std::size_t maxBuffered = 32 * 1024 * 1024;

    explicit HelperOutput(std::size_t cap = maxBuffered) : cap_(cap) {}

    // The objects of every line the bytes complete, in order.
    std::vector<Message> received(std::span<const std::uint8_t> bytes);
    void clear() { buffer_.clear(); }
    std::size_t buffered() const { return buffer_.size(); }

    // One line's object, or a null value when it is not a JSON object within the nesting limit
    // of everything read from outside (`Messages::maxNesting`).
    static Message parseLine(std::string_view line);

private:
    const std::size_t cap_;
    std::string buffer_;
};

}  // namespace corvane
