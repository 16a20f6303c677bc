#pragma once
// Covers made at test time with libjpeg: a picture written as a progressive JPEG, either with the
// library's usual ten scans or with one scan per coefficient of each component, as a hostile
// file has them (190 scans), which decodes to the same picture at many times the cost.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "CorvaneCore/link/Types.h"

namespace corvane::test {

enum class ScanScript { simple, coefficientByCoefficient };

inline Bytes progressiveCoverJPEG(unsigned size, ScanScript script) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = size;
    info.image_height = size;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    std::vector<jpeg_scan_info> scans;
    if (script == ScanScript::simple) {
        jpeg_simple_progression(&info);
    } else {
        jpeg_scan_info dc{};
        dc.comps_in_scan = 3;
        for (int c = 0; c < 3; ++c) dc.component_index[c] = c;
        scans.push_back(dc);
        for (int k = 1; k < DCTSIZE2; ++k)
            for (int c = 0; c < 3; ++c) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = c;
                ac.Ss = k;
                ac.Se = k;
                scans.push_back(ac);
            }
        info.scan_info = scans.data();
        info.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(size * 3);
    while (info.next_scanline < info.image_height) {
        const unsigned y = info.next_scanline;
        for (unsigned x = 0; x < size; ++x) {
            row[x * 3] = static_cast<JSAMPLE>(x * 255 / size);
            row[x * 3 + 1] = static_cast<JSAMPLE>(y * 255 / size);
            row[x * 3 + 2] = static_cast<JSAMPLE>((x / 16 + y / 16) % 2 ? 200 : 40);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

}  // namespace corvane::test
