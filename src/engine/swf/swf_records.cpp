/*
 * Reads the building blocks that SWF tags share, from rectangles, matrices and colours up to
 * styles, shape records, filters and clip actions. Each function takes its fields from the one
 * BitReader it is given, so the order of the reads is the file layout and must not change. Errors
 * are neither thrown nor returned: they are kept in the reader, and a result counts only while
 * r.ok() holds. The shape version passed down decides which fields exist and how wide they are.
 */
#include "engine/swf/swf_records.hpp"

namespace kavriconverter_lib::engine::swf {
namespace {

// Counts are checked against the bytes left before anything is reserved: every element takes
// at least `min_bytes` (or one bit for bit-packed lists).
bool count_fits(BitReader& r, std::size_t count, std::size_t min_bytes) {
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 10 bytes
    // left and 4 per element the limit is 2, so a count of 3 fails the reader.
    if (count > r.remaining_bytes() / (min_bytes ? min_bytes : 1)) {
        r.fail();
        return false;
    }
    return true;
}

std::size_t read_style_count(BitReader& r, bool extended_allowed) {
    std::size_t n = r.u8();
    // 0xFF is an escape for a 16-bit count: the bytes FF 2C 01 mean 300 styles. Where the escape
    // is not allowed, 0xFF is simply 255.
    if (n == 0xFF && extended_allowed) {
        n = r.u16();
    }
    return n;
}

Gradient read_gradient_body(BitReader& r, int shape_version, bool focal) {
    Gradient g;
    // The two modes and the count share one byte, so there are at most 15 stops: 0x03 means both
    // modes 0 and three stops.
    g.spread_mode = static_cast<std::uint8_t>(r.ub(2));
    g.interpolation_mode = static_cast<std::uint8_t>(r.ub(2));
    unsigned n = r.ub(4);
    for (unsigned i = 0; i < n && r.ok(); ++i) {
        GradientRecord rec;
        rec.ratio = r.u8();
        // Stops carry alpha from shape version 3 on. The wrong choice would shift each later read
        // by a byte.
        rec.color = shape_version >= 3 ? read_rgba(r) : read_rgb(r);
        g.records.push_back(rec);
    }
    if (focal) {
        g.focal_point = r.s16();
    }
    return g;
}

// The LINESTYLE2 / MORPHLINESTYLE2 flags and the miter limit that follows them.
void read_line_style2_flags(BitReader& r, LineStyle& l) {
    // The fields below add up to 16 bits, so what follows starts on a byte boundary again.
    l.is_style2 = true;
    l.start_cap = static_cast<std::uint8_t>(r.ub(2));
    l.join = static_cast<std::uint8_t>(r.ub(2));
    l.has_fill = r.flag();
    l.no_h_scale = r.flag();
    l.no_v_scale = r.flag();
    l.pixel_hinting = r.flag();
    // Five reserved bits, read only to keep the position right.
    r.ub(5);
    l.no_close = r.flag();
    l.end_cap = static_cast<std::uint8_t>(r.ub(2));
    if (l.join == 2) {
        l.miter_limit = r.u16();
    }
}

// A fill's length depends on its type, so an unknown type cannot be skipped and the callers fail
// the reader instead.
bool known_fill_type(std::uint8_t t) {
    return t == 0x00 || t == 0x10 || t == 0x12 || t == 0x13 || (t >= 0x40 && t <= 0x43);
}

}  // namespace

// Five bits give the width of the four signed fields after them. A width of 15 takes 5 + 60 = 65
// bits, which padding rounds up to 9 bytes.
Rect read_rect(BitReader& r) {
    r.align();
    unsigned n = r.ub(5);
    Rect rect;
    rect.x_min = r.sb(n);
    rect.x_max = r.sb(n);
    rect.y_min = r.sb(n);
    rect.y_max = r.sb(n);
    r.align();
    return rect;
}

// The scale and skew pairs are optional, each with a flag and its own width, and an absent pair
// keeps the defaults of Matrix. The translation is not optional, so the shortest matrix is 7 bits
// padded to one byte.
Matrix read_matrix(BitReader& r) {
    r.align();
    Matrix m;
    if (r.flag()) {
        unsigned n = r.ub(5);
        m.a = r.fb(n);
        m.d = r.fb(n);
    }
    if (r.flag()) {
        unsigned n = r.ub(5);
        m.b = r.fb(n);
        m.c = r.fb(n);
    }
    unsigned n = r.ub(5);
    m.tx = r.sb(n);
    m.ty = r.sb(n);
    r.align();
    return m;
}

ColorTransform read_cxform(BitReader& r, bool with_alpha) {
    r.align();
    ColorTransform cx;
    // The add flag comes before the multiply flag, yet the multipliers come before the addends.
    // All values share one width of at most 15 bits, so the casts to 16 bits lose nothing.
    bool has_add = r.flag();
    bool has_mult = r.flag();
    unsigned n = r.ub(4);
    if (has_mult) {
        cx.r_mult = static_cast<std::int16_t>(r.sb(n));
        cx.g_mult = static_cast<std::int16_t>(r.sb(n));
        cx.b_mult = static_cast<std::int16_t>(r.sb(n));
        if (with_alpha) {
            cx.a_mult = static_cast<std::int16_t>(r.sb(n));
        }
    }
    if (has_add) {
        cx.r_add = static_cast<std::int16_t>(r.sb(n));
        cx.g_add = static_cast<std::int16_t>(r.sb(n));
        cx.b_add = static_cast<std::int16_t>(r.sb(n));
        if (with_alpha) {
            cx.a_add = static_cast<std::int16_t>(r.sb(n));
        }
    }
    r.align();
    return cx;
}

Rgba read_rgb(BitReader& r) {
    Rgba c;
    c.r = r.u8();
    c.g = r.u8();
    c.b = r.u8();
    c.a = 255;
    return c;
}

Rgba read_rgba(BitReader& r) {
    Rgba c;
    c.r = r.u8();
    c.g = r.u8();
    c.b = r.u8();
    c.a = r.u8();
    return c;
}

// After an unknown type the reader is failed and a default style returned, so callers must check
// the reader and not the style.
FillStyle read_fill_style(BitReader& r, int shape_version) {
    FillStyle f;
    std::uint8_t t = r.u8();
    if (!known_fill_type(t)) {
        r.fail();
        return f;
    }
    f.type = static_cast<FillStyleType>(t);
    if (t == 0x00) {
        f.color = shape_version >= 3 ? read_rgba(r) : read_rgb(r);
    } else if (f.is_gradient()) {
        f.matrix = read_matrix(r);
        f.gradient = read_gradient_body(r, shape_version, t == 0x13);
    } else {
        f.bitmap_id = r.u16();
        f.matrix = read_matrix(r);
    }
    return f;
}

std::vector<FillStyle> read_fill_styles(BitReader& r, int shape_version) {
    // The extended count exists for fills only from shape version 2 on.
    std::size_t n = read_style_count(r, shape_version >= 2);
    std::vector<FillStyle> out;
    // This check has to come before the reserve, or a false count could ask for memory the data
    // cannot fill.
    if (!r.ok() || !count_fits(r, n, 1)) {
        return out;
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        out.push_back(read_fill_style(r, shape_version));
    }
    return out;
}

LineStyle read_line_style(BitReader& r, int shape_version) {
    LineStyle l;
    l.width = r.u16();
    if (shape_version < 4) {
        l.color = shape_version >= 3 ? read_rgba(r) : read_rgb(r);
        return l;
    }
    // Version 4 puts the flags between width and colour, and a full fill style may take the place
    // of the colour, which has alpha here.
    read_line_style2_flags(r, l);
    if (l.has_fill) {
        l.fill = read_fill_style(r, shape_version);
    } else {
        l.color = read_rgba(r);
    }
    return l;
}

std::vector<LineStyle> read_line_styles(BitReader& r, int shape_version) {
    // Unlike for fills, the extended count is accepted for each shape version.
    std::size_t n = read_style_count(r, true);
    std::vector<LineStyle> out;
    // Two bytes is the size of the width alone, a lower bound for a line style of any version.
    if (!r.ok() || !count_fits(r, n, 2)) {
        return out;
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        out.push_back(read_line_style(r, shape_version));
    }
    return out;
}

// The index widths are taken by value because a style change with new arrays replaces them for the
// records after it.
std::vector<ShapeRecord> read_shape_records(BitReader& r, int shape_version, unsigned fill_bits, unsigned line_bits) {
    std::vector<ShapeRecord> out;
    while (r.ok()) {
        // A record can take just a few bits of input but fills a whole ShapeRecord in memory, so
        // its size is charged before it is read. A refusal ends the list.
        if (!r.charge(sizeof(ShapeRecord))) {
            break;
        }
        if (r.flag()) {
            bool straight = r.flag();
            // The stored width is two less than the real one, so edges use 2 to 17 bits per value.
            unsigned n = r.ub(4) + 2;
            if (straight) {
                StraightEdge e;
                // The first flag marks a line with both deltas. Otherwise one more flag tells
                // vertical from horizontal, and only that delta is stored.
                if (r.flag()) {
                    e.dx = r.sb(n);
                    e.dy = r.sb(n);
                } else if (r.flag()) {
                    e.dy = r.sb(n);
                } else {
                    e.dx = r.sb(n);
                }
                out.emplace_back(e);
            } else {
                CurvedEdge e;
                e.control_dx = r.sb(n);
                e.control_dy = r.sb(n);
                e.anchor_dx = r.sb(n);
                e.anchor_dy = r.sb(n);
                out.emplace_back(e);
            }
            continue;
        }
        unsigned flags = r.ub(5);
        // Together with the zero type bit read above, six zero bits end the list.
        if (flags == 0) {
            break;  // end record
        }
        StyleChange sc;
        if (flags & 0x01) {
            unsigned n = r.ub(5);
            sc.move_x = r.sb(n);
            sc.move_y = r.sb(n);
        }
        if (flags & 0x02) {
            // The indexes are read with the widths in force before this record, even when new
            // styles follow below.
            sc.fill_style0 = r.ub(fill_bits);
        }
        if (flags & 0x04) {
            sc.fill_style1 = r.ub(fill_bits);
        }
        if (flags & 0x08) {
            sc.line_style = r.ub(line_bits);
        }
        if (flags & 0x10) {
            NewStyles ns;
            ns.fill_styles = read_fill_styles(r, shape_version);
            ns.line_styles = read_line_styles(r, shape_version);
            // The new arrays come with new index widths, and keeping the old ones would misread
            // every later index.
            fill_bits = r.ub(4);
            line_bits = r.ub(4);
            sc.new_styles = std::move(ns);
        }
        // A style change cut short by a read error is dropped.
        if (r.ok()) {
            out.emplace_back(std::move(sc));
        }
    }
    r.align();
    return out;
}

std::vector<ShapeRecord> read_shape(BitReader& r, int shape_version) {
    r.align();
    unsigned fill_bits = r.ub(4);
    unsigned line_bits = r.ub(4);
    return read_shape_records(r, shape_version, fill_bits, line_bits);
}

// The style arrays precede the records in the data, and the index widths follow them at the start
// of read_shape.
void read_shape_with_style(BitReader& r, int shape_version, Shape& shape) {
    shape.fill_styles = read_fill_styles(r, shape_version);
    shape.line_styles = read_line_styles(r, shape_version);
    shape.records = read_shape(r, shape_version);
}

namespace {

// Start and end values alternate in the data, while type, gradient modes, stop count and bitmap id
// are stored once for both. Colours have alpha whatever the version.
void read_morph_fill_style(BitReader& r, FillStyle& s, FillStyle& e) {
    std::uint8_t t = r.u8();
    if (!known_fill_type(t)) {
        r.fail();
        return;
    }
    s.type = e.type = static_cast<FillStyleType>(t);
    if (t == 0x00) {
        s.color = read_rgba(r);
        e.color = read_rgba(r);
    } else if (s.is_gradient()) {
        s.matrix = read_matrix(r);
        e.matrix = read_matrix(r);
        s.gradient.spread_mode = e.gradient.spread_mode = static_cast<std::uint8_t>(r.ub(2));
        s.gradient.interpolation_mode = e.gradient.interpolation_mode = static_cast<std::uint8_t>(r.ub(2));
        unsigned n = r.ub(4);
        for (unsigned i = 0; i < n && r.ok(); ++i) {
            GradientRecord a;
            GradientRecord b;
            a.ratio = r.u8();
            a.color = read_rgba(r);
            b.ratio = r.u8();
            b.color = read_rgba(r);
            s.gradient.records.push_back(a);
            e.gradient.records.push_back(b);
        }
        if (t == 0x13) {
            s.gradient.focal_point = r.s16();
            e.gradient.focal_point = r.s16();
        }
    } else {
        s.bitmap_id = e.bitmap_id = r.u16();
        s.matrix = read_matrix(r);
        e.matrix = read_matrix(r);
    }
}

}  // namespace

// Each pass adds one style to both lists, so equal positions belong together. When the count does
// not fit, neither list is touched.
void read_morph_fill_styles(BitReader& r, std::vector<FillStyle>& start, std::vector<FillStyle>& end) {
    std::size_t n = read_style_count(r, true);
    if (!r.ok() || !count_fits(r, n, 1)) {
        return;
    }
    start.reserve(n);
    end.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        FillStyle s;
        FillStyle e;
        read_morph_fill_style(r, s, e);
        start.push_back(std::move(s));
        end.push_back(std::move(e));
    }
}

void read_morph_line_styles(BitReader& r, int morph_version, std::vector<LineStyle>& start,
                            std::vector<LineStyle>& end) {
    std::size_t n = read_style_count(r, true);
    // Four bytes are the two 16-bit widths each entry starts with.
    if (!r.ok() || !count_fits(r, n, 4)) {
        return;
    }
    start.reserve(n);
    end.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        LineStyle s;
        LineStyle e;
        s.width = r.u16();
        e.width = r.u16();
        if (morph_version >= 2) {
            read_line_style2_flags(r, s);
            // The flags are stored once, so the end style is copied from the start style. That
            // overwrites its width, which is saved first: with widths 20 and 40 the copy would
            // leave 20 in both.
            std::uint16_t width = e.width;
            e = s;
            e.width = width;
            if (s.has_fill) {
                FillStyle fs;
                FillStyle fe;
                read_morph_fill_style(r, fs, fe);
                s.fill = std::move(fs);
                e.fill = std::move(fe);
            } else {
                s.color = read_rgba(r);
                e.color = read_rgba(r);
            }
        } else {
            s.color = read_rgba(r);
            e.color = read_rgba(r);
        }
        start.push_back(std::move(s));
        end.push_back(std::move(e));
    }
}

// Keeps the filters as raw bytes, with the count in front, and decodes only enough to find where
// each one ends. A list without filters is a single zero byte, while a failed read gives an empty
// vector.
std::vector<std::uint8_t> read_filter_list(BitReader& r) {
    std::vector<std::uint8_t> raw;
    std::uint8_t count = r.u8();
    raw.push_back(count);
    for (unsigned i = 0; i < count && r.ok(); ++i) {
        std::uint8_t id = r.u8();
        std::size_t size = 0;
        switch (id) {
            case 0: size = 23; break;  // drop shadow
            case 1: size = 9; break;   // blur
            case 2: size = 15; break;  // glow
            case 3: size = 27; break;  // bevel
            case 4:                    // gradient glow
            case 7: {                  // gradient bevel
                std::uint8_t colors = r.u8();
                raw.push_back(id);
                raw.push_back(colors);
                // Each colour takes four bytes and a ratio byte, and 19 bytes are fixed: three
                // colours make 34.
                auto body = r.take(std::size_t{colors} * 5 + 19);
                raw.insert(raw.end(), body.begin(), body.end());
                continue;
            }
            case 5: {  // convolution
                std::uint8_t mx = r.u8();
                std::uint8_t my = r.u8();
                raw.push_back(id);
                raw.push_back(mx);
                raw.push_back(my);
                // The matrix holds one 4-byte value per cell, with 8 bytes before and 5 after it:
                // 3 by 3 gives 49 bytes.
                auto body = r.take(8 + std::size_t{mx} * my * 4 + 5);
                raw.insert(raw.end(), body.begin(), body.end());
                continue;
            }
            case 6: size = 80; break;  // colour matrix
            // Without a known length the next filter cannot be found, so the whole list is given
            // up.
            default: r.fail(); return {};
        }
        raw.push_back(id);
        auto body = r.take(size);
        raw.insert(raw.end(), body.begin(), body.end());
    }
    if (!r.ok()) {
        return {};
    }
    return raw;
}

std::vector<std::uint8_t> read_clip_actions(BitReader& r, std::uint8_t swf_version) {
    r.align();
    // Event flags grew from two to four bytes with SWF 6, so the wrong version would misplace
    // every size and action block.
    bool wide = swf_version >= 6;
    std::vector<std::uint8_t> raw;
    auto append = [&](std::span<const std::uint8_t> s) { raw.insert(raw.end(), s.begin(), s.end()); };
    append(r.take(2));                 // reserved
    append(r.take(wide ? 4 : 2));      // all event flags
    while (r.ok()) {
        auto flags = r.take(wide ? 4 : 2);
        append(flags);
        bool end = true;
        // A record whose flags are all zero ends the list. Its bytes are appended before the test,
        // so the result keeps the end marker.
        for (auto b : flags) {
            end = end && b == 0;
        }
        if (!r.ok() || end) {
            break;
        }
        auto size_bytes = r.take(4);
        append(size_bytes);
        if (!r.ok()) {
            break;
        }
        // The size is little endian: the bytes 10 01 00 00 give 16 + 256 = 272. The bytes are
        // indexed only after the check above has shown that the read succeeded.
        std::size_t size = static_cast<std::size_t>(size_bytes[0]) | (static_cast<std::size_t>(size_bytes[1]) << 8) |
                           (static_cast<std::size_t>(size_bytes[2]) << 16) |
                           (static_cast<std::size_t>(size_bytes[3]) << 24);
        append(r.take(size));
    }
    // A list cut short is returned as empty and not in part.
    if (!r.ok()) {
        return {};
    }
    return raw;
}

}  // namespace kavriconverter_lib::engine::swf
