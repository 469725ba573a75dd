// Fixtures for the video decoder tests: FLV packet reading, FFmpeg reference decodes and a
// small Screen Video v1 packet writer for hand-made frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace video_test {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct FlvPacket {
    bool key = false;
    std::vector<uint8_t> data;  // the codec packet, without the FLV frame-type byte
};

// The video packets of an FLV file, in file order.
inline std::vector<FlvPacket> flv_video_packets(const std::filesystem::path& path) {
    std::vector<uint8_t> d = read_bytes(path);
    std::vector<FlvPacket> packets;
    size_t p = 13;
    while (p + 11 <= d.size()) {
        uint8_t type = d[p];
        size_t size = (size_t(d[p + 1]) << 16) | (size_t(d[p + 2]) << 8) | d[p + 3];
        if (p + 11 + size > d.size()) break;
        if (type == 9 && size > 1) {
            FlvPacket pk;
            pk.key = (d[p + 11] >> 4) == 1;
            pk.data.assign(d.begin() + long(p + 12), d.begin() + long(p + 11 + size));
            packets.push_back(std::move(pk));
        }
        p += 11 + size + 4;
    }
    return packets;
}

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs ffmpeg with the given arguments (fixed strings), output discarded.
inline void ffmpeg(const std::string& args) {
    std::filesystem::path exe = kavri_test::require_program("ffmpeg");
    ASSERT_FALSE(exe.empty());
    int rc = kavri_test::run_shell(quote(exe) + " -hide_banner -loglevel error -nostdin -y " + args);
    ASSERT_EQ(rc, 0) << "ffmpeg " << args;
}

// An FFmpeg test-pattern clip ("testsrc", 10 frames a second) encoded with the given codec.
inline void testsrc(const std::filesystem::path& out, const std::string& codec, const std::string& size,
                    const std::string& seconds, const std::string& extra = "") {
    ffmpeg("-f lavfi -i testsrc=size=" + size + ":rate=10 -t " + seconds + " -c:v " + codec + " " + extra + " " +
           quote(out));
}

// FFmpeg's own decode of the first video stream as RGBA frames of width x height.
inline std::vector<std::vector<uint8_t>> ffmpeg_rgba_frames(const std::filesystem::path& input,
                                                            const std::filesystem::path& raw, uint32_t width,
                                                            uint32_t height, const std::string& map = "0:v:0") {
    ffmpeg("-i " + quote(input) + " -map " + map + " -f rawvideo -pix_fmt rgba " + quote(raw));
    std::vector<uint8_t> all = read_bytes(raw);
    size_t frame = size_t(width) * height * 4;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t o = 0; frame && o + frame <= all.size(); o += frame)
        frames.emplace_back(all.begin() + long(o), all.begin() + long(o + frame));
    return frames;
}

inline std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out = kavri_test::swf::zlib_compress(raw);
    EXPECT_FALSE(out.empty());
    return out;
}

inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A Screen Video block: its 16-bit big-endian size, then its bytes.
inline std::vector<uint8_t> sized_block(const std::vector<uint8_t>& payload) {
    return cat({uint8_t(payload.size() >> 8), uint8_t(payload.size())}, payload);
}

// A Screen Video v1 packet of an RGBA image (rows top-down). changed[i] false writes block i
// (grid order: bottom row first) with size 0; an empty list writes every block.
inline std::vector<uint8_t> sv1_packet(uint32_t width, uint32_t height, uint32_t block_w, uint32_t block_h,
                                       const std::vector<uint8_t>& rgba, const std::vector<bool>& changed = {}) {
    std::vector<uint8_t> out = {uint8_t(((block_w / 16 - 1) << 4) | (width >> 8)), uint8_t(width & 0xFF),
                                uint8_t(((block_h / 16 - 1) << 4) | (height >> 8)), uint8_t(height & 0xFF)};
    uint32_t cols = (width + block_w - 1) / block_w, rows = (height + block_h - 1) / block_h;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            size_t index = size_t(r) * cols + c;
            if (!changed.empty() && !changed[index]) {
                out.push_back(0);
                out.push_back(0);
                continue;
            }
            uint32_t x0 = c * block_w, yb = r * block_h;
            uint32_t bw = std::min(block_w, width - x0), bh = std::min(block_h, height - yb);
            std::vector<uint8_t> bgr;
            for (uint32_t k = 0; k < bh; ++k) {
                uint32_t y = height - 1 - (yb + k);
                for (uint32_t x = x0; x < x0 + bw; ++x) {
                    const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
                    bgr.push_back(p[2]);
                    bgr.push_back(p[1]);
                    bgr.push_back(p[0]);
                }
            }
            out = cat(std::move(out), sized_block(zlib_compress(bgr)));
        }
    }
    return out;
}

// An opaque RGBA test image whose every pixel differs from its neighbours.
inline std::vector<uint8_t> pattern_image(uint32_t width, uint32_t height, uint8_t seed) {
    std::vector<uint8_t> img(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = img.data() + (size_t(y) * width + x) * 4;
            p[0] = uint8_t(x * 7 + seed);
            p[1] = uint8_t(y * 5 + seed * 3);
            p[2] = uint8_t((x ^ y) + seed);
            p[3] = 255;
        }
    return img;
}

// ---- SWF files (through the SWF test writer) ----

namespace tw = kavri_test::swf;

// An SWF 10 of the given stage size holding the tags (framed), ended by End.
inline std::vector<uint8_t> fws_file(uint32_t width, uint32_t height, uint16_t frames, const std::vector<uint8_t>& tags) {
    tw::MovieWriter movie;
    movie.frame_size = {0, int32_t(width * 20), 0, int32_t(height * 20)};
    movie.frame_rate = 10 << 8;
    movie.frame_count = frames;
    movie.tags = tags;
    movie.end();
    return movie.fws();
}

// Offset of the first tag of an FWS file.
inline size_t fws_tags_offset(const std::vector<uint8_t>& fws) {
    uint32_t nbits = fws[8] >> 3;
    return 8 + (5 + 4 * nbits + 7) / 8 + 4;
}

inline std::vector<uint8_t> insert_after_header(const std::vector<uint8_t>& fws, const std::vector<uint8_t>& tag) {
    std::vector<uint8_t> out = fws;
    out.insert(out.begin() + long(fws_tags_offset(fws)), tag.begin(), tag.end());
    uint32_t len = uint32_t(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(len >> (8 * i));
    return out;
}

// A framed 4 x 4 DefineBitsLossless (32-bit ARGB) bitmap.
inline std::vector<uint8_t> bitmap_tag(uint16_t id) {
    std::vector<uint8_t> argb;
    for (int i = 0; i < 16; ++i) argb.insert(argb.end(), {255, 200, 30, 60});
    tw::model::DefineBitsLossless bitmap{.version = 1, .id = id, .format = 5, .width = 4, .height = 4,
                                         .color_table_size = 0, .data = zlib_compress(argb)};
    return tw::frame_tag(tw::encode(bitmap));
}

inline std::vector<uint8_t> define_video_stream(uint16_t id, uint16_t frames, uint16_t w, uint16_t h, uint8_t codec) {
    tw::model::DefineVideoStream def{.id = id, .num_frames = frames, .width = w, .height = h, .deblocking = 0,
                                     .smoothing = false, .codec = codec};
    return tw::frame_tag(tw::encode(def));
}

inline std::vector<uint8_t> video_frame_tag(uint16_t id, uint16_t frame, const std::vector<uint8_t>& data) {
    return tw::frame_tag(tw::encode(tw::model::VideoFrame{.stream_id = id, .frame_num = frame, .data = data}));
}

inline std::vector<uint8_t> show_frame_tag() { return tw::frame_tag(1, {}); }

inline std::vector<uint8_t> to_cws(const std::vector<uint8_t>& fws) { return tw::to_cws(fws); }
inline std::vector<uint8_t> to_zws(const std::vector<uint8_t>& fws) { return tw::to_zws(fws); }

}  // namespace video_test
