#pragma once
// The helper's standard input: lines from the program, of which only "seek " followed by seconds
// means anything. The reader keeps at most 4096 bytes of an unfinished line.
#include <cstddef>
#include <string>
#include <vector>

namespace corvane::helper {

class CommandReader {
public:
    static constexpr std::size_t maxChunk = 256;
    static constexpr std::size_t maxBuffered = 4096;

    // The seconds of every "seek " line the bytes complete, in order; a line whose number can't
    // be a position (negative, not finite) still counts, as NaN, since every seek line is
    // followed by a report.
    std::vector<double> received(const char* bytes, std::size_t length);

private:
    std::string buffer_;
};

}  // namespace corvane::helper
