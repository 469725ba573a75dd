/*
 * Turns the video packets of an SWF into RGBA images in two ways. VideoDecoder::decode_frame
 * handles codecs 3 and 6 itself: a packet is a grid of zlib-packed blocks painted over the
 * previous image or, in version 2, over a key frame that travels from image to image by shared
 * pointer. Packets therefore have to be decoded in order, each with the image before it.
 * StreamingDecoder lets an FFmpeg child read an uncompressed temporary copy of the SWF and takes
 * raw frames from its pipe, forward only; going back needs restart. Its State owns the child, the
 * pipes and the file.
 */
#include "engine/media/video_decoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/zlib_inflate.hpp"
#include "engine/media/process_registry.hpp"
#include "ffmpeg_locator.hpp"
#include "settings.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::video_decoder";

// The default palette of Screen Video v2 hybrid blocks (0xRRGGBB).
constexpr uint32_t kScreenV2Palette[128] = {
    0x000000, 0x333333, 0x666666, 0x999999, 0xCCCCCC, 0xFFFFFF, 0x330000, 0x660000, 0x990000, 0xCC0000,
    0xFF0000, 0x003300, 0x006600, 0x009900, 0x00CC00, 0x00FF00, 0x000033, 0x000066, 0x000099, 0x0000CC,
    0x0000FF, 0x333300, 0x666600, 0x999900, 0xCCCC00, 0xFFFF00, 0x003333, 0x006666, 0x009999, 0x00CCCC,
    0x00FFFF, 0x330033, 0x660066, 0x990099, 0xCC00CC, 0xFF00FF, 0xFFFF33, 0xFFFF66, 0xFFFF99, 0xFFFFCC,
    0xFF33FF, 0xFF66FF, 0xFF99FF, 0xFFCCFF, 0x33FFFF, 0x66FFFF, 0x99FFFF, 0xCCFFFF, 0xCCCC33, 0xCCCC66,
    0xCCCC99, 0xCCCCFF, 0xCC33CC, 0xCC66CC, 0xCC99CC, 0xCCFFCC, 0x33CCCC, 0x66CCCC, 0x99CCCC, 0xFFCCCC,
    0x999933, 0x999966, 0x9999CC, 0x9999FF, 0x993399, 0x996699, 0x99CC99, 0x99FF99, 0x339999, 0x669999,
    0xCC9999, 0xFF9999, 0x666633, 0x666699, 0x6666CC, 0x6666FF, 0x663366, 0x669966, 0x66CC66, 0x66FF66,
    0x336666, 0x996666, 0xCC6666, 0xFF6666, 0x333366, 0x333399, 0x3333CC, 0x3333FF, 0x336633, 0x339933,
    0x33CC33, 0x33FF33, 0x663333, 0x993333, 0xCC3333, 0xFF3333, 0x003366, 0x336600, 0x660033, 0x006633,
    0x330066, 0x663300, 0x336699, 0x669933, 0x993366, 0x339966, 0x663399, 0x996633, 0x6699CC, 0x99CC66,
    0xCC6699, 0x66CC99, 0x9966CC, 0xCC9966, 0x99CCFF, 0xCCFF99, 0xFF99CC, 0x99FFCC, 0xCC99FF, 0xFFCC99,
    0x111111, 0x222222, 0x444444, 0x555555, 0xAAAAAA, 0xBBBBBB, 0xDDDDDD, 0xEEEEEE,
};

// The 4-byte header both versions share.
struct PacketHeader {
    uint32_t block_width;
    uint32_t width;
    uint32_t block_height;
    uint32_t height;
};

// Needs at least four bytes, which callers check first. Each 16-bit half holds a block side in its
// top four bits and an image side in the lower twelve, so a block side is 16 to 256 and an image
// side at most 4095. For example 31 40 30 F0 (hex) gives blocks of 64x64 and an image of 320x240.
PacketHeader read_header(std::span<const uint8_t> d) {
    return PacketHeader{
        .block_width = ((d[0] >> 4) + 1u) * 16u,
        .width = ((d[0] & 0x0Fu) << 8) | d[1],
        .block_height = ((d[2] >> 4) + 1u) * 16u,
        .height = ((d[2] & 0x0Fu) << 8) | d[3],
    };
}

// One block of the grid. Grid rows run from the bottom of the image; inside a block, data
// lines run from the block's bottom line upward.
struct BlockGeometry {
    uint32_t x;         // left column
    uint32_t y_bottom;  // first line counted from the image's bottom
    uint32_t w;
    uint32_t h;
};

struct Grid {
    uint32_t cols;
    uint32_t rows;
    BlockGeometry block(const PacketHeader& hd, uint32_t index) const {
        uint32_t c = index % cols;
        uint32_t r = index / cols;
        uint32_t x = c * hd.block_width;
        uint32_t yb = r * hd.block_height;
        return {x, yb, std::min(hd.block_width, hd.width - x), std::min(hd.block_height, hd.height - yb)};
    }
    uint32_t count() const { return cols * rows; }
};

Grid make_grid(const PacketHeader& hd) {
    return {(hd.width + hd.block_width - 1) / hd.block_width, (hd.height + hd.block_height - 1) / hd.block_height};
}

// Inflates at most cap bytes; null on corrupt data or a stream that ends short of cap without its
// end. A primed block is a raw deflate continuation (the encoder primed its stream with the
// dictionary and dropped that output).
std::optional<std::vector<uint8_t>> inflate_bounded(std::span<const uint8_t> in, size_t cap,
                                                    std::span<const uint8_t> dictionary, bool primed) {
    auto inflated = swf::inflate_zlib(in, {.max_output = cap, .initial_capacity = cap},
                                      {.raw = primed, .dictionary = dictionary});
    // A full buffer is enough: the block holds no more pixels than that.
    if (!inflated || (!inflated->stream_ended && inflated->data.size() < cap)) return std::nullopt;
    return std::move(inflated->data);
}

// Top-down pixel offset of line k (from the block's bottom, plus first) at column x.
size_t pixel_offset(const PacketHeader& hd, const BlockGeometry& b, uint32_t k, uint32_t x) {
    uint32_t y = hd.height - 1 - (b.y_bottom + k);
    return (static_cast<size_t>(y) * hd.width + b.x + x) * 4;
}

bool same_size(const VideoImage* image, const PacketHeader& hd) {
    return image && image->width == hd.width && image->height == hd.height &&
           image->data.size() == static_cast<size_t>(hd.width) * hd.height * 4;
}

// Blocks that a frame does not send show what this returns: the previous pixels or, for a key
// frame or without a matching previous image, zero bytes, which are black with alpha 0.
std::vector<uint8_t> start_image(const PacketHeader& hd, const VideoImage* previous, bool keyframe) {
    std::vector<uint8_t> out(static_cast<size_t>(hd.width) * hd.height * 4, 0);
    // Only an image of the same size lines up with this frame's blocks.
    if (!keyframe && same_size(previous, hd)) out = previous->data;
    return out;
}

// Writes diff_height lines of BGR triples into the block. False when the data is short.
bool put_bgr_lines(std::vector<uint8_t>& out, const PacketHeader& hd, const BlockGeometry& b, uint32_t first,
                   uint32_t lines, std::span<const uint8_t> px) {
    // Checked before the first write, so a short block leaves the image as it was; surplus bytes
    // are ignored.
    if (px.size() < static_cast<size_t>(lines) * b.w * 3) return false;
    const uint8_t* s = px.data();
    for (uint32_t k = 0; k < lines; ++k) {
        for (uint32_t x = 0; x < b.w; ++x, s += 3) {
            uint8_t* d = out.data() + pixel_offset(hd, b, first + k, x);
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255;
        }
    }
    return true;
}

// Hybrid lines: a byte with bit 7 set starts a 15-bit colour (two bytes), else it is a
// palette index. Decoded into a scratch row set first so a short block changes nothing.
bool put_hybrid_lines(std::vector<uint8_t>& out, const PacketHeader& hd, const BlockGeometry& b, uint32_t first,
                      uint32_t lines, std::span<const uint8_t> px) {
    std::vector<uint8_t> rgb(static_cast<size_t>(lines) * b.w * 3);
    size_t p = 0;
    for (size_t i = 0; i < static_cast<size_t>(lines) * b.w; ++i) {
        if (p >= px.size()) return false;
        uint8_t r, g, bl;
        if (px[p] & 0x80) {
            if (p + 1 >= px.size()) return false;
            // Bit 15 is only the marker and is masked off; five bits each of red, green and blue
            // remain. FC 00 (hex) becomes 7C00, thus red 31 with green and blue 0.
            unsigned c = ((px[p] << 8) | px[p + 1]) & 0x7FFF;
            unsigned b5 = c & 0x1F, g5 = (c >> 5) & 0x1F, r5 = c >> 10;
            // Repeating the top bits in the low ones spreads 0-31 over the full 0-255: 31 gives
            // 248 | 7 = 255 and 16 gives 128 | 4 = 132.
            r = static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
            g = static_cast<uint8_t>((g5 << 3) | (g5 >> 2));
            bl = static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
            p += 2;
        } else {
            // Bit 7 is clear here, so the index is at most 127 and stays inside the 128 entries.
            uint32_t c = kScreenV2Palette[px[p]];
            r = static_cast<uint8_t>(c >> 16);
            g = static_cast<uint8_t>(c >> 8);
            bl = static_cast<uint8_t>(c);
            p += 1;
        }
        rgb[i * 3] = bl;
        rgb[i * 3 + 1] = g;
        rgb[i * 3 + 2] = r;
    }
    return put_bgr_lines(out, hd, b, first, lines, rgb);
}

// Where one block's bytes lie, counted from the packet's start. scan_blocks fills offset and size;
// the version 2 decoder fills the rest in its checking pass and uses it in its painting pass.
struct BlockEntry {
    size_t offset = 0;   // start of the block's payload (after its size field)
    uint32_t size = 0;   // 0: unchanged
    // v2 only
    uint8_t depth = 0;
    bool diff = false;
    bool prime = false;
    uint32_t diff_start = 0;
    uint32_t diff_height = 0;
    size_t zlib_offset = 0;
    size_t zlib_size = 0;
};

// Reads the block size fields; data that ends early leaves the remaining blocks unchanged.
// False (with a warning) when a block claims more bytes than the packet holds.
bool scan_blocks(std::span<const uint8_t> data, size_t start, uint32_t count, std::vector<BlockEntry>& blocks) {
    blocks.assign(count, BlockEntry{});
    size_t p = start;
    for (uint32_t i = 0; i < count; ++i) {
        if (p + 2 > data.size()) break;
        uint32_t size = (static_cast<uint32_t>(data[p]) << 8) | data[p + 1];
        p += 2;
        // The two size bytes were just found present, so p is at most data.size() and the
        // subtraction cannot wrap.
        if (size > data.size() - p) {
            log::warn(kLogTarget, "[VideoDecoder] ScreenVideo block {} declares {} bytes but only {} remain", i, size,
                      data.size() - p);
            return false;
        }
        blocks[i].offset = p;
        blocks[i].size = size;
        p += size;
    }
    return true;
}

}  // namespace

namespace {

// The header of a packet of at least min_size bytes with a non-empty image; warns otherwise.
std::optional<PacketHeader> checked_header(std::span<const uint8_t> data, size_t min_size) {
    if (data.size() < min_size) {
        log::warn(kLogTarget, "[VideoDecoder] ScreenVideo data too short: {} bytes", data.size());
        return std::nullopt;
    }
    PacketHeader hd = read_header(data);
    // Twelve-bit sides can be 0. Such an image would give a grid without columns or rows, and
    // Grid::block divides by cols.
    if (hd.width == 0 || hd.height == 0) {
        log::warn(kLogTarget, "[VideoDecoder] Invalid video dimensions: {}x{}", hd.width, hd.height);
        return std::nullopt;
    }
    return hd;
}

}  // namespace

// Decodes a version 1 packet: the header, then a size field and zlib data per block, in grid
// order. Null means that the header or a block's size was bad; a block that merely fails to
// inflate is logged and skipped, and the frame is still returned.
std::optional<VideoImage> decode_screen_video(std::span<const uint8_t> data, const VideoImage* previous) {
    auto header = checked_header(data, 4);
    if (!header) return std::nullopt;
    const PacketHeader hd = *header;
    Grid grid = make_grid(hd);
    std::vector<BlockEntry> blocks;
    if (!scan_blocks(data, 4, grid.count(), blocks)) return std::nullopt;
    // The frame counts as a key frame when it sends all its blocks. A packet that ends early
    // leaves entries of size 0 and therefore builds on the previous image.
    bool keyframe = std::all_of(blocks.begin(), blocks.end(), [](const BlockEntry& b) { return b.size > 0; });
    log::info(kLogTarget, "[VideoDecoder] ScreenVideo V1: {}x{}, block={}x{}, grid={}x{}, keyframe={}, data={} bytes",
              hd.width, hd.height, hd.block_width, hd.block_height, grid.cols, grid.rows, keyframe, data.size());

    std::vector<uint8_t> out = start_image(hd, previous, keyframe);
    for (uint32_t i = 0; i < grid.count(); ++i) {
        const BlockEntry& e = blocks[i];
        if (e.size == 0) continue;
        BlockGeometry b = grid.block(hd, i);
        // Edge blocks are stored at their cut size, so the exact byte count is known: a 64x48
        // block inflates to 9216 bytes.
        size_t need = static_cast<size_t>(b.w) * b.h * 3;
        auto px = inflate_bounded(data.subspan(e.offset, e.size), need, {}, false);
        if (!px || !put_bgr_lines(out, hd, b, 0, b.h, *px)) {
            log::warn(kLogTarget, "[VideoDecoder] ScreenVideo block {} could not be decoded; left unchanged", i);
        }
    }
    return VideoImage{std::move(out), hd.width, hd.height, nullptr};
}

namespace {

// Why a Screen Video v2 packet gave no image.
enum class V2Failure {
    Malformed,    // damaged data, or a delta frame without its key frame
    Unsupported,  // a custom palette, an I-frame image, or priming from the current frame
};

// Works in two passes: the first checks each block that has data and finds out whether a key frame
// is needed, the second paints. A packet is refused only before the painting starts; after that, a
// block that cannot be decoded costs just itself.
std::expected<VideoImage, V2Failure> decode_v2_packet(std::span<const uint8_t> data, const VideoImage* previous) {
    auto header = checked_header(data, 5);
    if (!header) return std::unexpected(V2Failure::Malformed);
    const PacketHeader hd = *header;
    uint8_t frame_flags = data[4];
    // Bit 0 announces a custom palette and bit 1 an I-frame image; when both are set the warning
    // names the I-frame.
    if (frame_flags & 0x03) {
        log::warn(kLogTarget, "[VideoDecoder] ScreenVideoV2 frame with {} is not supported",
                  (frame_flags & 0x02) ? "an I-frame image" : "a custom palette");
        return std::unexpected(V2Failure::Unsupported);
    }
    Grid grid = make_grid(hd);
    std::vector<BlockEntry> blocks;
    if (!scan_blocks(data, 5, grid.count(), blocks)) return std::unexpected(V2Failure::Malformed);

    // Stays true only if each block is present and stands alone, neither partial nor primed. Such
    // a frame becomes the reference for later ones.
    bool keyframe = true;
    bool needs_key = false;
    for (uint32_t i = 0; i < grid.count(); ++i) {
        BlockEntry& e = blocks[i];
        if (e.size == 0) {
            keyframe = false;
            continue;
        }
        BlockGeometry b = grid.block(hd, i);
        // In bounds, because size is at least 1 and scan_blocks checked it against the packet. As
        // an example, 15 (hex) has depth 2 in bits 3-4, diff in bit 2 and prime in bit 0.
        uint8_t f = data[e.offset];
        e.depth = (f >> 3) & 0x03;
        e.diff = (f & 0x04) != 0;
        e.prime = (f & 0x01) != 0;
        size_t head = 1 + (e.diff ? 2 : 0);
        // 0 means BGR triples and 2 the hybrid coding. The painting pass treats anything but 0 as
        // hybrid, so other values must stop here.
        if (e.depth != 0 && e.depth != 2) {
            log::warn(kLogTarget, "[VideoDecoder] ScreenVideoV2 block {} has an invalid colour depth {}", i, e.depth);
            return std::unexpected(V2Failure::Malformed);
        }
        if (f & 0x02) {
            log::warn(kLogTarget, "[VideoDecoder] ScreenVideoV2 block {} primes from the current frame, not supported",
                      i);
            return std::unexpected(V2Failure::Unsupported);
        }
        // Has to come before the two line bytes of a partial block are read below.
        if (e.size < head) {
            log::warn(kLogTarget, "[VideoDecoder] ScreenVideoV2 block {} is truncated", i);
            return std::unexpected(V2Failure::Malformed);
        }
        e.diff_start = 0;
        e.diff_height = b.h;
        if (e.diff) {
            e.diff_start = data[e.offset + 1];
            e.diff_height = data[e.offset + 2];
            // Keeps the painting inside the block: in one 48 lines high, start 40 with height 10
            // ends at 50 and is refused.
            if (e.diff_start + e.diff_height > b.h) {
                log::warn(kLogTarget, "[VideoDecoder] ScreenVideoV2 block {} changes lines {}+{} of {}", i, e.diff_start,
                          e.diff_height, b.h);
                return std::unexpected(V2Failure::Malformed);
            }
        }
        e.zlib_offset = e.offset + head;
        e.zlib_size = e.size - head;
        if (e.diff || e.prime) {
            keyframe = false;
            needs_key = true;
        }
    }

    std::shared_ptr<const ScreenVideoKeyFrame> key;
    // A delta frame hands on the key frame it received, so later deltas still find it. It is
    // usable only with the same image and block sizes, since blocks are matched by grid index and
    // pixels by offset.
    if (previous && previous->key_frame) {
        const ScreenVideoKeyFrame& k = *previous->key_frame;
        if (k.width == hd.width && k.height == hd.height && k.block_width == hd.block_width &&
            k.block_height == hd.block_height && k.blocks.size() == grid.count())
            key = previous->key_frame;
    }
    // From here on key is set whenever a block has diff or prime, which the unchecked uses below
    // rely on.
    if (needs_key && !key) {
        log::warn(kLogTarget, "[VideoDecoder] ScreenVideoV2 delta frame without its key frame");
        return std::unexpected(V2Failure::Malformed);
    }
    log::info(kLogTarget, "[VideoDecoder] ScreenVideo V2: {}x{}, block={}x{}, grid={}x{}, keyframe={}, data={} bytes",
              hd.width, hd.height, hd.block_width, hd.block_height, grid.cols, grid.rows, keyframe, data.size());

    std::vector<uint8_t> out = start_image(hd, previous, keyframe);
    auto new_key = keyframe ? std::make_shared<ScreenVideoKeyFrame>() : nullptr;
    if (new_key) new_key->blocks.resize(grid.count());
    // The size of an uncut block, used for cut ones too: a stream may end earlier, and the put
    // functions check that enough bytes arrived for the lines.
    const size_t cap = static_cast<size_t>(hd.block_width) * hd.block_height * 3;
    for (uint32_t i = 0; i < grid.count(); ++i) {
        const BlockEntry& e = blocks[i];
        if (e.size == 0) continue;
        BlockGeometry b = grid.block(hd, i);
        // A partial block is relative to the key frame, while the starting image may hold changes
        // made since then, so the whole block is reset first.
        if (e.diff) {
            // Lines outside the changed range come from the key frame.
            for (uint32_t k = 0; k < b.h; ++k) {
                size_t o = pixel_offset(hd, b, k, 0);
                std::memcpy(out.data() + o, key->rgba.data() + o, static_cast<size_t>(b.w) * 4);
            }
        }
        // Nothing to inflate: a partial block has just gone back to its key-frame look, another
        // keeps the starting image.
        if (e.zlib_size == 0) continue;
        std::span<const uint8_t> dict;
        if (e.prime) dict = key->blocks[i];
        auto px = inflate_bounded(data.subspan(e.zlib_offset, e.zlib_size), cap, dict, e.prime);
        bool ok = px.has_value();
        if (ok) {
            ok = e.depth == 0 ? put_bgr_lines(out, hd, b, e.diff_start, e.diff_height, *px)
                              : put_hybrid_lines(out, hd, b, e.diff_start, e.diff_height, *px);
        }
        if (!ok) log::warn(kLogTarget, "[VideoDecoder] ScreenVideo block {} could not be decoded; left unchanged", i);
        // Kept as they came out of zlib, still in BGR or hybrid coding, because a primed stream
        // continues from those bytes and not from the pixels. They are moved away only after the
        // painting has used them.
        if (new_key && px) new_key->blocks[i] = std::move(*px);
    }
    // Areas that no block painted would otherwise keep alpha 0 when there was no image to build
    // on; version 2 shows them as opaque black.
    for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    if (new_key) {
        new_key->width = hd.width;
        new_key->height = hd.height;
        new_key->block_width = hd.block_width;
        new_key->block_height = hd.block_height;
        // A copy, since out itself is moved into the result below. It is taken after the alpha
        // pass, so lines restored from it are opaque.
        new_key->rgba = out;
        key = std::move(new_key);
    }
    return VideoImage{std::move(out), hd.width, hd.height, std::move(key)};
}

}  // namespace

// Drops the reason for a failure: unsupported and malformed packets both give null here, whereas
// VideoDecoder::decode_frame tells them apart.
std::optional<VideoImage> decode_screen_video_v2(std::span<const uint8_t> data, const VideoImage* previous) {
    auto image = decode_v2_packet(data, previous);
    if (!image) return std::nullopt;
    return std::move(*image);
}

// Gives a dark checkerboard. The size limit is tested before the allocation; a zero side yields an
// image without pixels.
std::optional<VideoImage> placeholder_image(uint32_t width, uint32_t height) {
    if (width > kMaxVideoDimension || height > kMaxVideoDimension) return std::nullopt;
    VideoImage image;
    image.width = width;
    image.height = height;
    image.data.resize(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = image.data.data() + (static_cast<size_t>(y) * width + x) * 4;
            // Bit 4 flips every 16 pixels, and a square is dark when the bits of x and y differ:
            // (0,0) is light, (16,0) dark, (16,16) light again.
            bool dark = ((x >> 4) & 1) != ((y >> 4) & 1);
            p[0] = dark ? 40 : 60;
            p[1] = dark ? 40 : 60;
            p[2] = dark ? 60 : 80;
            p[3] = 255;
        }
    }
    return image;
}

namespace {

// The placeholder of the stream record's size; none (with a warning) above the size cap.
std::optional<VideoImage> stream_placeholder(const VideoStreamRecord& stream) {
    auto image = placeholder_image(stream.width, stream.height);
    if (!image) {
        log::warn(kLogTarget, "[VideoDecoder] Video stream id={} is too large: {}x{}", stream.id, stream.width,
                  stream.height);
    }
    return image;
}

}  // namespace

// Returns null for an empty packet, a size that disagrees with the stream record, or damaged data.
// Other codecs, and version 2 features not decoded here, give the placeholder, so receiving an
// image does not prove that the packet was decoded.
std::optional<VideoImage> VideoDecoder::decode_frame(std::span<const uint8_t> data, const VideoStreamRecord& stream,
                                                     const VideoImage* previous) {
    if (data.empty()) return std::nullopt;
    if (stream.codec == 3 || stream.codec == 6) {
        // SWF files carry the FLV video byte (frame type, codec id) before the packet; the
        // stream record's size tells it from a bare packet whose first byte looks the same.
        std::span<const uint8_t> packet = data;
        // Can be true by chance: a bare packet 800 pixels wide in blocks of 64 begins with 33
        // (hex), whose low half equals codec 3. Five bytes leave four for the header after the
        // prefix.
        const bool prefixed = data.size() >= 5 && (data[0] & 0x0F) == stream.codec;
        // Shorter packets skip the choice and are refused by the decoder's own length check.
        if (data.size() >= 4) {
            PacketHeader bare = read_header(data);
            PacketHeader after = prefixed ? read_header(data.subspan(1)) : bare;
            auto matches = [&](const PacketHeader& h) { return h.width == stream.width && h.height == stream.height; };
            if (prefixed && matches(after)) {
                packet = data.subspan(1);
            } else if (!matches(bare)) {
                const PacketHeader& shown = prefixed ? after : bare;
                log::warn(kLogTarget, "[VideoDecoder] Frame size {}x{} differs from stream id={} ({}x{}); frame skipped",
                          shown.width, shown.height, stream.id, stream.width, stream.height);
                return std::nullopt;
            }
        }
        if (stream.codec == 3) return decode_screen_video(packet, previous);
        auto image = decode_v2_packet(packet, previous);
        if (image) return std::move(*image);
        // A v2 feature the native decoder lacks (its warning is written) shows as the placeholder.
        if (image.error() == V2Failure::Unsupported) return stream_placeholder(stream);
        return std::nullopt;
    }
    log::warn(kLogTarget, "[VideoDecoder] Unsupported codec {} for stream id={}, use decode_all_video_frames with ffmpeg",
              video_codec_name(stream.codec), stream.id);
    return stream_placeholder(stream);
}

// ---- streaming decoder ----

namespace {

constexpr size_t kSkipBufferSize = 65536;
constexpr int kLoggedStderrLines = 20;

// A program name without a slash is looked up on PATH like the spawn does; false when absent.
bool program_available(const std::filesystem::path& program) {
    std::string text = program.native();
    if (text.find('/') != std::string::npos) return ::access(text.c_str(), X_OK) == 0;
    const char* path_env = std::getenv("PATH");
    std::string paths = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= also covers the empty entry after a trailing colon. An empty entry stands for the
    // current directory, so "/bin:" tries /bin and then ".".
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string dir = paths.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + text;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Lines past the limit, and those that are not UTF-8, are left out of the log but still read, so
// FFmpeg does not block on a full pipe. The counter is shared so that it lives as long as the
// callback.
platform::PipeDrain streaming_stderr_thread(platform::UniqueFd pipe) {
    auto logged = std::make_shared<int>(0);
    return platform::PipeDrain::each_line(std::move(pipe), [logged](std::string_view line) {
        if (*logged >= kLoggedStderrLines || !text::is_valid_utf8(line)) return;
        ++*logged;
        log::warn(kLogTarget, "[StreamingDecoder] ffmpeg: {}", line);
    });
}

// What one FFmpeg run needs, released together. It sits behind a pointer, so moving a
// StreamingDecoder leaves the child, pipes and file where they are.
struct StreamingDecoder::State {
    std::optional<platform::ChildProcess> child;
    platform::UniqueFd stdout_pipe;
    platform::PipeDrain stderr_reader;
    TempFile temp;  // the uncompressed copy FFmpeg reads
    std::filesystem::path ffmpeg;
    uint64_t frame_bytes = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // Index of the next frame in the pipe, counted from 0.
    uint32_t current_frame = 0;

    void end_child() {
        if (!child) return;
        // Comes before the wait: once reaped, the id may be given to a foreign process, and
        // kill_all_ffmpeg must not find it listed then.
        unregister_pid(child->id());
        (void)child->kill();
        (void)child->wait();
        child.reset();
    }

    // The order matters: ending the child closes its side of standard error, and joining the
    // reader earlier could wait as long as FFmpeg runs. The file goes last, when the program
    // reading it is gone.
    ~State() {
        end_child();
        stdout_pipe.reset();
        stderr_reader = platform::PipeDrain();  // joins the reader; the pipe ended with the child
        temp.remove();
    }
};

StreamingDecoder::StreamingDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamingDecoder::StreamingDecoder(StreamingDecoder&&) noexcept = default;
StreamingDecoder& StreamingDecoder::operator=(StreamingDecoder&&) noexcept = default;
StreamingDecoder::~StreamingDecoder() = default;

uint32_t StreamingDecoder::current_frame() const { return state_->current_frame; }
uint64_t StreamingDecoder::frame_bytes() const { return state_->frame_bytes; }
const std::filesystem::path& StreamingDecoder::temp_path() const { return *state_->temp.path(); }

std::optional<StreamingDecoder> StreamingDecoder::start(std::span<const uint8_t> swf_bytes,
                                                        const VideoStreamRecord& stream) {
    // The default settings, not the user's: a user-chosen FFmpeg does not apply here.
    return start_with(find_ffmpeg(AppSettings::defaults()), swf_bytes, stream);
}

// Writes the plain SWF copy, starts FFmpeg on it and returns with no frame read yet. An early
// return after the state exists lets its destructor undo what was done so far.
std::optional<StreamingDecoder> StreamingDecoder::start_with(const std::filesystem::path& ffmpeg,
                                                             std::span<const uint8_t> swf_bytes,
                                                             const VideoStreamRecord& stream) {
    if (stream.width == 0 || stream.height == 0) return std::nullopt;
    if (stream.width > kMaxVideoDimension || stream.height > kMaxVideoDimension) {
        log::warn(kLogTarget, "[VideoDecoder] Video stream id={} is too large: {}x{}", stream.id, stream.width,
                  stream.height);
        return std::nullopt;
    }
    // Tested before the costly steps, so without FFmpeg nothing is decompressed or written.
    if (!program_available(ffmpeg)) return std::nullopt;
    // FFmpeg reads neither LZMA bodies nor the end of zlib ones reliably: hand it the plain form.
    auto file = swf::decompress(swf_bytes);
    if (!file) return std::nullopt;
    auto header = swf::fws_header(*file);
    if (!header) return std::nullopt;

    auto state = std::make_unique<State>();
    auto temp = write_temp_file({*header, file->tag_data}, "swf", "stream_");
    if (!temp) return std::nullopt;
    state->temp = std::move(*temp);  // deleted by the state from here on, on every path

    log::info(kLogTarget, "[VideoDecoder] Starting streaming decode: {}x{}, codec={}, ffmpeg={}", stream.width,
              stream.height, video_codec_name(stream.codec), text::path_display(ffmpeg));
    // The stream is chosen by its character id: "0:v:0" would pick a bitmap defined before it.
    std::vector<std::string> args = {
        "-y", "-i", platform::path_arg(*state->temp.path()), "-map", fmt::format("0:#{}", stream.id),
        "-f", "rawvideo", "-pix_fmt", "rgba", "-vcodec", "rawvideo", "-loglevel", "warning", "pipe:1"};
    auto child = platform::ChildProcess::spawn(
        ffmpeg, args,
        {.stdin_mode = platform::Stdio::Null, .stdout_mode = platform::Stdio::Pipe,
         .stderr_mode = platform::Stdio::Pipe});
    if (!child) return std::nullopt;
    state->stdout_pipe = child->take_stdout();
    platform::UniqueFd err = child->take_stderr();
    // Stored before registering, so that from here on the state ends the child on every way out.
    state->child.emplace(std::move(*child));
    // If the registry is already closed this kills the child at once, and read_frame then meets an
    // ended stream.
    register_pid(state->child->id());
    try {
        state->stderr_reader = streaming_stderr_thread(std::move(err));
    } catch (...) {
        // Without a reader FFmpeg would stall on a full pipe: give up (the state kills it).
        return std::nullopt;
    }
    state->ffmpeg = ffmpeg;
    state->width = stream.width;
    state->height = stream.height;
    // Raw video has no frame markers, so this count alone separates one frame from the next and
    // must match what FFmpeg writes. At 320x240 it is 307200 bytes.
    state->frame_bytes = uint64_t{stream.width} * stream.height * 4;
    state->current_frame = 0;
    return StreamingDecoder(std::move(state));
}

// Frames come in order, so wanted may be the next one or a later one, whose predecessors are read
// and dropped. A frame already passed gives null without touching the pipe; restart is the way
// back.
std::optional<VideoImage> StreamingDecoder::read_frame(uint32_t wanted) {
    State& s = *state_;
    if (s.current_frame < wanted) {
        std::vector<uint8_t> buffer(kSkipBufferSize);
        while (s.current_frame < wanted) {
            std::fill(buffer.begin(), buffer.end(), 0);
            uint64_t remaining = s.frame_bytes;
            while (remaining > 0) {
                // Full chunks and then the rest: a 307200-byte frame takes four reads of 65536 and
                // one of 45056.
                size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, kSkipBufferSize));
                auto n = platform::read_full(s.stdout_pipe.get(), std::span<uint8_t>(buffer.data(), chunk));
                if (!n || *n < chunk) {
                    log::warn(kLogTarget, "[VideoDecoder] Stream ended while skipping to frame {} (at {})", wanted,
                              s.current_frame);
                    return std::nullopt;
                }
                remaining -= chunk;
            }
            // Counted only once the whole frame is consumed, which keeps the index in step with
            // the pipe.
            ++s.current_frame;
        }
    }
    if (s.current_frame > wanted) return std::nullopt;

    std::vector<uint8_t> data(static_cast<size_t>(s.frame_bytes), 0);
    auto n = platform::read_full(s.stdout_pipe.get(), data);
    if (n && *n == data.size()) {
        if (s.current_frame < 3) {
            log::info(kLogTarget, "[StreamingDecoder] Read frame {} ({} bytes, {}x{})", s.current_frame, s.frame_bytes,
                      s.width, s.height);
        }
        ++s.current_frame;
        return VideoImage{std::move(data), s.width, s.height, nullptr};
    }
    std::string reason = n ? std::string("failed to fill whole buffer") : platform::os_error_text(n.error());
    log::warn(kLogTarget, "[StreamingDecoder] Failed to read frame {} from ffmpeg stream: {} (frame_bytes={})",
              s.current_frame, reason, s.frame_bytes);
    // Serves the log only: whatever has become of the child, the result is null.
    auto status = s.child ? s.child->try_peek() : std::optional<platform::ExitStatus>();
    if (!status) {
        log::error(kLogTarget, "[StreamingDecoder] Error checking ffmpeg status: {}",
                   platform::os_error_text(status.error()));
    } else if (*status) {
        log::error(kLogTarget, "[StreamingDecoder] ffmpeg exited with status: {}", (*status)->to_string());
    } else {
        log::info(kLogTarget, "[StreamingDecoder] ffmpeg still running but no data available");
    }
    return std::nullopt;
}

// Begins again at frame 0 with the same FFmpeg, possibly on other bytes or another stream. After a
// failure the decoder keeps its old state, with the child already ended.
bool StreamingDecoder::restart(std::span<const uint8_t> swf_bytes, const VideoStreamRecord& stream) {
    state_->end_child();
    // The path may be a reference into the old state, which lives until the new decoder is
    // complete; the move assignment then destroys it along with its temporary file.
    auto next = start_with(state_->ffmpeg, swf_bytes, stream);
    if (!next) return false;
    *this = std::move(*next);
    return true;
}

}  // namespace kavriconverter_lib::engine
