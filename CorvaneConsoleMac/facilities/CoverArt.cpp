#include "CorvaneConsoleMac/facilities/CoverArt.h"

#include "CorvaneCore/facilities/NowPlaying.h"
#include "Platform/ImageIO/ImageIO.h"

namespace corvane::CoverArt {

std::optional<Bytes> smallJPEG(std::span<const std::uint8_t> bytes) {
    auto source = platform::ImageIO::ImageSource::make(bytes);
    if (!source) return std::nullopt;
    struct Try {
        std::size_t pixels;
        double quality;
    };
    for (auto [pixels, quality] : {Try{160, 0.8}, Try{128, 0.7}, Try{96, 0.6}}) {
        auto thumbnail = source->thumbnail(pixels);
        if (!thumbnail) return std::nullopt;
        auto jpeg = platform::ImageIO::jpegData(*thumbnail, quality);
        if (!jpeg) return std::nullopt;
        if (jpeg->size() <= NowPlayingTracker::maxArtBytes) return Bytes(jpeg->begin(), jpeg->end());
    }
    return std::nullopt;
}

}  // namespace corvane::CoverArt
