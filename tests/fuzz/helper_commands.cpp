// The now-playing helper's reader of its standard input fed arbitrary bytes in pieces of at most
// 256, as it reads them. It must never hold more than its cap, and every seek it gives is either
// a position (finite, not negative) or NaN.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>

#include "CorvaneNowPlaying/Commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::helper::CommandReader;
    FuzzedDataProvider input(data, size);
    CommandReader reader;
    while (input.remaining_bytes() > 0) {
        auto piece = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(1, CommandReader::maxChunk));
        for (double seconds : reader.received(piece.data(), piece.size()))
            if (!std::isnan(seconds) && (!std::isfinite(seconds) || seconds < 0)) std::abort();
    }
    return 0;
}
