// Byte-level SWF fixtures: a file from raw tag bodies, in FWS, CWS or ZWS form. Used where a
// test needs exact control of the framing (tag headers, lengths, stray bytes after End).
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace swf_load_test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// One tag: short header when the body has fewer than 63 bytes, unless `long_form`.
inline Bytes tag(unsigned code, const Bytes& body = {}, bool long_form = false) {
    Bytes b;
    if (body.size() < 63 && !long_form) {
        put16(b, (code << 6) | static_cast<unsigned>(body.size()));
    } else {
        put16(b, (code << 6) | 63);
        put32(b, static_cast<std::uint32_t>(body.size()));
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Stage {
    std::int32_t x_min = 0, x_max = 11000, y_min = 0, y_max = 8000;
};

// The stage RECT as a bit-packed record with 31-bit fields.
inline Bytes rect_bytes(const Stage& s) {
    Bytes out;
    std::uint64_t acc = 0;
    int bits = 0;
    auto push = [&](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++bits == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    push(31, 5);
    for (std::int32_t v : {s.x_min, s.x_max, s.y_min, s.y_max}) push(static_cast<std::uint32_t>(v) & 0x7FFFFFFF, 31);
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
    return out;
}

enum class Packing { Fws, Cws, Zws };

// An SWF file around an uncompressed body (stage rectangle, frame rate, frame count, tags).
inline Bytes pack_swf(const Bytes& body, Packing packing, std::uint8_t version) {
    Bytes out = {static_cast<std::uint8_t>(packing == Packing::Fws ? 'F' : packing == Packing::Cws ? 'C' : 'Z'), 'W',
                 'S', version};
    put32(out, static_cast<std::uint32_t>(8 + body.size()));
    if (packing == Packing::Fws) {
        out.insert(out.end(), body.begin(), body.end());
    } else if (packing == Packing::Cws) {
        uLongf size = compressBound(body.size());
        Bytes z(size);
        compress2(z.data(), &size, body.data(), body.size(), 9);
        out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
    } else {
        lzma_options_lzma opts;
        lzma_lzma_preset(&opts, 6);
        lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
        std::uint32_t props_size = 0;
        lzma_properties_size(&props_size, filters);
        Bytes props(props_size);
        lzma_properties_encode(filters, props.data());
        Bytes lz(body.size() + body.size() / 2 + 1024);
        lzma_stream strm = LZMA_STREAM_INIT;
        if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma");
        strm.next_in = body.data();
        strm.avail_in = body.size();
        strm.next_out = lz.data();
        strm.avail_out = lz.size();
        while (lzma_code(&strm, LZMA_FINISH) == LZMA_OK) {}
        lz.resize(lz.size() - strm.avail_out);
        lzma_end(&strm);
        put32(out, static_cast<std::uint32_t>(lz.size()));
        out.insert(out.end(), props.begin(), props.end());
        out.insert(out.end(), lz.begin(), lz.end());
    }
    return out;
}

// A whole SWF file: header, stage, frame rate (raw 8.8 field), frame count and the tag bytes.
inline Bytes swf_file(const Bytes& tags, Packing packing = Packing::Fws, std::uint16_t frame_rate = 24 * 256,
                      std::uint16_t frame_count = 1, Stage stage = {}, std::uint8_t version = 10) {
    Bytes body = rect_bytes(stage);
    put16(body, frame_rate);
    put16(body, frame_count);
    body.insert(body.end(), tags.begin(), tags.end());
    return pack_swf(body, packing, version);
}

// The same movie as an uncompressed FWS file, packed again.
inline Bytes repack_fws(const Bytes& fws, Packing packing) {
    return pack_swf(Bytes(fws.begin() + 8, fws.end()), packing, fws[3]);
}

// Record bodies used by several tests.
inline Bytes end_tag() { return tag(0); }
inline Bytes show_frame() { return tag(1); }

// DefineShape (code 2) with an empty edge list and the given number of solid and bitmap fills.
inline Bytes define_shape(std::uint16_t id, int solid_fills = 1, int bitmap_fills = 0) {
    Bytes b;
    put16(b, id);
    b.push_back(0x00);  // RECT with 0-bit fields
    b.push_back(static_cast<std::uint8_t>(solid_fills + bitmap_fills));
    for (int i = 0; i < solid_fills; ++i) b.insert(b.end(), {0x00, 0xFF, 0x00, 0x00});
    for (int i = 0; i < bitmap_fills; ++i) {
        b.push_back(0x41);
        put16(b, static_cast<unsigned>(100 + i));
        b.push_back(0x00);  // identity MATRIX without translation bits
    }
    b.push_back(0x00);  // no line styles
    b.push_back(0x00);  // 0 fill bits, 0 line bits
    b.push_back(0x00);  // end of shape records
    return tag(2, b);
}

inline Bytes define_sprite(std::uint16_t id, const Bytes& inner_tags, std::uint16_t frames = 1) {
    Bytes b;
    put16(b, id);
    put16(b, frames);
    b.insert(b.end(), inner_tags.begin(), inner_tags.end());
    Bytes end = end_tag();
    b.insert(b.end(), end.begin(), end.end());
    return tag(39, b);
}

inline Bytes do_action(const Bytes& actions) {
    Bytes b = actions;
    b.push_back(0x00);
    return tag(12, b);
}

// DoABC (72) carrying `size` bytes of bytecode, or DoABC2 (82) with flags and a name first.
inline Bytes do_abc(std::size_t size, bool with_name = false) {
    Bytes b;
    if (with_name) {
        put32(b, 1);
        b.insert(b.end(), {'m', 'a', 'i', 'n', 0});
    }
    b.resize(b.size() + size, 0x10);
    return tag(with_name ? 82 : 72, b);
}

// DefineSound (14): MP3, 44 kHz, 16-bit, stereo, a few data bytes.
inline Bytes define_sound(std::uint16_t id) {
    Bytes b;
    put16(b, id);
    b.push_back(0x2F);
    put32(b, 100);
    b.insert(b.end(), {1, 2, 3, 4});
    return tag(14, b);
}

// SoundStreamHead (18) or SoundStreamHead2 (45): uncompressed PCM, so no latency field.
inline Bytes sound_stream_head(unsigned code = 18) { return tag(code, Bytes{0x0A, 0x0A, 0x10, 0x00}); }

inline Bytes define_video_stream(std::uint16_t id) {
    Bytes b;
    put16(b, id);
    put16(b, 10);
    put16(b, 64);
    put16(b, 48);
    b.push_back(0);
    b.push_back(2);
    return tag(60, b);
}

// PlaceObject2 placing `character` at `depth`, optionally with a clip depth and a colour transform.
inline Bytes place_object2(std::uint16_t depth, std::uint16_t character, bool clip = false, bool cxform = false) {
    Bytes b;
    b.push_back(static_cast<std::uint8_t>(0x02 | (clip ? 0x40 : 0) | (cxform ? 0x08 : 0)));
    put16(b, depth);
    put16(b, character);
    if (cxform) b.push_back(0x00);  // CXFORMWITHALPHA without terms
    if (clip) put16(b, depth + 5);
    return tag(26, b);
}

// PlaceObject3 with a blend mode.
inline Bytes place_object3_blend(std::uint16_t depth, std::uint16_t character, std::uint8_t blend = 2) {
    Bytes b = {0x02, 0x02};  // HasCharacter; HasBlendMode
    put16(b, depth);
    put16(b, character);
    b.push_back(blend);
    return tag(70, b);
}

inline Bytes asset_list(unsigned code, std::uint16_t id, const std::string& name) {
    Bytes b;
    put16(b, 1);
    put16(b, id);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return tag(code, b);
}

// DefineButton2 (34) with one up-state record.
inline Bytes define_button2(std::uint16_t id, std::uint16_t character) {
    Bytes b;
    put16(b, id);
    b.push_back(0);  // flags
    put16(b, 0);     // no actions
    b.push_back(0x01);  // up state
    put16(b, character);
    put16(b, 1);
    b.push_back(0x00);  // MATRIX
    b.push_back(0x00);  // CXFORMWITHALPHA
    b.push_back(0x00);  // end of records
    return tag(34, b);
}

}  // namespace swf_load_test
