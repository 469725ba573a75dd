// Bitmap payloads of SWF files: the JPEG family (image data and alpha plane) and lossless data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/document/character_bitmaps.hpp"

#include "fuzz_seeds.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = kavri_fuzz::seed_dir();
    if (dir == nullptr) return 0;
    std::vector<std::uint8_t> rgba(8 * 8 * 4, 0x80);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    if (tj != nullptr && tjCompress2(tj, rgba.data(), 8, 0, 8, TJPF_RGBA, &jpeg, &jpeg_size, TJSAMP_420, 80, 0) == 0) {
        // selector 1, split at the end of the JPEG, then an alpha plane of 64 bytes
        std::vector<std::uint8_t> seed = {1, 0, 0, 0, 0, 0};
        seed.insert(seed.end(), jpeg, jpeg + jpeg_size);
        seed[1] = static_cast<std::uint8_t>(std::min<std::size_t>(255, (seed.size() * 256) / (seed.size() + 20)));
        const auto alpha = kavri_test::swf::zlib_compress(std::vector<std::uint8_t>(64, 0x40), 9);
        seed.insert(seed.end(), alpha.begin(), alpha.end());
        kavri_fuzz::write_seed(dir, "jpeg3", seed);
        tjFree(jpeg);
    }
    if (tj != nullptr) tjDestroy(tj);
    // Colour-mapped 3 x 2 bitmap with a 2-entry table, and a 32-bit 2 x 2 one.
    std::vector<std::uint8_t> cmap = {0, 1, 3, 0, 2, 0};
    const auto cmap_data = kavri_test::swf::zlib_compress(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 1, 1, 0, 1, 0, 0, 0}, 9);
    cmap.insert(cmap.end(), cmap_data.begin(), cmap_data.end());
    kavri_fuzz::write_seed(dir, "colormap", cmap);
    std::vector<std::uint8_t> argb = {2 | 8, 0, 2, 0, 2, 0};
    const auto argb_data = kavri_test::swf::zlib_compress(std::vector<std::uint8_t>(16, 0x7F), 9);
    argb.insert(argb.end(), argb_data.begin(), argb_data.end());
    kavri_fuzz::write_seed(dir, "argb", argb);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavriconverter_lib::engine;
    if (size < 6) return 0;
    const std::span<const std::uint8_t> all(data, size);
    // First byte picks the path; the next five carry the lossless header fields.
    const std::uint8_t selector = data[0];
    if (selector & 1) {
        const std::size_t split = size > 16 ? (data[1] * size) / 256 : size;
        (void)decode_image_rgba(all.subspan(6, split > 6 ? split - 6 : 0), all.subspan(std::max<std::size_t>(split, 6)));
    } else {
        const std::uint8_t version = 1 + ((selector >> 1) & 1);
        const std::uint8_t format = 3 + ((selector >> 2) % 3);
        const std::uint16_t width = static_cast<std::uint16_t>(data[2] | ((data[3] & 0x03) << 8));
        const std::uint16_t height = static_cast<std::uint16_t>(data[4] | ((data[5] & 0x03) << 8));
        (void)decode_lossless_bitmap(version, format, data[1], width, height, all.subspan(6));
    }
    return 0;
}
