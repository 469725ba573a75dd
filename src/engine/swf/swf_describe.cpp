/*
 * Renders parsed SWF data as text. A dump starts with the header line and the count of top-level
 * tags, then walks the tag list depth first, going down into each sprite. For each tag a common
 * prefix is joined with text chosen by the type held in its record variant, and shape styles and
 * records can be listed below it. Nothing is kept between calls: the functions build and return
 * new strings, and only the recursive walk appends to a string owned by its caller.
 */
#include "engine/swf/swf_describe.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace kavriconverter_lib::engine::swf {
namespace {

// The size is passed along with the pointer, so a zero byte inside the name does not end the view
// early.
std::string text_of(const Bytes& b) {
    return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Both x limits come before both y limits, the order in which read_rect takes them, so the four
// numbers are not two corner points. A stage of 11000 by 8000 twips reads (0,11000,0,8000).
std::string rect_text(const Rect& r) { return fmt::format("({},{},{},{})", r.x_min, r.x_max, r.y_min, r.y_max); }

// Two lower-case hex digits per channel with alpha last, so opaque red is #ff0000ff.
std::string color_text(const Rgba& c) { return fmt::format("#{:02x}{:02x}{:02x}{:02x}", c.r, c.g, c.b, c.a); }

// Printed as a b c d tx ty, while read_matrix takes a and d before b and c. Compare with care when
// checking a dump against the raw bits.
std::string matrix_text(const Matrix& m) {
    return fmt::format("[{} {} {} {} {} {}]", m.a, m.b, m.c, m.d, m.tx, m.ty);
}

// Multipliers stand before the bar and addends after it, as the raw integers read_cxform stores.
// SWF multipliers are 8.8 fixed point, so 256 leaves a channel unchanged.
std::string cx_text(const ColorTransform& c) {
    return fmt::format("[{} {} {} {} | {} {} {} {}]", c.r_mult, c.g_mult, c.b_mult, c.a_mult, c.r_add, c.g_add,
                       c.b_add, c.a_add);
}

// The leading blank belongs to the result, so callers can chain these and an absent value leaves
// no gap: a ratio of 5 gives " ratio=5", no ratio gives nothing.
template <class T>
std::string opt(const char* name, const std::optional<T>& v) {
    return v ? fmt::format(" {}={}", name, *v) : std::string();
}

// Picks the text by the type the variant holds. With if constexpr each branch is compiled only for
// its own type, so it may use members the other types lack. Binary payloads appear only as a byte
// count.
std::string fields(const Record& rec) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, PlaceObject>) {
                // Version and depth are printed for each placement, the optional parts only when
                // present. A move that changes just the matrix therefore shows just the matrix,
                // and what stays as it was is not mentioned.
                std::string s = fmt::format("v{} depth={}{}{}", r.version, r.depth, opt("char", r.character_id),
                                            r.is_move ? " move" : "");
                if (r.matrix) s += " matrix=" + matrix_text(*r.matrix);
                if (r.color_transform) s += " cxform=" + cx_text(*r.color_transform);
                s += opt("ratio", r.ratio) + opt("clip_depth", r.clip_depth);
                if (r.name) s += " name=\"" + text_of(*r.name) + "\"";
                if (r.class_name) s += " class=\"" + text_of(*r.class_name) + "\"";
                s += opt("blend", r.blend_mode);
                // The first byte is the filter count that read_filter_list puts in front of the
                // raw filters. The list is tested first because that function returns an empty one
                // on failure, and indexing it would be undefined.
                if (r.filters) s += fmt::format(" filters={}", r.filters->empty() ? 0 : (*r.filters)[0]);
                if (r.clip_actions) s += fmt::format(" clip_actions={}B", r.clip_actions->size());
                if (r.trailing_fields_skipped) s += " trailing_fields_skipped";
                if (r.implied_class_name_skipped) s += " implied_class_name_skipped";
                return s;
            } else if constexpr (std::is_same_v<T, RemoveObject>) {
                return fmt::format("v{} depth={}{}", r.version, r.depth, opt("char", r.character_id));
            } else if constexpr (std::is_same_v<T, SetBackgroundColor>) {
                return "color=" + color_text(r.color);
            } else if constexpr (std::is_same_v<T, DefineBits>) {
                return fmt::format("id={} jpeg={}B", r.id, r.jpeg_data.size());
            } else if constexpr (std::is_same_v<T, JpegTables>) {
                return fmt::format("data={}B", r.data.size());
            } else if constexpr (std::is_same_v<T, DefineBitsJpeg2>) {
                return fmt::format("id={} image={}B", r.id, r.image_data.size());
            } else if constexpr (std::is_same_v<T, DefineBitsJpeg3>) {
                return fmt::format("v{} id={} image={}B alpha={}B", r.version, r.id, r.image_data.size(),
                                   r.alpha_data.size());
            } else if constexpr (std::is_same_v<T, DefineBitsLossless>) {
                return fmt::format("v{} id={} format={} {}x{} table={} data={}B", r.version, r.id, r.format, r.width,
                                   r.height, r.color_table_size, r.data.size());
            } else if constexpr (std::is_same_v<T, DefineSound>) {
                return fmt::format("id={} format={} rate={} 16bit={} stereo={} samples={} data={}B", r.id, r.format,
                                   r.rate, r.is_16bit, r.is_stereo, r.sample_count, r.data.size());
            } else if constexpr (std::is_same_v<T, SoundStreamHead>) {
                return fmt::format("compression={} rate={} 16bit={} stereo={} samples={}", r.compression,
                                   r.stream_rate, r.stream_16bit, r.stream_stereo, r.sample_count);
            } else if constexpr (std::is_same_v<T, SoundStreamBlock>) {
                return fmt::format("data={}B", r.data.size());
            } else if constexpr (std::is_same_v<T, StartSound>) {
                return fmt::format("sound={} stop={}", r.sound_id, r.info.sync_stop);
            } else if constexpr (std::is_same_v<T, StartSound2>) {
                return fmt::format("class=\"{}\" stop={}", text_of(r.class_name), r.info.sync_stop);
            } else if constexpr (std::is_same_v<T, DefineVideoStream>) {
                return fmt::format("id={} frames={} {}x{} codec={} deblocking={} smoothing={}", r.id, r.num_frames,
                                   r.width, r.height, r.codec, r.deblocking, r.smoothing);
            } else if constexpr (std::is_same_v<T, VideoFrame>) {
                return fmt::format("stream={} frame={} data={}B", r.stream_id, r.frame_num, r.data.size());
            } else if constexpr (std::is_same_v<T, DoAction>) {
                return fmt::format("actions={}B", r.actions.size());
            } else if constexpr (std::is_same_v<T, DoInitAction>) {
                return fmt::format("sprite={} actions={}B", r.sprite_id, r.actions.size());
            } else if constexpr (std::is_same_v<T, DoAbc>) {
                return fmt::format("flags={} name=\"{}\" abc={}B", r.flags, text_of(r.name), r.abc_data.size());
            } else if constexpr (std::is_same_v<T, SymbolClass> || std::is_same_v<T, ExportAssets>) {
                // The two tags keep the same kind of list under different member names, so the
                // lambda picks the member and one loop serves both. Its explicit reference return
                // type avoids copying the vector.
                const auto& list = [&]() -> const std::vector<AssetName>& {
                    if constexpr (std::is_same_v<T, SymbolClass>) return r.symbols;
                    else return r.assets;
                }();
                std::string s = fmt::format("count={}", list.size());
                // At most eight entries are printed, to keep the line short. With 20 symbols the
                // text says count=20 and then shows the first eight.
                for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
                    s += fmt::format(" {}:\"{}\"", list[i].id, text_of(list[i].name));
                }
                return s;
            } else if constexpr (std::is_same_v<T, FrameLabel>) {
                return fmt::format("name=\"{}\"{}", text_of(r.name), r.named_anchor ? " anchor" : "");
            } else if constexpr (std::is_same_v<T, FileAttributes>) {
                // The raw flags stand beside the two decoded ones, so bits without a field of
                // their own can still be seen.
                return fmt::format("flags=0x{:02x} as3={} network={}", r.flags, r.actionscript3(), r.use_network());
            } else if constexpr (std::is_same_v<T, Metadata>) {
                return fmt::format("xml={}B", r.xml.size());
            } else if constexpr (std::is_same_v<T, DefineSprite>) {
                return fmt::format("id={} frames={} tags={}", r.id, r.frame_count, r.tags.size());
            } else if constexpr (std::is_same_v<T, DefineShape>) {
                // The fill and line counts cover only the styles at the head of the shape. Styles
                // brought in by a style change record are not included.
                return fmt::format("v{} id={} bounds={} fills={} lines={} records={}{}", r.version, r.id,
                                   rect_text(r.shape.bounds), r.shape.fill_styles.size(), r.shape.line_styles.size(),
                                   r.shape.records.size(), r.shape.uses_fill_winding_rule ? " nonzero" : "");
            } else if constexpr (std::is_same_v<T, DefineMorphShape>) {
                // All three counts come from the start shape. read_morph_fill_styles and
                // read_morph_line_styles add start and end styles in pairs, so the style counts
                // hold for the end shape too, but the number of end records is not shown.
                return fmt::format("v{} id={} start={} end={} fills={} lines={} records={}", r.version, r.id,
                                   rect_text(r.start_bounds), rect_text(r.end_bounds), r.start_fill_styles.size(),
                                   r.start_line_styles.size(), r.start_records.size());
            } else if constexpr (std::is_same_v<T, DefineFont>) {
                return fmt::format("id={} glyphs={}", r.id, r.glyphs.size());
            } else if constexpr (std::is_same_v<T, DefineFont2>) {
                // kerning=0 can mean a layout without pairs or no layout at all, and the layout
                // field tells the two apart.
                return fmt::format("v{} id={} name=\"{}\" glyphs={} layout={} kerning={}", r.version, r.id,
                                   text_of(r.name), r.glyphs.size(), r.layout.has_value(),
                                   r.layout ? r.layout->kerning.size() : 0);
            } else if constexpr (std::is_same_v<T, DefineFont4>) {
                return fmt::format("id={} name=\"{}\" data={}B", r.id, text_of(r.name), r.font_data.size());
            } else if constexpr (std::is_same_v<T, DefineFontInfo>) {
                return fmt::format("v{} font={} name=\"{}\" codes={}", r.version, r.font_id, text_of(r.name),
                                   r.codes.size());
            } else if constexpr (std::is_same_v<T, DefineFontName>) {
                return fmt::format("font={} name=\"{}\"", r.font_id, text_of(r.name));
            } else if constexpr (std::is_same_v<T, DefineText>) {
                // Glyphs are stored per text record, so the total has to be summed over the
                // records.
                std::size_t glyphs = 0;
                for (const auto& rec : r.records) glyphs += rec.glyphs.size();
                return fmt::format("v{} id={} bounds={} records={} glyphs={}", r.version, r.id, rect_text(r.bounds),
                                   r.records.size(), glyphs);
            } else if constexpr (std::is_same_v<T, DefineEditText>) {
                // An initial text that is present but empty prints text="", while an absent one
                // prints nothing.
                return fmt::format("id={} bounds={}{} var=\"{}\"{}", r.id, rect_text(r.bounds), opt("font", r.font_id),
                                   text_of(r.variable_name),
                                   r.initial_text ? " text=\"" + text_of(*r.initial_text) + "\"" : std::string());
            } else if constexpr (std::is_same_v<T, DefineButton>) {
                return fmt::format("id={} records={} actions={}B", r.id, r.records.size(), r.actions.size());
            } else if constexpr (std::is_same_v<T, DefineButton2>) {
                return fmt::format("id={} menu={} records={} actions={}B", r.id, r.track_as_menu, r.records.size(),
                                   r.actions.size());
            } else {
                // Record types without a branch above end here, and their tag line then shows only
                // kind, code and length. A new record type compiles without a branch, so its
                // fields stay out of the dump until one is added.
                return {};
            }
        },
        rec);
}

// Stops are written as ratio:colour, for example 0:#000000ff 255:#ffffffff. The focal point is
// left out here, and describe_fill_style adds it for focal gradients.
std::string gradient_text(const Gradient& g) {
    std::string s = fmt::format("spread={} interp={}", g.spread_mode, g.interpolation_mode);
    for (const auto& r : g.records) s += fmt::format(" {}:{}", r.ratio, color_text(r.color));
    return s;
}

// Writes the tag line, then its shape lines, then the nested tags, so everything between two tags
// of one level belongs to the first. At level 1 a tag is indented by two blanks and its shape
// lines by six. The recursion goes as deep as the sprites are nested.
void dump_list(std::string& out, const std::vector<Tag>& tags, int level, bool records) {
    std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    for (const auto& t : tags) {
        out += indent + describe_tag(t) + "\n";
        if (records) {
            for (const auto& line : describe_shape_lines(t)) out += indent + "    " + line + "\n";
        }
        if (const auto* s = t.get<DefineSprite>()) {
            dump_list(out, s->tags, level + 1, records);
        }
    }
}

}  // namespace

std::string describe_header(const SwfHeader& h) {
    // The order of the names must follow the numeric values of the compression enum, as the value
    // is the index. The modulo keeps a value above 2 inside the table.
    static constexpr const char* names[] = {"Uncompressed", "Zlib", "Lzma"};
    // There are 20 twips to a pixel, and the integer division drops the fraction: a width of 11010
    // twips gives 550 px. The limits are widened to 64 bits first, since the difference of two
    // 32-bit values could overflow.
    return fmt::format("version={} compression={} file_length={} frame_size={} ({}x{} px) frame_rate={} frame_count={}",
                       h.version, names[static_cast<int>(h.compression) % 3], h.file_length, rect_text(h.frame_size),
                       (static_cast<std::int64_t>(h.frame_size.x_max) - h.frame_size.x_min) / 20,
                       (static_cast<std::int64_t>(h.frame_size.y_max) - h.frame_size.y_min) / 20, h.frame_rate_fps(),
                       h.frame_count);
}

// The blank before the fields is written only when there are fields, so a tag without a parsed
// record ends right after its length. A white background colour tag ends in "code=9 len=3
// color=#ffffffff".
std::string describe_tag(const Tag& tag) {
    std::string f = tag.record ? fields(*tag.record) : std::string();
    return fmt::format("{} code={} len={}{}{}", tag_kind_name(tag.kind), tag.code, tag.data.size(), f.empty() ? "" : " ",
                       f);
}

std::string describe_fill_style(const FillStyle& f) {
    switch (f.type) {
        case FillStyleType::Solid: return "solid " + color_text(f.color);
        case FillStyleType::LinearGradient: return "linear " + matrix_text(f.matrix) + " " + gradient_text(f.gradient);
        case FillStyleType::RadialGradient: return "radial " + matrix_text(f.matrix) + " " + gradient_text(f.gradient);
        // The focal point is printed as stored. read_gradient_body takes it as a raw signed 16-bit
        // value, which in SWF is 8.8 fixed point, so 128 stands for 0.5.
        case FillStyleType::FocalGradient:
            return fmt::format("focal {} focal={} {}", matrix_text(f.matrix), f.gradient.focal_point,
                               gradient_text(f.gradient));
        // Takes the bitmap fills, whose type codes the reader accepts from 0x40 to 0x43. The code
        // is printed in hex because nothing else in the line tells these kinds apart.
        default:
            return fmt::format("bitmap 0x{:02x} id={} {}", static_cast<int>(f.type), f.bitmap_id, matrix_text(f.matrix));
    }
}

std::string describe_line_style(const LineStyle& l) {
    std::string s = fmt::format("width={}", l.width);
    // Caps and join come only with the newer line style. For older ones they were not read from
    // the file, so they are not shown.
    if (l.is_style2) {
        s += fmt::format(" caps={}/{} join={}", l.start_cap, l.end_cap, l.join);
        // The miter limit is present in the data only for join 2, as read_line_style2_flags shows.
        if (l.join == 2) s += fmt::format(" miter={}", l.miter_limit);
    }
    // The flag and the optional are both tested, since the flag alone does not prove that there is
    // a fill to dereference.
    if (l.has_fill && l.fill) {
        s += " fill=(" + describe_fill_style(*l.fill) + ")";
    } else {
        s += " color=" + color_text(l.color);
    }
    return s;
}

// Edges are tried first and what remains must be a StyleChange, as std::get throws on any other
// type. A new alternative of ShapeRecord needs its own branch before that.
std::string describe_shape_record(const ShapeRecord& r) {
    if (const auto* e = std::get_if<StraightEdge>(&r)) return fmt::format("line {} {}", e->dx, e->dy);
    if (const auto* c = std::get_if<CurvedEdge>(&r)) {
        return fmt::format("curve {} {} {} {}", c->control_dx, c->control_dy, c->anchor_dx, c->anchor_dy);
    }
    const auto& s = std::get<StyleChange>(r);
    std::string out = "style";
    if (s.has_move()) out += fmt::format(" move={},{}", *s.move_x, *s.move_y);
    // An index of 0 is printed, because in SWF it selects no style, while a missing index leaves
    // the current style in place.
    out += opt("fill0", s.fill_style0) + opt("fill1", s.fill_style1) + opt("line", s.line_style);
    if (s.new_styles) {
        out += fmt::format(" new_styles(fills={} lines={})", s.new_styles->fill_styles.size(),
                           s.new_styles->line_styles.size());
    }
    return out;
}

// Both lambdas append to the one result vector, and recs calls styles for style changes that carry
// new arrays, so those styles appear right below the record that brings them in.
std::vector<std::string> describe_shape_lines(const Tag& tag) {
    std::vector<std::string> out;
    auto styles = [&](const std::vector<FillStyle>& fills, const std::vector<LineStyle>& lines, const char* prefix) {
        // Numbering starts at 1 because shape records refer to styles that way, with 0 for none. A
        // record with fill1=2 uses the line "fill 2".
        for (std::size_t i = 0; i < fills.size(); ++i) out.push_back(fmt::format("{}fill {}: {}", prefix, i + 1, describe_fill_style(fills[i])));
        for (std::size_t i = 0; i < lines.size(); ++i) out.push_back(fmt::format("{}line {}: {}", prefix, i + 1, describe_line_style(lines[i])));
    };
    auto recs = [&](const std::vector<ShapeRecord>& records, const std::string& prefix) {
        for (const auto& r : records) {
            out.push_back(prefix + describe_shape_record(r));
            if (const auto* sc = std::get_if<StyleChange>(&r); sc && sc->new_styles) {
                // The new arrays are numbered from 1 again, since the indexes in later records
                // refer to them and no longer to the earlier styles. The fixed prefix replaces
                // that of the caller, so within fonts these lines do not repeat the glyph number.
                styles(sc->new_styles->fill_styles, sc->new_styles->line_styles, "  new ");
            }
        }
    };
    if (const auto* s = tag.get<DefineShape>()) {
        styles(s->shape.fill_styles, s->shape.line_styles, "");
        recs(s->shape.records, "");
    } else if (const auto* m = tag.get<DefineMorphShape>()) {
        // Styles are listed for both ends of the morph, but records only for the start shape.
        styles(m->start_fill_styles, m->start_line_styles, "start ");
        styles(m->end_fill_styles, m->end_line_styles, "end ");
        recs(m->start_records, "");
    } else if (const auto* f = tag.get<DefineFont>()) {
        // Glyphs are numbered from 0, unlike styles. A glyph without records adds no line.
        for (std::size_t i = 0; i < f->glyphs.size(); ++i) recs(f->glyphs[i], fmt::format("glyph {}: ", i));
    } else if (const auto* f2 = tag.get<DefineFont2>()) {
        for (std::size_t i = 0; i < f2->glyphs.size(); ++i) {
            // The code table may be shorter than the glyph list, and the glyphs beyond its end
            // show code=0.
            recs(f2->glyphs[i], fmt::format("glyph {} code={}: ", i, i < f2->codes.size() ? f2->codes[i] : 0));
        }
    }
    return out;
}

// Only the header is taken from the file; the tags are passed in already parsed. The tags= line
// counts the top level alone, as each sprite line gives its own count.
std::string dump_swf(const SwfFile& file, const std::vector<Tag>& tags, bool records) {
    std::string out = describe_header(file.header) + "\n";
    out += fmt::format("tags={}\n", tags.size());
    dump_list(out, tags, 0, records);
    return out;
}

}  // namespace kavriconverter_lib::engine::swf
