// Screen Video v1/v2 packets: decoded alone and as a delta against their own result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/media/video_decoder.hpp"

#include "fuzz_seeds.hpp"

namespace eng = kavriconverter_lib::engine;

namespace {

// A 20 x 18 packet of 16 x 16 blocks (grid 2 x 2); v2 adds the frame flags and block flags.
std::vector<uint8_t> seed_packet(bool v2, uint8_t block_flags) {
    std::vector<uint8_t> out = {0x00, 20, 0x00, 18};
    if (v2) out.push_back(0);
    const uint32_t widths[] = {16, 4, 16, 4}, heights[] = {16, 16, 2, 2};
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> px;
        for (uint32_t p = 0; p < widths[i] * heights[i]; ++p) {
            if (v2 && (block_flags & 0x10)) {
                px.push_back(p % 2 ? 0x85 : 0x12);  // hybrid: a palette index or a 15-bit colour
                if (p % 2) px.push_back(0x3C);
            } else {
                px.insert(px.end(), {uint8_t(p), uint8_t(i * 40), uint8_t(200 - p)});
            }
        }
        std::vector<uint8_t> block;
        if (v2) block.push_back(block_flags);
        auto z = kavri_test::swf::zlib_compress(px);
        block.insert(block.end(), z.begin(), z.end());
        out.push_back(static_cast<uint8_t>(block.size() >> 8));
        out.push_back(static_cast<uint8_t>(block.size()));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = kavri_fuzz::seed_dir();
    if (!dir) return 0;
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
        {"v1", seed_packet(false, 0)},
        {"v2_bgr", seed_packet(true, 0x00)},
        {"v2_hybrid", seed_packet(true, 0x10)},
    };
    for (const auto& [name, bytes] : seeds) kavri_fuzz::write_seed(dir, name, bytes);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (size < 4) return 0;
    // The stream record agrees with the header (else decode_frame refuses at once); small sizes only.
    uint16_t width = static_cast<uint16_t>(((data[0] & 0x0F) << 8) | data[1]);
    uint16_t height = static_cast<uint16_t>(((data[2] & 0x0F) << 8) | data[3]);
    if (width > 256 || height > 256) return 0;
    for (uint8_t codec : {uint8_t{3}, uint8_t{6}}) {
        eng::VideoStreamRecord stream{1, 2, width, height, codec};
        auto first = eng::VideoDecoder::decode_frame(in, stream, nullptr);
        if (first) (void)eng::VideoDecoder::decode_frame(in, stream, &*first);
    }
    return 0;
}
