/*
 * Reads a PNG's size and alpha flag from its first 33 bytes without touching pixel data. The
 * length and signature are checked first, then the chunk's own length, type and checksum; the
 * fields are read only once these pass, and any failed check yields nothing.
 */
#include "Platform/AppKit/BitmapImage.h"

#include <array>

namespace corvane::platform {

namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};

// The caller makes sure that four bytes exist from `at`. The cast keeps a byte such as 0x89 from
// being sign-extended over the higher bits; 00 00 01 00 gives 256.
std::uint32_t bigEndian(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::uint32_t crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::optional<BitmapImage> BitmapImage::decode(std::string_view data) {
    // Signature, then the IHDR chunk: length 13, type, 13 bytes of data, CRC.
    if (data.size() < 8 + 4 + 4 + 13 + 4 || data.substr(0, 8) != pngSignature) return std::nullopt;
    if (bigEndian(data, 8) != 13 || data.substr(12, 4) != "IHDR") return std::nullopt;
    // The checksum covers type and data, bytes 12 to 28, but not the length field; the stored
    // value follows at byte 29.
    if (crc32(data.substr(12, 4 + 13)) != bigEndian(data, 12 + 4 + 13)) return std::nullopt;
    BitmapImage image;
    image.pixelsWide = bigEndian(data, 16);
    image.pixelsHigh = bigEndian(data, 20);
    const auto colourType = static_cast<unsigned char>(data[25]);
    if (image.pixelsWide == 0 || image.pixelsHigh == 0) return std::nullopt;
    if (colourType != 0 && colourType != 2 && colourType != 3 && colourType != 4 && colourType != 6) return std::nullopt;
    image.hasAlpha = colourType == 4 || colourType == 6;
    return image;
}

std::optional<std::string> BitmapImage::tiffRepresentation() const { return std::nullopt; }

}  // namespace corvane::platform
