#pragma once
// A bitmap image decoded from file data, as the pasteboard takes images. The stand-in reads PNG
// only, and only its header: the signature, then an intact IHDR chunk (its CRC checked) with a
// width and height of at least one pixel and a valid colour type. It offers no TIFF rendering.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

struct BitmapImage {
    std::uint32_t pixelsWide = 0;
    std::uint32_t pixelsHigh = 0;
    bool hasAlpha = false;

    // Nothing when the data is not an image this platform can decode.
    static std::optional<BitmapImage> decode(std::string_view data);
    // The image as TIFF data; nothing when no rendering can be made.
    std::optional<std::string> tiffRepresentation() const;
};

}  // namespace corvane::platform
