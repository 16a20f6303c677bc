// Cover art shrunk from arbitrary bytes, as a PNG or a JPEG by their first bytes: a damaged or
// hostile image must give no art, never a crash, a jump through the program's frames or an
// image larger than a push carries. The decode runs with the program's scan limit, so a progressive
// file with a great many scans ends early here as it does there.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CorvaneConsoleMac/facilities/CoverArt.h"
#include "CorvaneCore/facilities/NowPlaying.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the signature the rest is given, so both decoders are reached.
    static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
    std::vector<std::uint8_t> bytes;
    if (data[0] & 1)
        bytes.assign(png, png + sizeof png);
    else
        bytes.assign(jpeg, jpeg + sizeof jpeg);
    bytes.insert(bytes.end(), data + 1, data + size);
    auto small = corvane::CoverArt::smallJPEG(bytes);
    if (small && small->size() > corvane::NowPlayingTracker::maxArtBytes) std::abort();
    return 0;
}
