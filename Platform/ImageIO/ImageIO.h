#pragma once
// Image I/O as the program uses it for cover art: make an image source from bytes, take a
// thumbnail of its first image no larger than a given size on its longer side, and write an image
// as JPEG in memory. PNG and JPEG are read (libpng, libjpeg-turbo); anything else is no image.
//
// Untrusted bytes are safe here: the size an image claims is checked before any pixel is decoded
// (at most `maxPixels`), the libraries' errors end the call with no result, and neither library
// jumps through this program's frames.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace corvane::platform::ImageIO {

// An image in 8-bit RGB, row after row.
struct Image {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// 16 megapixels (4096 by 4096): beyond any cover; a PNG is decoded whole, three bytes a pixel.
inline constexpr std::uint64_t maxPixels = 16 * 1024 * 1024;

// What ends a decode early, with no image: a progressive JPEG that reaches more scans than
// `maxScans` (0: any number), or `expired` answering true. Both are looked at as the decoder goes,
// scan by scan and row by row, so a hostile file is given up on within one row's work. `expired`
// is called between the decoder's own frames, where nothing may unwind: it must not throw.
struct DecodeLimits {
    int maxScans = 0;
    std::function<bool()> expired;
};

class ImageSource {
public:
    // None when the bytes are not a PNG or JPEG image, or claim more than `maxPixels`.
    static std::optional<ImageSource> make(std::span<const std::uint8_t> bytes);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }

    // The whole image shrunk (never enlarged) to at most `maxPixelSize` on its longer side, each
    // pixel the average of the ones it covers; none when the data turns out broken or the decode
    // passes `limits`.
    std::optional<Image> thumbnail(std::size_t maxPixelSize, const DecodeLimits& limits = {}) const;

private:
    enum class Kind { png, jpeg };
    ImageSource(Kind kind, std::span<const std::uint8_t> bytes, std::size_t width, std::size_t height)
        : kind_(kind), bytes_(bytes), width_(width), height_(height) {}
    Kind kind_;
    std::span<const std::uint8_t> bytes_;  // the caller's, kept alive by the caller
    std::size_t width_;
    std::size_t height_;
};

// Baseline JPEG at `quality` (0 to 1); none when the encoder fails.
std::optional<std::vector<std::uint8_t>> jpegData(const Image& image, double quality);

}  // namespace corvane::platform::ImageIO
