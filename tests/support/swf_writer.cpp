/*
 * Serializes SWF structures into the bytes of a complete movie. The write_* helpers append
 * bit-packed structures to a BitWriter, and each encode() overload uses them to build a tag's code
 * and body. frame_tag puts the record header in front, MovieWriter joins the framed tags, fws()
 * adds the file header, and to_cws and to_zws recompress the result. Optional members drive the
 * presence flags, so a flag and the field it announces have to be changed together. Counts and
 * offsets are narrowed to the width of their field without a check, so input has to fit.
 */
#include "support/swf_writer.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace kavri_test::swf {

using namespace model;

// ---------------------------------------------------------------------------------------------
// Bit writer

void BitWriter::ub(unsigned n, std::uint32_t value) {
    // The n low bits of the value go out highest first and fill each byte from its top bit: from
    // an aligned position ub(5, 3) gives 0x18 and leaves bit_ at 5. Higher bits are dropped
    // silently, so callers work out n beforehand. Zero bits write nothing, and n must not exceed
    // 32.
    for (unsigned i = n; i > 0; --i) {
        // Position 0 means there is no partly filled byte. The new byte starts as zero, which lets
        // the OR below set bits and leaves any padding zero.
        if (bit_ == 0) {
            data_.push_back(0);
        }
        std::uint32_t bit = (value >> (i - 1)) & 1u;
        data_.back() = static_cast<std::uint8_t>(data_.back() | (bit << (7 - bit_)));
        bit_ = (bit_ + 1) % 8;
    }
}

// Ends the current byte without writing: its unused bits are already zero. Calling it when aligned
// changes nothing.
void BitWriter::align() { bit_ = 0; }

// Aligning first means a byte written after bit fields starts on a byte boundary; u16, u32 and the
// terminator of string() rely on this.
void BitWriter::u8(std::uint8_t v) {
    align();
    data_.push_back(v);
}

// Low byte first: 0x1234 becomes 34 12. u32 builds on this with its low half first.
void BitWriter::u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
}

void BitWriter::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
}

void BitWriter::bytes(std::span<const std::uint8_t> b) {
    align();
    data_.insert(data_.end(), b.begin(), b.end());
}

// The terminator is the only mark of the length, so a zero byte inside the text would end it early
// for a reader.
void BitWriter::string(std::span<const std::uint8_t> b) {
    bytes(b);
    u8(0);
}

void BitWriter::string(std::string_view s) { string(str(s)); }

// Returns a reference to the writer's own buffer, so later writes change it.
const Bytes& BitWriter::data() {
    align();
    return data_;
}

// Position of the highest set bit: 0 needs 0 bits, 1 needs 1 and 5 needs 3.
unsigned bits_unsigned(std::uint32_t v) {
    unsigned n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Width in two's complement, sign bit included: 5 and -5 both need 4 bits, -1 needs 1 and 0 needs
// none.
unsigned bits_signed(std::int32_t v) {
    if (v == 0) {
        return 0;
    }
    // The complement turns a negative value into the non-negative number with the same significant
    // bits, -8 into 7. Unlike negation it cannot overflow for the smallest integer.
    std::uint32_t u = v < 0 ? ~static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    return bits_unsigned(u) + 1;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------------
// Primitives and styles

void write_rect(BitWriter& w, const Rect& r) {
    w.align();
    // The four values share one width, stored in five bits, so none may need more than 31. For 0,
    // 100, 0, 100 the width is 8, and 5 + 4 * 8 = 37 bits are padded to five bytes.
    unsigned n = std::max({bits_signed(r.x_min), bits_signed(r.x_max), bits_signed(r.y_min), bits_signed(r.y_max)});
    w.ub(5, n);
    w.sb(n, r.x_min);
    w.sb(n, r.x_max);
    w.sb(n, r.y_min);
    w.sb(n, r.y_max);
    w.align();
}

void write_matrix(BitWriter& w, const Matrix& m) {
    w.align();
    // 65536 is 1.0 in 16.16 fixed point. The pair is left out only when both factors are 1.0,
    // since one flag covers both.
    bool has_scale = m.a != 65536 || m.d != 65536;
    w.flag(has_scale);
    if (has_scale) {
        unsigned n = std::max(bits_signed(m.a), bits_signed(m.d));
        w.ub(5, n);
        w.sb(n, m.a);
        w.sb(n, m.d);
    }
    bool has_rotate = m.b != 0 || m.c != 0;
    w.flag(has_rotate);
    if (has_rotate) {
        unsigned n = std::max(bits_signed(m.b), bits_signed(m.c));
        w.ub(5, n);
        w.sb(n, m.b);
        w.sb(n, m.c);
    }
    // The translation has no flag and is always present, with width 0 for (0, 0). An identity
    // matrix is therefore two clear flags and five zero bits, padded to a single zero byte.
    unsigned n = std::max(bits_signed(m.tx), bits_signed(m.ty));
    w.ub(5, n);
    w.sb(n, m.tx);
    w.sb(n, m.ty);
    w.align();
}

void write_cxform(BitWriter& w, const ColorTransform& c, bool with_alpha) {
    w.align();
    // 256 is 1.0 in 8.8 fixed point. Alpha counts only when it will be written; otherwise it could
    // set a flag for a group whose stored channels are all neutral.
    bool has_mult = c.r_mult != 256 || c.g_mult != 256 || c.b_mult != 256 || (with_alpha && c.a_mult != 256);
    bool has_add = c.r_add != 0 || c.g_add != 0 || c.b_add != 0 || (with_alpha && c.a_add != 0);
    // Both groups share one width, so it is the maximum over those that are present. A multiplier
    // of 256 needs 10 bits, and the four-bit field allows 15 at most.
    unsigned n = 0;
    if (has_mult) {
        n = std::max({n, bits_signed(c.r_mult), bits_signed(c.g_mult), bits_signed(c.b_mult),
                      with_alpha ? bits_signed(c.a_mult) : 0u});
    }
    if (has_add) {
        n = std::max({n, bits_signed(c.r_add), bits_signed(c.g_add), bits_signed(c.b_add),
                      with_alpha ? bits_signed(c.a_add) : 0u});
    }
    // The add flag comes before the multiply flag although the multiply terms are written first.
    w.flag(has_add);
    w.flag(has_mult);
    w.ub(4, n);
    if (has_mult) {
        w.sb(n, c.r_mult);
        w.sb(n, c.g_mult);
        w.sb(n, c.b_mult);
        if (with_alpha) {
            w.sb(n, c.a_mult);
        }
    }
    if (has_add) {
        w.sb(n, c.r_add);
        w.sb(n, c.g_add);
        w.sb(n, c.b_add);
        if (with_alpha) {
            w.sb(n, c.a_add);
        }
    }
    w.align();
}

void write_rgb(BitWriter& w, const Rgba& c) {
    w.u8(c.r);
    w.u8(c.g);
    w.u8(c.b);
}

void write_rgba(BitWriter& w, const Rgba& c) {
    write_rgb(w, c);
    w.u8(c.a);
}

// Alpha exists from shape version 3 on; for earlier versions it is dropped.
static void write_color(BitWriter& w, const Rgba& c, int shape_version) {
    if (shape_version >= 3) {
        write_rgba(w, c);
    } else {
        write_rgb(w, c);
    }
}

void write_fill_style(BitWriter& w, const FillStyle& f, int shape_version) {
    // The type byte tells a reader which of the three layouts follows: a color, a gradient with
    // its matrix, or a bitmap id with its matrix.
    w.u8(static_cast<std::uint8_t>(f.type));
    if (f.type == FillStyleType::Solid) {
        write_color(w, f.color, shape_version);
    } else if (f.is_gradient()) {
        write_matrix(w, f.matrix);
        w.ub(2, f.gradient.spread_mode);
        w.ub(2, f.gradient.interpolation_mode);
        // Four bits hold the count, so a gradient may have at most 15 records.
        w.ub(4, static_cast<std::uint32_t>(f.gradient.records.size()));
        for (const auto& r : f.gradient.records) {
            w.u8(r.ratio);
            write_color(w, r.color, shape_version);
        }
        if (f.type == FillStyleType::FocalGradient) {
            w.s16(f.gradient.focal_point);
        }
    } else {
        w.u16(f.bitmap_id);
        write_matrix(w, f.matrix);
    }
}

static void write_count(BitWriter& w, std::size_t n, bool extended) {
    // 0xFF is an escape for a 16-bit count: 254 is written as FE, 300 as FF 2C 01. Even 255 needs
    // the long form, because a lone FF would be taken for the escape.
    if (n >= 0xFF && extended) {
        w.u8(0xFF);
        w.u16(static_cast<std::uint16_t>(n));
    } else {
        w.u8(static_cast<std::uint8_t>(n));
    }
}

void write_fill_styles(BitWriter& w, const std::vector<FillStyle>& f, int shape_version) {
    // Fill lists of version 1 have just the one count byte, so they must stay within 255 entries.
    write_count(w, f.size(), shape_version >= 2);
    for (const auto& s : f) {
        write_fill_style(w, s, shape_version);
    }
}

// LINESTYLE2 flags and the miter limit that follows them.
static void write_line_flags(BitWriter& w, const LineStyle& l) {
    // The flags fill exactly two bytes, the five reserved bits included, so the miter limit
    // follows without padding.
    w.ub(2, l.start_cap);
    w.ub(2, l.join);
    w.flag(l.has_fill);
    w.flag(l.no_h_scale);
    w.flag(l.no_v_scale);
    w.flag(l.pixel_hinting);
    w.ub(5, 0);
    w.flag(l.no_close);
    w.ub(2, l.end_cap);
    // Present only for join 2; writing it for another join would shift everything after it.
    if (l.join == 2) {
        w.u16(l.miter_limit);
    }
}

void write_line_style(BitWriter& w, const LineStyle& l, int shape_version) {
    w.u16(l.width);
    if (shape_version < 4) {
        write_color(w, l.color, shape_version);
        return;
    }
    write_line_flags(w, l);
    if (l.has_fill) {
        // has_fill is already in the flags, so a fill has to follow even when none is set.
        write_fill_style(w, l.fill.value_or(FillStyle{}), shape_version);
    } else {
        write_rgba(w, l.color);
    }
}

void write_line_styles(BitWriter& w, const std::vector<LineStyle>& l, int shape_version) {
    write_count(w, l.size(), true);
    for (const auto& s : l) {
        write_line_style(w, s, shape_version);
    }
}

// ---------------------------------------------------------------------------------------------
// Shapes

namespace {

// Bit widths of the fill and line indexes in style change records. They hold until a record brings
// new style lists.
struct IndexWidths {
    unsigned fill = 0;
    unsigned line = 0;
};

// The widths for the records from `from` up to and including the next one with new styles.
IndexWidths widths_for(const std::vector<ShapeRecord>& records, std::size_t from, std::size_t fills,
                       std::size_t lines) {
    // Index 0 means no style, so a list of 3 needs the values 0 to 3, which take 2 bits. The loop
    // widens this where a record uses an index beyond its list: index 9 raises the width to 4, so
    // ub() does not cut it.
    IndexWidths iw{bits_unsigned(static_cast<std::uint32_t>(fills)), bits_unsigned(static_cast<std::uint32_t>(lines))};
    for (std::size_t i = from; i < records.size(); ++i) {
        const auto* sc = std::get_if<StyleChange>(&records[i]);
        if (!sc) {
            continue;
        }
        // A record with new styles is still measured here, because its own indexes are written
        // before the new lists and so with the old widths.
        if (sc->fill_style0) iw.fill = std::max(iw.fill, bits_unsigned(*sc->fill_style0));
        if (sc->fill_style1) iw.fill = std::max(iw.fill, bits_unsigned(*sc->fill_style1));
        if (sc->line_style) iw.line = std::max(iw.line, bits_unsigned(*sc->line_style));
        if (sc->new_styles) {
            break;  // later records use the widths that follow the new styles
        }
    }
    return iw;
}

// Edge widths are stored less 2: a delta of 200 needs 9 bits and gives 7. Anything narrower than 2
// gives 0. The callers write this value in four bits and add the 2 back for the deltas, which can
// therefore use up to 17 bits.
unsigned edge_bits(std::initializer_list<std::int32_t> values) {
    unsigned n = 0;
    for (auto v : values) {
        n = std::max(n, bits_signed(v));
    }
    return n < 2 ? 0 : n - 2;
}

}  // namespace

void write_shape_records(BitWriter& w, const std::vector<ShapeRecord>& records, int shape_version, unsigned fill_bits,
                         unsigned line_bits) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& rec = records[i];
        if (const auto* e = std::get_if<StraightEdge>(&rec)) {
            w.flag(true);
            w.flag(true);
            unsigned n = edge_bits({e->dx, e->dy});
            w.ub(4, n);
            n += 2;
            // An edge along an axis stores one delta and a flag for its direction. An edge of (0,
            // 0) counts as vertical with a delta of 0.
            bool general = e->dx != 0 && e->dy != 0;
            w.flag(general);
            if (general) {
                w.sb(n, e->dx);
                w.sb(n, e->dy);
            } else {
                bool vertical = e->dx == 0;
                w.flag(vertical);
                w.sb(n, vertical ? e->dy : e->dx);
            }
        } else if (const auto* c = std::get_if<CurvedEdge>(&rec)) {
            // The first flag marks an edge and the second tells a straight one from a curve.
            // Control and anchor deltas share one width.
            w.flag(true);
            w.flag(false);
            unsigned n = edge_bits({c->control_dx, c->control_dy, c->anchor_dx, c->anchor_dy});
            w.ub(4, n);
            n += 2;
            w.sb(n, c->control_dx);
            w.sb(n, c->control_dy);
            w.sb(n, c->anchor_dx);
            w.sb(n, c->anchor_dy);
        } else {
            // The remaining alternative of the variant; std::get would throw for another type.
            const auto& sc = std::get<StyleChange>(rec);
            w.flag(false);
            // The fields follow in the reverse order of these flags: move, fill 0, fill 1, line,
            // new styles.
            w.flag(sc.new_styles.has_value());
            w.flag(sc.line_style.has_value());
            w.flag(sc.fill_style1.has_value());
            w.flag(sc.fill_style0.has_value());
            w.flag(sc.has_move());
            if (sc.has_move()) {
                std::int32_t x = *sc.move_x;
                std::int32_t y = sc.move_y.value_or(0);
                unsigned n = std::max(bits_signed(x), bits_signed(y));
                w.ub(5, n);
                w.sb(n, x);
                w.sb(n, y);
            }
            if (sc.fill_style0) w.ub(fill_bits, *sc.fill_style0);
            if (sc.fill_style1) w.ub(fill_bits, *sc.fill_style1);
            if (sc.line_style) w.ub(line_bits, *sc.line_style);
            if (sc.new_styles) {
                // The count byte of each list aligns the writer, so the new lists start on a byte
                // boundary after the packed indexes.
                write_fill_styles(w, sc.new_styles->fill_styles, shape_version);
                write_line_styles(w, sc.new_styles->line_styles, shape_version);
                // The new lists bring their own widths, measured from the next record on. They
                // replace the parameters and apply until the following change of styles.
                IndexWidths iw = widths_for(records, i + 1, sc.new_styles->fill_styles.size(),
                                            sc.new_styles->line_styles.size());
                fill_bits = iw.fill;
                line_bits = iw.line;
                w.ub(4, fill_bits);
                w.ub(4, line_bits);
            }
        }
    }
    // Six zero bits are a style change with no flag set. A StyleChange with no member set would
    // produce the same bits and end the shape early, so each one must set something.
    w.ub(6, 0);  // end record
    w.align();
}

// Writes the two index widths and then the records. The style counts are passed in because glyphs
// have no lists of their own.
void write_shape(BitWriter& w, const std::vector<ShapeRecord>& records, int shape_version, std::size_t num_fill_styles,
                 std::size_t num_line_styles) {
    w.align();
    IndexWidths iw = widths_for(records, 0, num_fill_styles, num_line_styles);
    w.ub(4, iw.fill);
    w.ub(4, iw.line);
    write_shape_records(w, records, shape_version, iw.fill, iw.line);
}

void write_shape_with_style(BitWriter& w, const Shape& s, int shape_version) {
    // A reader needs both lists before the widths and records, so this order is fixed.
    write_fill_styles(w, s.fill_styles, shape_version);
    write_line_styles(w, s.line_styles, shape_version);
    write_shape(w, s.records, shape_version, s.fill_styles.size(), s.line_styles.size());
}

void write_filter_list(BitWriter& w, std::span<const std::uint8_t> raw) {
    // The raw bytes already start with their own count. An empty span becomes a count of zero, so
    // a filter flag still has a list behind it.
    if (raw.empty()) {
        w.u8(0);
    } else {
        w.bytes(raw);
    }
}

// ---------------------------------------------------------------------------------------------
// Tag bodies

EncodedTag encode(const PlaceObject& p, std::uint8_t swf_version) {
    BitWriter w;
    // Version 1 has no flag bytes: id, depth and matrix are always written, with defaults where
    // unset. The color transform comes last, so its absence shows only in the length of the body.
    if (p.version == 1) {
        w.u16(p.character_id.value_or(0));
        w.u16(p.depth);
        write_matrix(w, p.matrix.value_or(Matrix{}));
        if (p.color_transform) {
            write_cxform(w, *p.color_transform, false);
        }
        return {4, w.data()};
    }
    // Each bit announces one field below. The fields do not follow the order of the bits, so take
    // their sequence from the writes and not from the flags.
    std::uint8_t f1 = 0;
    f1 |= p.clip_actions ? 0x80 : 0;
    f1 |= p.clip_depth ? 0x40 : 0;
    f1 |= p.name ? 0x20 : 0;
    f1 |= p.ratio ? 0x10 : 0;
    f1 |= p.color_transform ? 0x08 : 0;
    f1 |= p.matrix ? 0x04 : 0;
    f1 |= p.character_id ? 0x02 : 0;
    f1 |= p.is_move ? 0x01 : 0;
    w.u8(f1);
    // Versions 3 and 4 have this second flag byte; for version 2 its members are ignored here, as
    // are the matching fields below.
    if (p.version >= 3) {
        std::uint8_t f2 = 0;
        f2 |= p.background_color ? 0x40 : 0;
        f2 |= p.visible ? 0x20 : 0;
        f2 |= p.has_image ? 0x10 : 0;
        f2 |= p.class_name ? 0x08 : 0;
        f2 |= p.bitmap_cache ? 0x04 : 0;
        f2 |= p.blend_mode ? 0x02 : 0;
        f2 |= p.filters ? 0x01 : 0;
        w.u8(f2);
    }
    w.u16(p.depth);
    // The class name comes straight after the depth, ahead of the character id, although its flag
    // is in the second byte.
    if (p.class_name) w.string(*p.class_name);
    if (p.character_id) w.u16(*p.character_id);
    if (p.matrix) write_matrix(w, *p.matrix);
    if (p.color_transform) write_cxform(w, *p.color_transform, true);
    if (p.ratio) w.u16(*p.ratio);
    if (p.name) w.string(*p.name);
    if (p.clip_depth) w.u16(*p.clip_depth);
    if (p.version >= 3) {
        if (p.filters) write_filter_list(w, *p.filters);
        if (p.blend_mode) w.u8(*p.blend_mode);
        if (p.bitmap_cache) w.u8(*p.bitmap_cache);
        if (p.visible) w.u8(*p.visible);
        if (p.background_color) write_rgba(w, *p.background_color);
    }
    if (p.clip_actions) {
        if (p.clip_actions->empty()) {
            // An empty clip-action list: reserved, all-event flags, end marker.
            std::size_t flags = swf_version >= 6 ? 4 : 2;
            // Two reserved bytes, the event flags and an end marker as wide as the flags: 10 zero
            // bytes from SWF 6 on, 6 before.
            w.bytes(Bytes(2 + flags + flags, 0));
        } else {
            w.bytes(*p.clip_actions);
        }
    }
    // The AMF data has no length or flag; it takes the rest of the body and so must be last.
    if (p.version >= 4) w.bytes(p.amf_data);
    // Version 1 has already returned, so three codes are left: 26 for 2, 70 for 3 and 94 for the
    // rest.
    std::uint16_t code = p.version == 2 ? 26 : p.version == 3 ? 70 : 94;
    return {code, w.data()};
}

EncodedTag encode(const RemoveObject& p) {
    BitWriter w;
    if (p.version == 1) {
        w.u16(p.character_id.value_or(0));
        w.u16(p.depth);
        return {5, w.data()};
    }
    // The later form identifies the object by depth alone, so character_id is not stored.
    w.u16(p.depth);
    return {28, w.data()};
}

EncodedTag encode(const SetBackgroundColor& p) {
    BitWriter w;
    write_rgb(w, p.color);
    return {9, w.data()};
}

EncodedTag encode(const DefineBits& p) {
    BitWriter w;
    w.u16(p.id);
    w.bytes(p.jpeg_data);
    return {6, w.data()};
}

EncodedTag encode(const JpegTables& p) { return {8, p.data}; }

EncodedTag encode(const DefineBitsJpeg2& p) {
    BitWriter w;
    w.u16(p.id);
    w.bytes(p.image_data);
    return {21, w.data()};
}

EncodedTag encode(const DefineBitsJpeg3& p) {
    BitWriter w;
    w.u16(p.id);
    // The size covers the image data alone, not the deblocking field that may follow. A reader
    // needs it to find the alpha data, which runs to the end of the body.
    w.u32(static_cast<std::uint32_t>(p.image_data.size()));
    if (p.version >= 4) w.u16(p.deblocking);
    w.bytes(p.image_data);
    w.bytes(p.alpha_data);
    return {static_cast<std::uint16_t>(p.version >= 4 ? 90 : 35), w.data()};
}

EncodedTag encode(const DefineBitsLossless& p) {
    BitWriter w;
    w.u16(p.id);
    w.u8(p.format);
    w.u16(p.width);
    w.u16(p.height);
    // Only format 3 has a color table, so its size byte is left out for the others. The pixel data
    // is copied as given.
    if (p.format == 3) w.u8(p.color_table_size);
    w.bytes(p.data);
    return {static_cast<std::uint16_t>(p.version >= 2 ? 36 : 20), w.data()};
}

EncodedTag encode(const DefineSound& p) {
    BitWriter w;
    w.u16(p.id);
    // The four fields make up one byte: 4 + 2 + 1 + 1 bits.
    w.ub(4, p.format);
    w.ub(2, p.rate);
    w.flag(p.is_16bit);
    w.flag(p.is_stereo);
    w.u32(p.sample_count);
    w.bytes(p.data);
    return {14, w.data()};
}

EncodedTag encode(const SoundStreamHead& p, bool version2) {
    BitWriter w;
    // Four reserved bits, then the playback settings; the settings of the stream itself fill the
    // second byte.
    w.ub(4, 0);
    w.ub(2, p.playback_rate);
    w.flag(p.playback_16bit);
    w.flag(p.playback_stereo);
    w.ub(4, p.compression);
    w.ub(2, p.stream_rate);
    w.flag(p.stream_16bit);
    w.flag(p.stream_stereo);
    w.u16(p.sample_count);
    if (p.latency_seek) w.s16(*p.latency_seek);
    return {static_cast<std::uint16_t>(version2 ? 45 : 18), w.data()};
}

EncodedTag encode(const SoundStreamBlock& p) { return {19, p.data}; }

static void write_sound_info(BitWriter& w, const SoundInfo& s) {
    // The fields follow in the reverse order of the last four flags, starting with the in point
    // and ending with the envelope. The envelope count is a single byte, so at most 255 points
    // fit.
    w.ub(2, 0);
    w.flag(s.sync_stop);
    w.flag(s.sync_no_multiple);
    w.flag(s.envelope.has_value());
    w.flag(s.loop_count.has_value());
    w.flag(s.out_point.has_value());
    w.flag(s.in_point.has_value());
    if (s.in_point) w.u32(*s.in_point);
    if (s.out_point) w.u32(*s.out_point);
    if (s.loop_count) w.u16(*s.loop_count);
    if (s.envelope) {
        w.u8(static_cast<std::uint8_t>(s.envelope->size()));
        for (const auto& e : *s.envelope) {
            w.u32(e.pos44);
            w.u16(e.left_level);
            w.u16(e.right_level);
        }
    }
}

EncodedTag encode(const StartSound& p) {
    BitWriter w;
    w.u16(p.sound_id);
    write_sound_info(w, p.info);
    return {15, w.data()};
}

EncodedTag encode(const StartSound2& p) {
    BitWriter w;
    w.string(p.class_name);
    write_sound_info(w, p.info);
    return {89, w.data()};
}

EncodedTag encode(const DefineVideoStream& p) {
    BitWriter w;
    w.u16(p.id);
    w.u16(p.num_frames);
    w.u16(p.width);
    w.u16(p.height);
    // Reserved bits, deblocking and smoothing together fill one byte before the codec.
    w.ub(4, 0);
    w.ub(3, p.deblocking);
    w.flag(p.smoothing);
    w.u8(p.codec);
    return {60, w.data()};
}

EncodedTag encode(const VideoFrame& p) {
    BitWriter w;
    w.u16(p.stream_id);
    w.u16(p.frame_num);
    w.bytes(p.data);
    return {61, w.data()};
}

EncodedTag encode(const DoAction& p) { return {12, p.actions}; }

EncodedTag encode(const DoInitAction& p) {
    BitWriter w;
    w.u16(p.sprite_id);
    w.bytes(p.actions);
    return {59, w.data()};
}

EncodedTag encode(const DoAbc& p, bool version2) {
    // The older tag is the bare bytecode; flags and name are not stored.
    if (!version2) return {72, p.abc_data};
    BitWriter w;
    w.u32(p.flags);
    w.string(p.name);
    w.bytes(p.abc_data);
    return {82, w.data()};
}

// Shared by SymbolClass and ExportAssets, which have the same body and differ only in tag code: a
// 16-bit count, then pairs of id and terminated name.
static Bytes asset_names(const std::vector<AssetName>& names) {
    BitWriter w;
    w.u16(static_cast<std::uint16_t>(names.size()));
    for (const auto& a : names) {
        w.u16(a.id);
        w.string(a.name);
    }
    return w.data();
}

EncodedTag encode(const SymbolClass& p) { return {76, asset_names(p.symbols)}; }
EncodedTag encode(const ExportAssets& p) { return {56, asset_names(p.assets)}; }

EncodedTag encode(const FrameLabel& p) {
    BitWriter w;
    w.string(p.name);
    // The anchor byte is written only when set; without it the body ends with the terminator of
    // the name.
    if (p.named_anchor) w.u8(1);
    return {43, w.data()};
}

EncodedTag encode(const FileAttributes& p) {
    BitWriter w;
    w.u32(p.flags);
    return {69, w.data()};
}

EncodedTag encode(const Metadata& p) {
    BitWriter w;
    w.string(p.xml);
    return {77, w.data()};
}

EncodedTag encode(const DefineShape& p) {
    BitWriter w;
    w.u16(p.id);
    write_rect(w, p.shape.bounds);
    // Version 4 adds the edge bounds and a flag byte between the bounds and the styles.
    if (p.version >= 4) {
        write_rect(w, p.shape.edge_bounds);
        std::uint8_t flags = 0;
        flags |= p.shape.uses_fill_winding_rule ? 0x04 : 0;
        flags |= p.shape.uses_non_scaling_strokes ? 0x02 : 0;
        flags |= p.shape.uses_scaling_strokes ? 0x01 : 0;
        w.u8(flags);
    }
    write_shape_with_style(w, p.shape, p.version);
    // Indexed directly by version, with slot 0 as filler. The clamp keeps other values inside the
    // table: 0 gives code 2 and 5 gives 83.
    static constexpr std::uint16_t codes[] = {2, 2, 22, 32, 83};
    return {codes[std::clamp<int>(p.version, 1, 4)], w.data()};
}

static void write_morph_fill(BitWriter& w, const FillStyle& s, const FillStyle& e) {
    // The start style decides the type, the spread and the number of records for both ends; the
    // end style adds only its own values. Both should therefore be of the same kind.
    w.u8(static_cast<std::uint8_t>(s.type));
    if (s.type == FillStyleType::Solid) {
        write_rgba(w, s.color);
        write_rgba(w, e.color);
    } else if (s.is_gradient()) {
        write_matrix(w, s.matrix);
        write_matrix(w, e.matrix);
        w.ub(2, s.gradient.spread_mode);
        w.ub(2, s.gradient.interpolation_mode);
        w.ub(4, static_cast<std::uint32_t>(s.gradient.records.size()));
        for (std::size_t i = 0; i < s.gradient.records.size(); ++i) {
            w.u8(s.gradient.records[i].ratio);
            write_rgba(w, s.gradient.records[i].color);
            // Start and end records alternate, so a missing end record is filled with a default
            // one to keep the pairs complete.
            GradientRecord er = i < e.gradient.records.size() ? e.gradient.records[i] : GradientRecord{};
            w.u8(er.ratio);
            write_rgba(w, er.color);
        }
        if (s.type == FillStyleType::FocalGradient) {
            w.s16(s.gradient.focal_point);
            w.s16(e.gradient.focal_point);
        }
    } else {
        w.u16(s.bitmap_id);
        write_matrix(w, s.matrix);
        write_matrix(w, e.matrix);
    }
}

EncodedTag encode(const DefineMorphShape& p, const std::vector<ShapeRecord>& end_records) {
    BitWriter w;
    w.u16(p.id);
    write_rect(w, p.start_bounds);
    write_rect(w, p.end_bounds);
    if (p.version >= 2) {
        write_rect(w, p.start_edge_bounds);
        write_rect(w, p.end_edge_bounds);
        w.u8(static_cast<std::uint8_t>((p.uses_non_scaling_strokes ? 0x02 : 0) | (p.uses_scaling_strokes ? 0x01 : 0)));
    }
    // Styles and start outline go into a writer of their own, because their total length has to
    // come before them in the tag.
    BitWriter styles;
    write_count(styles, p.start_fill_styles.size(), true);
    for (std::size_t i = 0; i < p.start_fill_styles.size(); ++i) {
        // A start fill without a partner is paired with itself and so stays constant through the
        // morph. Line styles below are treated the same way.
        write_morph_fill(styles, p.start_fill_styles[i],
                         i < p.end_fill_styles.size() ? p.end_fill_styles[i] : p.start_fill_styles[i]);
    }
    write_count(styles, p.start_line_styles.size(), true);
    for (std::size_t i = 0; i < p.start_line_styles.size(); ++i) {
        const LineStyle& s = p.start_line_styles[i];
        const LineStyle& e = i < p.end_line_styles.size() ? p.end_line_styles[i] : s;
        styles.u16(s.width);
        styles.u16(e.width);
        if (p.version >= 2) {
            // Caps, join and the other flags are stored once for both ends and come from the start
            // style.
            write_line_flags(styles, s);
            if (s.has_fill) {
                write_morph_fill(styles, s.fill.value_or(FillStyle{}), e.fill.value_or(FillStyle{}));
            } else {
                write_rgba(styles, s.color);
                write_rgba(styles, e.color);
            }
        } else {
            write_rgba(styles, s.color);
            write_rgba(styles, e.color);
        }
    }
    // Either version argument stores colors with alpha; 4 also selects the extended line format
    // for styles changed within the records.
    write_shape(styles, p.start_records, p.version >= 2 ? 4 : 3, p.start_fill_styles.size(),
                p.start_line_styles.size());
    const Bytes& sbytes = styles.data();
    // Counts the bytes from just after this field to the start of the end outline, so a reader can
    // jump there.
    w.u32(static_cast<std::uint32_t>(sbytes.size()));
    w.bytes(sbytes);
    BitWriter end;
    // The end outline gets widths measured from its own records but uses the style counts of the
    // start, since there is only one pair of lists.
    write_shape(end, end_records, p.version >= 2 ? 4 : 3, p.start_fill_styles.size(), p.start_line_styles.size());
    w.bytes(end.data());
    return {static_cast<std::uint16_t>(p.version >= 2 ? 84 : 46), w.data()};
}

EncodedTag encode(const DefineFont& p) {
    BitWriter w;
    w.u16(p.id);
    // The glyphs are encoded before anything is placed, because the offset table in front of them
    // needs their sizes.
    std::vector<Bytes> shapes;
    for (const auto& g : p.glyphs) {
        BitWriter s;
        // One fill and no line styles: fill indexes take one bit and line indexes none, unless a
        // record uses a higher index.
        write_shape(s, g, 1, 1, 0);
        shapes.push_back(s.data());
    }
    // Offsets count from the start of the table itself. With two glyphs of 10 and 12 bytes the
    // table takes 4 bytes and the offsets are 4 and 14.
    std::size_t offset = shapes.size() * 2;
    for (const auto& s : shapes) {
        w.u16(static_cast<std::uint16_t>(offset));
        offset += s.size();
    }
    for (const auto& s : shapes) w.bytes(s);
    return {10, w.data()};
}

EncodedTag encode(const DefineFont2& p) {
    BitWriter w;
    w.u16(p.id);
    w.flag(p.layout.has_value());
    w.flag(p.shift_jis);
    w.flag(p.small_text);
    w.flag(p.ansi);
    w.flag(p.wide_offsets);
    w.flag(p.wide_codes);
    w.flag(p.italic);
    w.flag(p.bold);
    w.u8(p.language);
    // The name has a length byte instead of a terminator, so it may be at most 255 bytes long.
    w.u8(static_cast<std::uint8_t>(p.name.size()));
    w.bytes(p.name);
    w.u16(static_cast<std::uint16_t>(p.glyphs.size()));
    std::vector<Bytes> shapes;
    for (const auto& g : p.glyphs) {
        BitWriter s;
        write_shape(s, g, 1, 1, 0);
        shapes.push_back(s.data());
    }
    std::size_t width = p.wide_offsets ? 4 : 2;
    // The table has one entry more than there are glyphs, for the code table: two glyphs with
    // 16-bit offsets start at 3 * 2 = 6.
    std::size_t offset = (shapes.size() + 1) * width;
    // Writes an offset in the width the flag announced. Glyph data that runs past 65535 bytes
    // needs wide_offsets.
    auto put = [&](std::size_t v) {
        if (p.wide_offsets) w.u32(static_cast<std::uint32_t>(v));
        else w.u16(static_cast<std::uint16_t>(v));
    };
    for (const auto& s : shapes) {
        put(offset);
        offset += s.size();
    }
    // By now the offset has passed all shapes, so it points just behind the last one, where the
    // codes begin.
    put(offset);  // code table offset
    for (const auto& s : shapes) w.bytes(s);
    for (std::size_t i = 0; i < p.glyphs.size(); ++i) {
        // One code per glyph whatever the length of `codes`: missing ones become 0, since a reader
        // takes the number from the glyph count.
        std::uint16_t c = i < p.codes.size() ? p.codes[i] : 0;
        if (p.wide_codes) w.u16(c);
        else w.u8(static_cast<std::uint8_t>(c));
    }
    if (p.layout) {
        const auto& l = *p.layout;
        w.u16(l.ascent);
        w.u16(l.descent);
        w.s16(l.leading);
        // Advances and bounds also follow the glyph count and not their own sizes; gaps are filled
        // with defaults so that the kerning table starts where it is expected.
        for (std::size_t i = 0; i < p.glyphs.size(); ++i) w.s16(i < l.advances.size() ? l.advances[i] : 0);
        for (std::size_t i = 0; i < p.glyphs.size(); ++i) write_rect(w, i < l.bounds.size() ? l.bounds[i] : Rect{});
        w.u16(static_cast<std::uint16_t>(l.kerning.size()));
        for (const auto& k : l.kerning) {
            // Kerning codes have the same width as the code table.
            if (p.wide_codes) {
                w.u16(k.left_code);
                w.u16(k.right_code);
            } else {
                w.u8(static_cast<std::uint8_t>(k.left_code));
                w.u8(static_cast<std::uint8_t>(k.right_code));
            }
            w.s16(k.adjustment);
        }
    }
    return {static_cast<std::uint16_t>(p.version >= 3 ? 75 : 48), w.data()};
}

EncodedTag encode(const DefineFont4& p) {
    BitWriter w;
    w.u16(p.id);
    // The 0x04 bit announces font data and so is clear when there is none.
    w.u8(static_cast<std::uint8_t>((p.font_data.empty() ? 0 : 0x04) | (p.italic ? 0x02 : 0) | (p.bold ? 0x01 : 0)));
    w.string(p.name);
    w.bytes(p.font_data);
    return {91, w.data()};
}

EncodedTag encode(const DefineFontInfo& p) {
    BitWriter w;
    w.u16(p.font_id);
    w.u8(static_cast<std::uint8_t>(p.name.size()));
    w.bytes(p.name);
    // Two reserved bits and six flags fill one byte.
    w.ub(2, 0);
    w.flag(p.small_text);
    w.flag(p.shift_jis);
    w.flag(p.ansi);
    w.flag(p.italic);
    w.flag(p.bold);
    w.flag(p.wide_codes);
    if (p.version >= 2) w.u8(p.language);
    // The codes have no count in front. They run to the end of the body, one for each glyph of the
    // font they describe.
    for (auto c : p.codes) {
        if (p.wide_codes) w.u16(c);
        else w.u8(static_cast<std::uint8_t>(c));
    }
    return {static_cast<std::uint16_t>(p.version >= 2 ? 62 : 13), w.data()};
}

EncodedTag encode(const DefineFontName& p) {
    BitWriter w;
    w.u16(p.font_id);
    w.string(p.name);
    w.string(p.copyright);
    return {88, w.data()};
}

EncodedTag encode(const DefineText& p) {
    BitWriter w;
    w.u16(p.id);
    write_rect(w, p.bounds);
    write_matrix(w, p.matrix);
    // The widths are taken from the struct and not measured, so they must be wide enough for every
    // glyph index and advance below. With glyph_bits 2, indexes go up to 3.
    w.u8(p.glyph_bits);
    w.u8(p.advance_bits);
    for (const auto& r : p.records) {
        // The top bit is set in every record. It keeps a record without any style from starting
        // with 0, which is the end marker.
        std::uint8_t flags = 0x80;
        flags |= r.font_id ? 0x08 : 0;
        flags |= r.color ? 0x04 : 0;
        flags |= r.y_offset ? 0x02 : 0;
        flags |= r.x_offset ? 0x01 : 0;
        w.u8(flags);
        if (r.font_id) w.u16(*r.font_id);
        if (r.color) {
            if (p.version >= 2) write_rgba(w, *r.color);
            else write_rgb(w, *r.color);
        }
        // The x offset comes first although its flag is the lower bit.
        if (r.x_offset) w.s16(*r.x_offset);
        if (r.y_offset) w.s16(*r.y_offset);
        // The height has no flag of its own: it belongs to the font and follows the offsets, with
        // 0 written when it is unset.
        if (r.font_id) w.u16(r.height.value_or(0));
        w.u8(static_cast<std::uint8_t>(r.glyphs.size()));
        for (const auto& g : r.glyphs) {
            w.ub(p.glyph_bits, g.index);
            w.sb(p.advance_bits, g.advance);
        }
        // Glyph entries are packed bits, so the record is padded before the next flag byte.
        w.align();
    }
    w.u8(0);
    return {static_cast<std::uint16_t>(p.version >= 2 ? 33 : 11), w.data()};
}

EncodedTag encode(const DefineEditText& p) {
    BitWriter w;
    w.u16(p.id);
    write_rect(w, p.bounds);
    // Sixteen flags fill two bytes. Their order is fixed and mixes presence bits with plain
    // settings.
    w.flag(p.initial_text.has_value());
    w.flag(p.word_wrap);
    w.flag(p.multiline);
    w.flag(p.password);
    w.flag(p.read_only);
    w.flag(p.text_color.has_value());
    w.flag(p.max_length.has_value());
    w.flag(p.font_id.has_value());
    w.flag(p.font_class.has_value());
    w.flag(p.auto_size);
    w.flag(p.layout.has_value());
    w.flag(p.no_select);
    w.flag(p.border);
    w.flag(p.was_static);
    w.flag(p.html);
    w.flag(p.use_outlines);
    if (p.font_id) w.u16(*p.font_id);
    if (p.font_class) w.string(*p.font_class);
    // A single height field serves both ways of naming the font.
    if (p.font_id || p.font_class) w.u16(p.font_height.value_or(0));
    if (p.text_color) write_rgba(w, *p.text_color);
    if (p.max_length) w.u16(*p.max_length);
    if (p.layout) {
        w.u8(p.layout->align);
        w.u16(p.layout->left_margin);
        w.u16(p.layout->right_margin);
        w.u16(p.layout->indent);
        w.s16(p.layout->leading);
    }
    // The variable name has no flag and is always present; an empty one is just the terminator.
    w.string(p.variable_name);
    if (p.initial_text) w.string(*p.initial_text);
    return {37, w.data()};
}

static void write_button_records(BitWriter& w, const std::vector<ButtonRecord>& records, int version) {
    for (const auto& b : records) {
        std::uint8_t flags = 0;
        // Version 1 has no room for blend mode and filters, so their bits stay clear and the
        // values are dropped.
        if (version >= 2) {
            flags |= b.blend_mode ? 0x20 : 0;
            flags |= b.filters ? 0x10 : 0;
        }
        flags |= b.state_hit_test ? 0x08 : 0;
        flags |= b.state_down ? 0x04 : 0;
        flags |= b.state_over ? 0x02 : 0;
        flags |= b.state_up ? 0x01 : 0;
        w.u8(flags);
        w.u16(b.character_id);
        w.u16(b.depth);
        write_matrix(w, b.matrix);
        if (version >= 2) {
            // Unlike the two fields after it, the color transform has no flag and is present in
            // every version 2 record.
            write_cxform(w, b.color_transform, true);
            if (b.filters) write_filter_list(w, *b.filters);
            if (b.blend_mode) w.u8(*b.blend_mode);
        }
    }
    // A zero flag byte ends the list. A record with no state and no optional field would start
    // with the same byte, so each needs at least one of them set.
    w.u8(0);
}

EncodedTag encode(const DefineButton& p) {
    BitWriter w;
    w.u16(p.id);
    write_button_records(w, p.records, 1);
    w.bytes(p.actions);
    return {7, w.data()};
}

EncodedTag encode(const DefineButton2& p) {
    BitWriter w;
    w.u16(p.id);
    w.u8(p.track_as_menu ? 1 : 0);
    // The records are encoded separately because the offset to the actions, which depends on their
    // size, comes first.
    BitWriter records;
    write_button_records(records, p.records, 2);
    const Bytes& rb = records.data();
    // Counted from the offset field itself, hence the 2: after 20 bytes of records the offset is
    // 22. Zero says that there are no actions.
    w.u16(p.actions.empty() ? 0 : static_cast<std::uint16_t>(rb.size() + 2));
    w.bytes(rb);
    w.bytes(p.actions);
    return {34, w.data()};
}

// ---------------------------------------------------------------------------------------------
// Framing and movies

Bytes frame_tag(std::uint16_t code, std::span<const std::uint8_t> body, bool force_long) {
    BitWriter w;
    // The short header packs a 10-bit code and a 6-bit length: code 9 with 3 bytes is 0x0243.
    // Length 63 marks the long form, so 62 is the largest short body. force_long selects the long
    // form for small bodies too.
    if (body.size() >= 63 || force_long) {
        w.u16(static_cast<std::uint16_t>((code << 6) | 0x3F));
        w.u32(static_cast<std::uint32_t>(body.size()));
    } else {
        w.u16(static_cast<std::uint16_t>((code << 6) | body.size()));
    }
    w.bytes(body);
    return w.data();
}

EncodedTag define_sprite(std::uint16_t id, std::uint16_t frame_count, std::span<const std::uint8_t> framed_tags) {
    BitWriter w;
    w.u16(id);
    w.u16(frame_count);
    // The tags must already be framed and include their own End tag, since nothing is added here.
    w.bytes(framed_tags);
    return {39, w.data()};
}

MovieWriter& MovieWriter::add(const EncodedTag& t, bool force_long) { return add(t.code, t.body, force_long); }

// Frames the tag at once and appends it, so the order of the calls is the order in the file.
// Returning the writer allows chained calls.
MovieWriter& MovieWriter::add(std::uint16_t code, std::span<const std::uint8_t> body, bool force_long) {
    Bytes framed = frame_tag(code, body, force_long);
    tags.insert(tags.end(), framed.begin(), framed.end());
    return *this;
}

Bytes MovieWriter::fws() const {
    // The body is built first because the file length, which comes before it, counts it along with
    // the 8 header bytes: signature, version and the length itself.
    BitWriter w;
    write_rect(w, frame_size);
    w.u16(frame_rate);
    w.u16(frame_count);
    w.bytes(tags);
    const Bytes& body = w.data();
    Bytes out{'F', 'W', 'S', version};
    std::uint32_t len = static_cast<std::uint32_t>(body.size() + 8);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes zlib_compress(std::span<const std::uint8_t> raw, int level) {
    // compressBound gives the largest possible result, so the buffer is big enough. compress2 then
    // sets `size` to the length used, and the buffer is cut to it. A failure gives an empty
    // result.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

Bytes zlib_zero_stream(std::span<const std::uint8_t> prefix, std::size_t zeros) {
    z_stream zs{};
    deflateInit(&zs, 9);
    // One block of zeros is fed repeatedly, so a very long run never has to exist in memory: 2.5
    // MiB of zeros take two full blocks and a half one.
    const Bytes zero(std::size_t{1} << 20, 0);
    Bytes buf(std::size_t{1} << 16);
    Bytes out;
    // Feeds one piece of input and collects all output it causes. A completely filled buffer may
    // mean that more is waiting, so the loop goes on until deflate leaves room.
    auto pump = [&](const std::uint8_t* data, std::size_t size, int flush) {
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(size);
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            deflate(&zs, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    };
    pump(prefix.data(), prefix.size(), Z_NO_FLUSH);
    for (std::size_t left = zeros; left > 0;) {
        const std::size_t n = std::min(left, zero.size());
        pump(zero.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    // Finishing without further input writes out what deflate still holds and closes the stream
    // with its checksum.
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&zs);
    return out;
}

Bytes to_cws(std::span<const std::uint8_t> fws) {
    // The 8 header bytes stay uncompressed, so the input must have at least that many. The length
    // in them still gives the uncompressed size.
    const Bytes comp = zlib_compress(fws.subspan(8));
    if (comp.empty()) {
        return {};
    }
    Bytes out(fws.begin(), fws.begin() + 8);
    out[0] = 'C';
    out.insert(out.end(), comp.begin(), comp.end());
    return out;
}

Bytes to_zws(std::span<const std::uint8_t> fws) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1u << 20;
    lzma_stream ls = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&ls, &opt) != LZMA_OK) {
        return {};
    }
    // One call has to take all the input, so the buffer leaves generous room for data that grows.
    // If the stream still does not end within it, the check below returns an empty result.
    Bytes comp(fws.size() + fws.size() / 2 + 1024);
    ls.next_in = fws.data() + 8;
    ls.avail_in = fws.size() - 8;
    ls.next_out = comp.data();
    ls.avail_out = comp.size();
    lzma_ret rc = lzma_code(&ls, LZMA_FINISH);
    std::size_t produced = comp.size() - ls.avail_out;
    lzma_end(&ls);
    // 13 is the size of the LZMA-alone header, 5 + 8 bytes; anything shorter cannot hold data.
    if (rc != LZMA_STREAM_END || produced < 13) {
        return {};
    }
    // LZMA-alone: 5 property bytes, 8 size bytes, data. ZWS: compressed size, properties, data.
    Bytes out(fws.begin(), fws.begin() + 8);
    out[0] = 'Z';
    // Counts the data only, without the properties: 113 bytes produced give a length of 100.
    std::uint32_t data_len = static_cast<std::uint32_t>(produced - 13);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data_len >> (8 * i)));
    out.insert(out.end(), comp.begin(), comp.begin() + 5);
    // Starting at 13 leaves out the 8 size bytes, which this container does not have; the
    // uncompressed length is in the movie header.
    out.insert(out.end(), comp.begin() + 13, comp.begin() + static_cast<std::ptrdiff_t>(produced));
    return out;
}

}  // namespace kavri_test::swf
