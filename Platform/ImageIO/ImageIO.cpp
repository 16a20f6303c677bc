#include "Platform/ImageIO/ImageIO.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace corvane::platform::ImageIO {

namespace {

// Rows come in one at a time at their full width and are summed into the cells of the smaller
// image they fall in; memory is one row of the source and the small image.
struct BoxShrink {
    std::size_t sourceWidth, sourceHeight, width, height;
    std::vector<std::uint64_t> sums;  // three per cell
    std::vector<std::uint32_t> counts;

    BoxShrink(std::size_t sw, std::size_t sh, std::size_t maxSide) : sourceWidth(sw), sourceHeight(sh) {
        const std::size_t longer = sw > sh ? sw : sh;
        if (longer <= maxSide) {
            width = sw;
            height = sh;
        } else {
            width = sw * maxSide / longer;
            height = sh * maxSide / longer;
        }
        if (width == 0) width = 1;
        if (height == 0) height = 1;
        sums.assign(width * height * 3, 0);
        counts.assign(width * height, 0);
    }

    // Never throws: it is called between the decoder's calls, where nothing may unwind.
    void row(std::size_t y, const std::uint8_t* rgb) noexcept {
        const std::size_t ty = y * height / sourceHeight;
        for (std::size_t x = 0; x < sourceWidth; ++x) {
            const std::size_t cell = ty * width + x * width / sourceWidth;
            sums[cell * 3] += rgb[x * 3];
            sums[cell * 3 + 1] += rgb[x * 3 + 1];
            sums[cell * 3 + 2] += rgb[x * 3 + 2];
            ++counts[cell];
        }
    }

    Image image() const {
        Image out{width, height, std::vector<std::uint8_t>(width * height * 3)};
        for (std::size_t cell = 0; cell < width * height; ++cell) {
            const std::uint64_t n = counts[cell] ? counts[cell] : 1;
            for (int c = 0; c < 3; ++c)
                out.rgb[cell * 3 + c] = static_cast<std::uint8_t>((sums[cell * 3 + c] + n / 2) / n);
        }
        return out;
    }
};

// ---- JPEG ----
// libjpeg reports errors through error_exit, which must not return. It jumps back to the
// setjmp of the function that called into the library; those functions keep only plain values
// alive across the call, so no destructor is ever skipped.

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf back;
    bool corrupt = false;  // a warning about the data: cut short or damaged
};

extern "C" void jpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1);
}
// libjpeg goes on after damaged or missing data, filling in grey; a cover like that is refused.
extern "C" void jpegQuiet(j_common_ptr info, int level) {
    if (level < 0) reinterpret_cast<JpegError*>(info->err)->corrupt = true;
}
extern "C" void jpegNoOutput(j_common_ptr) {}

// Called by the decoder between scans and between rows: ends the decode, as an error would, once
// the file has more scans than allowed or the caller's time is up. A progressive file may hold
// thousands of scans, each walked over the whole image, and nothing else in the library bounds them.
struct JpegProgress {
    jpeg_progress_mgr manager;
    const DecodeLimits* limits;
};

extern "C" void jpegProgress(j_common_ptr info) {
    const DecodeLimits& limits = *reinterpret_cast<JpegProgress*>(info->progress)->limits;
    const int scans = reinterpret_cast<j_decompress_ptr>(info)->input_scan_number;
    if ((limits.maxScans > 0 && scans > limits.maxScans) || (limits.expired && limits.expired()))
        std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1);
}

void quietErrors(JpegError& error) {
    jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegErrorExit;
    error.manager.emit_message = jpegQuiet;
    error.manager.output_message = jpegNoOutput;
}

bool jpegSize(const std::uint8_t* data, std::size_t size, std::size_t* width, std::size_t* height) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = &error.manager;
    quietErrors(error);
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    *width = info.image_width;
    *height = info.image_height;
    jpeg_destroy_decompress(&info);
    return true;
}

// `row` is room for one output row of the full width; the decoder scales by a power of two down
// to no less than twice the wanted size, and the box shrink does the rest.
bool jpegDecode(const std::uint8_t* data, std::size_t size, std::size_t maxSide, BoxShrink** shrink,
                std::uint8_t* row, std::size_t rowBytes, const DecodeLimits* limits) {
    jpeg_decompress_struct info;
    JpegError error;
    JpegProgress progress{};
    progress.manager.progress_monitor = jpegProgress;
    progress.limits = limits;
    info.err = &error.manager;
    quietErrors(error);
    if (setjmp(error.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.progress = &progress.manager;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    const std::size_t longer = info.image_width > info.image_height ? info.image_width : info.image_height;
    unsigned denominator = 1;
    while (denominator < 8 && longer / (denominator * 2) >= maxSide * 2) denominator *= 2;
    info.scale_num = 1;
    info.scale_denom = denominator;
    jpeg_start_decompress(&info);
    if (info.output_components != 3 || info.output_width * 3u > rowBytes) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    BoxShrink* s = shrink[denominator == 1 ? 0 : denominator == 2 ? 1 : denominator == 4 ? 2 : 3];
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row};
        const std::size_t y = info.output_scanline;
        if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
        s->row(y, row);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return !error.corrupt;
}

bool jpegEncode(const Image* image, int quality, unsigned char** out, unsigned long* outSize) {
    jpeg_compress_struct info;
    JpegError error;
    info.err = &error.manager;
    quietErrors(error);
    if (setjmp(error.back)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = static_cast<JDIMENSION>(image->width);
    info.image_height = static_cast<JDIMENSION>(image->height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(image->rgb.data() + info.next_scanline * image->width * 3)};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// ---- PNG ----
// Read through libpng's simplified interface, which keeps its error jumps inside the library and
// answers failure with a return value.

bool pngSize(const std::uint8_t* data, std::size_t size, std::size_t* width, std::size_t* height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    *width = image.width;
    *height = image.height;
    png_image_free(&image);
    return true;
}

bool pngDecode(const std::uint8_t* data, std::size_t size, BoxShrink& shrink) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels;
    try {
        pixels.resize(PNG_IMAGE_SIZE(image));
    } catch (const std::bad_alloc&) {
        png_image_free(&image);
        return false;
    }
    // Transparent parts are shown on white, as a cover on a light page.
    png_color white{255, 255, 255};
    if (!png_image_finish_read(&image, &white, pixels.data(), 0, nullptr)) return false;
    for (std::size_t y = 0; y < image.height; ++y) shrink.row(y, pixels.data() + y * image.width * 3);
    return true;
}

bool isPNG(std::span<const std::uint8_t> b) {
    return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}
bool isJPEG(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

}  // namespace

std::optional<ImageSource> ImageSource::make(std::span<const std::uint8_t> bytes) {
    std::size_t width = 0, height = 0;
    Kind kind;
    if (isPNG(bytes)) {
        if (!pngSize(bytes.data(), bytes.size(), &width, &height)) return std::nullopt;
        kind = Kind::png;
    } else if (isJPEG(bytes)) {
        if (!jpegSize(bytes.data(), bytes.size(), &width, &height)) return std::nullopt;
        kind = Kind::jpeg;
    } else {
        return std::nullopt;
    }
    if (width == 0 || height == 0 || std::uint64_t(width) * height > maxPixels) return std::nullopt;
    return ImageSource(kind, bytes, width, height);
}

std::optional<Image> ImageSource::thumbnail(std::size_t maxPixelSize, const DecodeLimits& limits) const {
    if (maxPixelSize == 0) return std::nullopt;
    if (kind_ == Kind::png) {
        // libpng's simplified reading has no place to stop midway; the decode is bounded by the
        // pixels allowed, and one whose time is already up is not begun.
        if (limits.expired && limits.expired()) return std::nullopt;
        BoxShrink shrink(width_, height_, maxPixelSize);
        if (!pngDecode(bytes_.data(), bytes_.size(), shrink)) return std::nullopt;
        return shrink.image();
    }
    // The scaled size for each denominator the decoder may choose, rounded up as libjpeg does.
    auto scaled = [&](std::size_t v, std::size_t d) { return (v + d - 1) / d; };
    BoxShrink by1(width_, height_, maxPixelSize), by2(scaled(width_, 2), scaled(height_, 2), maxPixelSize),
        by4(scaled(width_, 4), scaled(height_, 4), maxPixelSize), by8(scaled(width_, 8), scaled(height_, 8), maxPixelSize);
    BoxShrink* shrinks[4] = {&by1, &by2, &by4, &by8};
    std::vector<std::uint8_t> row(width_ * 3);
    if (!jpegDecode(bytes_.data(), bytes_.size(), maxPixelSize, shrinks, row.data(), row.size(), &limits))
        return std::nullopt;
    // The decoder picked one; it is the one with rows in it.
    for (auto* s : shrinks)
        for (auto count : s->counts)
            if (count) return s->image();
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> jpegData(const Image& image, double quality) {
    if (image.width == 0 || image.height == 0 || image.rgb.size() != image.width * image.height * 3) return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int q = static_cast<int>(quality * 100 + 0.5);
    const bool done = jpegEncode(&image, q < 1 ? 1 : q > 100 ? 100 : q, &out, &size);
    std::optional<std::vector<std::uint8_t>> result;
    if (done && out) result.emplace(out, out + size);
    std::free(out);
    return result;
}

}  // namespace corvane::platform::ImageIO
