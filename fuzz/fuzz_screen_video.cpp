// Screen Video v1/v2 packets: decoded alone and as a delta against their own result.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/video_decoder.hpp"

namespace eng = kavriconverter_lib::engine;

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
