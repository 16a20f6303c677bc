#pragma once
// Cover art made small enough for a push: a JPEG of at most 9216 bytes, tried at 160, 128 and 96
// pixels on the longer side with falling quality, each from the full image.
#include <cstdint>
#include <optional>
#include <span>

#include "CorvaneCore/link/Types.h"

namespace corvane::CoverArt {

// None when the bytes are no PNG or JPEG image, are broken, or stay above the size at 96 pixels.
std::optional<Bytes> smallJPEG(std::span<const std::uint8_t> bytes);

}  // namespace corvane::CoverArt
