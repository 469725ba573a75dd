// Fixtures for the video decoder tests: FLV packet reading, FFmpeg reference decodes and a
// small Screen Video v1 packet writer for hand-made frames.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace video_test {

// A file that cannot be opened gives an empty vector and no test failure, so callers must check
// the size where it matters.
inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One video tag of an FLV file, reduced to its key-frame mark and codec data.
struct FlvPacket {
    bool key = false;
    std::vector<uint8_t> data;  // the codec packet, without the FLV frame-type byte
};

// The video packets of an FLV file, in file order.
inline std::vector<FlvPacket> flv_video_packets(const std::filesystem::path& path) {
    std::vector<uint8_t> d = read_bytes(path);
    std::vector<FlvPacket> packets;
    // The tags start after the 9-byte FLV header and the 4-byte size field that precedes the first
    // tag.
    size_t p = 13;
    while (p + 11 <= d.size()) {
        uint8_t type = d[p];
        // The body size is 24 bits, high byte first: 00 01 02 is 258. It does not count the
        // 11-byte tag header.
        size_t size = (size_t(d[p + 1]) << 16) | (size_t(d[p + 2]) << 8) | d[p + 3];
        // A tag cut off by the end of the file stops the walk; the packets found before it are
        // kept.
        if (p + 11 + size > d.size()) break;
        // Type 9 is video. A body of one byte holds only the frame-type byte and so has no packet
        // to give.
        if (type == 9 && size > 1) {
            FlvPacket pk;
            // The high four bits are the frame type, the low four the codec: 0x13 is a key frame,
            // 0x23 is not.
            pk.key = (d[p + 11] >> 4) == 1;
            pk.data.assign(d.begin() + long(p + 12), d.begin() + long(p + 11 + size));
            packets.push_back(std::move(pk));
        }
        // Steps over the header, the body and the 4-byte size that follows each tag.
        p += 11 + size + 4;
    }
    return packets;
}

// Single quotes keep spaces and other shell characters literal, for paths that hold no single
// quote themselves.
inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs ffmpeg with the given arguments (fixed strings), output discarded.
inline void ffmpeg(const std::string& args) {
    std::filesystem::path exe = kavri_test::require_program("ffmpeg");
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure.
    ASSERT_FALSE(exe.empty());
    int rc = kavri_test::run_shell(quote(exe) + " -hide_banner -loglevel error -nostdin -y " + args);
    ASSERT_EQ(rc, 0) << "ffmpeg " << args;
}

// FFmpeg's own decode of the first video stream as RGBA frames of width x height.
inline std::vector<std::vector<uint8_t>> ffmpeg_rgba_frames(const std::filesystem::path& input,
                                                            const std::filesystem::path& raw, uint32_t width,
                                                            uint32_t height, const std::string& map = "0:v:0") {
    ffmpeg("-i " + quote(input) + " -map " + map + " -f rawvideo -pix_fmt rgba " + quote(raw));
    std::vector<uint8_t> all = read_bytes(raw);
    size_t frame = size_t(width) * height * 4;
    std::vector<std::vector<uint8_t>> frames;
    // A zero frame size would never advance, hence the first condition. A partial frame at the end
    // is dropped: 40 bytes of 2 x 2 video, 16 bytes a frame, give two frames.
    for (size_t o = 0; frame && o + frame <= all.size(); o += frame)
        frames.emplace_back(all.begin() + long(o), all.begin() + long(o + frame));
    return frames;
}

// The buffer starts at zlib's worst-case size; compress then sets size to the bytes really
// written, and the rest is cut off.
inline std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress(out.data(), &size, raw.data(), uLong(raw.size())), Z_OK);
    out.resize(size);
    return out;
}

// A Screen Video v1 packet of an RGBA image (rows top-down). changed[i] false writes block i
// (grid order: bottom row first) with size 0; an empty list writes every block.
inline std::vector<uint8_t> sv1_packet(uint32_t width, uint32_t height, uint32_t block_w, uint32_t block_h,
                                       const std::vector<uint8_t>& rgba, const std::vector<bool>& changed = {}) {
    // Each pair of bytes holds block size / 16 - 1 in the top 4 bits and the image size in the
    // other 12. Width 300 with 32-pixel blocks gives 0x11 0x2C. Block sizes must therefore be
    // multiples of 16 from 16 to 256, and the image at most 4095 each way.
    std::vector<uint8_t> out = {uint8_t(((block_w / 16 - 1) << 4) | (width >> 8)), uint8_t(width & 0xFF),
                                uint8_t(((block_h / 16 - 1) << 4) | (height >> 8)), uint8_t(height & 0xFF)};
    // Rounds up so that a partial block at the edge counts: width 100 in blocks of 32 gives 4
    // columns, the last one 4 pixels wide.
    uint32_t cols = (width + block_w - 1) / block_w, rows = (height + block_h - 1) / block_h;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            size_t index = size_t(r) * cols + c;
            // A list that is not empty needs an entry for every block, cols * rows in all.
            if (!changed.empty() && !changed[index]) {
                out.push_back(0);
                out.push_back(0);
                continue;
            }
            uint32_t x0 = c * block_w, yb = r * block_h;
            uint32_t bw = std::min(block_w, width - x0), bh = std::min(block_h, height - yb);
            std::vector<uint8_t> bgr;
            for (uint32_t k = 0; k < bh; ++k) {
                // The format stores rows bottom-up while the image is top-down: with height 10,
                // the first row of the first block is image row 9.
                uint32_t y = height - 1 - (yb + k);
                for (uint32_t x = x0; x < x0 + bw; ++x) {
                    const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
                    // Pixels are stored as blue, green, red; the alpha value is left out.
                    bgr.push_back(p[2]);
                    bgr.push_back(p[1]);
                    bgr.push_back(p[0]);
                }
            }
            std::vector<uint8_t> z = zlib_compress(bgr);
            // The size field is 16 bits, high byte first, so a compressed block must stay below
            // 65536 bytes.
            out.push_back(uint8_t(z.size() >> 8));
            out.push_back(uint8_t(z.size()));
            out.insert(out.end(), z.begin(), z.end());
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
            // Red moves by 7 per column and green by 5 per row, both modulo 256, so a shifted,
            // mirrored or swapped block shows up in a comparison. The seed gives different images
            // for successive frames.
            p[0] = uint8_t(x * 7 + seed);
            p[1] = uint8_t(y * 5 + seed * 3);
            p[2] = uint8_t((x ^ y) + seed);
            p[3] = 255;
        }
    return img;
}

// ---- SWF files ----

// A tag with the long header form.
inline std::vector<uint8_t> swf_tag(uint16_t code, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    // A length field of 0x3F announces the 32-bit length that follows, whatever the body size.
    // Code 61 gives 0x0F7F, written as 7F 0F.
    uint16_t head = uint16_t((code << 6) | 0x3F);
    uint32_t size = uint32_t(body.size());
    out = {uint8_t(head), uint8_t(head >> 8), uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
           uint8_t(size >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Low byte first, as SWF stores integers; bits above the sixteenth are dropped.
inline void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// An uncompressed SWF 10 of the given stage size (pixels, each below 1638) holding the tags.
inline std::vector<uint8_t> fws_file(uint32_t width, uint32_t height, uint16_t frames,
                                     const std::vector<std::vector<uint8_t>>& tags) {
    // The last four bytes are a placeholder for the file length, filled in once everything is
    // appended.
    std::vector<uint8_t> out = {'F', 'W', 'S', 10, 0, 0, 0, 0};
    // RECT with 16-bit fields: 0, width*20, 0, height*20.
    std::vector<bool> bits;
    auto put_bits = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    // The first five bits give the width of the four fields: 5 + 4 * 16 is 69 bits, padded to 72,
    // so the rectangle takes 9 bytes.
    put_bits(16, 5);
    for (uint32_t v : {0u, width * 20, 0u, height * 20}) put_bits(v, 16);
    while (bits.size() % 8) bits.push_back(false);
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t j = 0; j < 8; ++j) byte = uint8_t((byte << 1) | bits[i + j]);
        out.push_back(byte);
    }
    // The frame rate is 8.8 fixed point, here 10 frames a second.
    put16(out, 10 << 8);
    put16(out, frames);
    for (const auto& t : tags) out.insert(out.end(), t.begin(), t.end());
    // Two zero bytes form the End tag: code 0, length 0.
    out.push_back(0);
    out.push_back(0);
    uint32_t len = uint32_t(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(len >> (8 * i));
    return out;
}

// Offset of the first tag of an FWS file.
inline size_t fws_tags_offset(const std::vector<uint8_t>& fws) {
    // The field width sits in the top five bits of byte 8. For a file from fws_file it is 16: 8
    // header bytes, 9 for the rectangle, 4 for frame rate and count, so the tags start at 21.
    uint32_t nbits = fws[8] >> 3;
    return 8 + (5 + 4 * nbits + 7) / 8 + 4;
}

inline std::vector<uint8_t> insert_after_header(const std::vector<uint8_t>& fws, const std::vector<uint8_t>& tag) {
    std::vector<uint8_t> out = fws;
    out.insert(out.begin() + long(fws_tags_offset(fws)), tag.begin(), tag.end());
    // The header's length field covers the whole file, so it must be written again after the
    // insertion.
    uint32_t len = uint32_t(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(len >> (8 * i));
    return out;
}

// A 4 x 4 DefineBitsLossless (32-bit ARGB) bitmap.
inline std::vector<uint8_t> bitmap_tag(uint16_t id) {
    std::vector<uint8_t> body;
    put16(body, id);
    // Format 5 means 32-bit pixels, so no palette size follows the dimensions and the rows need no
    // padding.
    body.push_back(5);
    put16(body, 4);
    put16(body, 4);
    std::vector<uint8_t> argb;
    // Sixteen equal opaque pixels, alpha byte first.
    for (int i = 0; i < 16; ++i) argb.insert(argb.end(), {255, 200, 30, 60});
    auto z = zlib_compress(argb);
    body.insert(body.end(), z.begin(), z.end());
    return swf_tag(20, body);
}

// The codec number must fit the packets later sent with video_frame_tag under the same id. The
// zero byte before it holds the stream's flags.
inline std::vector<uint8_t> define_video_stream(uint16_t id, uint16_t frames, uint16_t w, uint16_t h, uint8_t codec) {
    std::vector<uint8_t> body;
    put16(body, id);
    put16(body, frames);
    put16(body, w);
    put16(body, h);
    body.push_back(0);
    body.push_back(codec);
    return swf_tag(60, body);
}

// The data goes in unchanged, so pass a bare codec packet such as FlvPacket::data or the result of
// sv1_packet.
inline std::vector<uint8_t> video_frame_tag(uint16_t id, uint16_t frame, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    put16(body, id);
    put16(body, frame);
    body.insert(body.end(), data.begin(), data.end());
    return swf_tag(61, body);
}

// Only what follows the first 8 bytes is compressed. The length field keeps the uncompressed size,
// as the format wants, so only the signature letter changes.
inline std::vector<uint8_t> to_cws(const std::vector<uint8_t>& fws) {
    std::vector<uint8_t> out(fws.begin(), fws.begin() + 8);
    out[0] = 'C';
    auto z = zlib_compress(std::vector<uint8_t>(fws.begin() + 8, fws.end()));
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

// ZWS: header, UI32 compressed length, the 5 LZMA property bytes, the LZMA data.
inline std::vector<uint8_t> to_zws(const std::vector<uint8_t>& fws) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream strm = LZMA_STREAM_INIT;
    // This encoder writes the .lzma file form, whose 13-byte header is taken apart below.
    EXPECT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
    std::vector<uint8_t> alone(fws.size() + fws.size() / 2 + 1024);
    strm.next_in = fws.data() + 8;
    strm.avail_in = fws.size() - 8;
    strm.next_out = alone.data();
    strm.avail_out = alone.size();
    // All input is given at once and a single call must finish the stream, which is why the output
    // buffer is larger than the input.
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    alone.resize(alone.size() - strm.avail_out);
    lzma_end(&strm);
    // .lzma: 5 property bytes, 8 size bytes, data.
    std::vector<uint8_t> out(fws.begin(), fws.begin() + 8);
    out[0] = 'Z';
    // The ZWS length counts the LZMA data alone, without the property bytes: an encoder output of
    // 113 bytes gives 100.
    uint32_t compressed = uint32_t(alone.size() - 13);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(compressed >> (8 * i)));
    out.insert(out.end(), alone.begin(), alone.begin() + 5);
    // Skips the 8-byte size field, which ZWS does not have.
    out.insert(out.end(), alone.begin() + 13, alone.end());
    return out;
}

}  // namespace video_test
