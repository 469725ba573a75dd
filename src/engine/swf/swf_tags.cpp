/*
 * Turns the tag stream of an SWF file into a sequence of decoded tags. A walk over one level
 * frames each tag by its header, hands the body to the reader chosen by the tag code and passes
 * the result to a sink; a sprite starts the same walk on its own contents. One parse state is
 * shared by all levels and carries the tag count and the memory budget. Failures stay in the bit
 * reader's flag until the end of a tag, so a body that does not decode costs that tag its record
 * while the walk goes on at the next header.
 */
#include "engine/swf/swf_tags.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <fmt/format.h>

#include "engine/swf/bit_reader.hpp"
#include "engine/swf/swf_records.hpp"

namespace kavriconverter_lib::engine::swf {
namespace {


// One row of the code table. A code tells format revisions apart and a kind groups them, so
// several rows may carry the same kind.
struct CodeKind {
    TagCode code;
    TagKind kind;
};

// Searched from front to back by tag_kind_for_code. Revisions that share a record type mostly fold
// into one kind: DefineShape to DefineShape4 all give DefineShape, DefineFont3 gives DefineFont2
// and DefineBitsJpeg4 gives DefineBitsJpeg3. DefineText2 and SoundStreamHead2 keep kinds of their
// own although they share a reader with the first revision. A code listed here without a case in
// read_record yields a tag with a kind and no record.
constexpr std::array kCodeKinds{
    CodeKind{TagCode::End, TagKind::End},
    CodeKind{TagCode::ShowFrame, TagKind::ShowFrame},
    CodeKind{TagCode::DefineShape, TagKind::DefineShape},
    CodeKind{TagCode::PlaceObject, TagKind::PlaceObject},
    CodeKind{TagCode::RemoveObject, TagKind::RemoveObject},
    CodeKind{TagCode::DefineBits, TagKind::DefineBits},
    CodeKind{TagCode::DefineButton, TagKind::DefineButton},
    CodeKind{TagCode::JpegTables, TagKind::JpegTables},
    CodeKind{TagCode::SetBackgroundColor, TagKind::SetBackgroundColor},
    CodeKind{TagCode::DefineFont, TagKind::DefineFont},
    CodeKind{TagCode::DefineText, TagKind::DefineText},
    CodeKind{TagCode::DoAction, TagKind::DoAction},
    CodeKind{TagCode::DefineFontInfo, TagKind::DefineFontInfo},
    CodeKind{TagCode::DefineSound, TagKind::DefineSound},
    CodeKind{TagCode::StartSound, TagKind::StartSound},
    CodeKind{TagCode::DefineButtonSound, TagKind::DefineButtonSound},
    CodeKind{TagCode::SoundStreamHead, TagKind::SoundStreamHead},
    CodeKind{TagCode::SoundStreamBlock, TagKind::SoundStreamBlock},
    CodeKind{TagCode::DefineBitsLossless, TagKind::DefineBitsLossless},
    CodeKind{TagCode::DefineBitsJpeg2, TagKind::DefineBitsJpeg2},
    CodeKind{TagCode::DefineShape2, TagKind::DefineShape},
    CodeKind{TagCode::DefineButtonCxform, TagKind::DefineButtonCxform},
    CodeKind{TagCode::Protect, TagKind::Protect},
    CodeKind{TagCode::PlaceObject2, TagKind::PlaceObject},
    CodeKind{TagCode::RemoveObject2, TagKind::RemoveObject},
    CodeKind{TagCode::DefineShape3, TagKind::DefineShape},
    CodeKind{TagCode::DefineText2, TagKind::DefineText2},
    CodeKind{TagCode::DefineButton2, TagKind::DefineButton2},
    CodeKind{TagCode::DefineBitsJpeg3, TagKind::DefineBitsJpeg3},
    CodeKind{TagCode::DefineBitsLossless2, TagKind::DefineBitsLossless},
    CodeKind{TagCode::DefineEditText, TagKind::DefineEditText},
    CodeKind{TagCode::DefineSprite, TagKind::DefineSprite},
    CodeKind{TagCode::NameCharacter, TagKind::NameCharacter},
    CodeKind{TagCode::ProductInfo, TagKind::ProductInfo},
    CodeKind{TagCode::FrameLabel, TagKind::FrameLabel},
    CodeKind{TagCode::SoundStreamHead2, TagKind::SoundStreamHead2},
    CodeKind{TagCode::DefineMorphShape, TagKind::DefineMorphShape},
    CodeKind{TagCode::DefineFont2, TagKind::DefineFont2},
    CodeKind{TagCode::ExportAssets, TagKind::ExportAssets},
    CodeKind{TagCode::ImportAssets, TagKind::ImportAssets},
    CodeKind{TagCode::EnableDebugger, TagKind::EnableDebugger},
    CodeKind{TagCode::DoInitAction, TagKind::DoInitAction},
    CodeKind{TagCode::DefineVideoStream, TagKind::DefineVideoStream},
    CodeKind{TagCode::VideoFrame, TagKind::VideoFrame},
    CodeKind{TagCode::DefineFontInfo2, TagKind::DefineFontInfo2},
    CodeKind{TagCode::DebugId, TagKind::DebugId},
    CodeKind{TagCode::EnableDebugger2, TagKind::EnableDebugger2},
    CodeKind{TagCode::ScriptLimits, TagKind::ScriptLimits},
    CodeKind{TagCode::SetTabIndex, TagKind::SetTabIndex},
    CodeKind{TagCode::FileAttributes, TagKind::FileAttributes},
    CodeKind{TagCode::PlaceObject3, TagKind::PlaceObject},
    CodeKind{TagCode::ImportAssets2, TagKind::ImportAssets},
    CodeKind{TagCode::DoAbc, TagKind::DoAbc},
    CodeKind{TagCode::DefineFontAlignZones, TagKind::DefineFontAlignZones},
    CodeKind{TagCode::CsmTextSettings, TagKind::CsmTextSettings},
    CodeKind{TagCode::DefineFont3, TagKind::DefineFont2},
    CodeKind{TagCode::SymbolClass, TagKind::SymbolClass},
    CodeKind{TagCode::Metadata, TagKind::Metadata},
    CodeKind{TagCode::DefineScalingGrid, TagKind::DefineScalingGrid},
    CodeKind{TagCode::DoAbc2, TagKind::DoAbc2},
    CodeKind{TagCode::DefineShape4, TagKind::DefineShape},
    CodeKind{TagCode::DefineMorphShape2, TagKind::DefineMorphShape},
    CodeKind{TagCode::DefineSceneAndFrameLabelData, TagKind::DefineSceneAndFrameLabelData},
    CodeKind{TagCode::DefineBinaryData, TagKind::DefineBinaryData},
    CodeKind{TagCode::DefineFontName, TagKind::DefineFontName},
    CodeKind{TagCode::StartSound2, TagKind::StartSound2},
    CodeKind{TagCode::DefineBitsJpeg4, TagKind::DefineBitsJpeg3},
    CodeKind{TagCode::DefineFont4, TagKind::DefineFont4},
    CodeKind{TagCode::EnableTelemetry, TagKind::EnableTelemetry},
    CodeKind{TagCode::PlaceObject4, TagKind::PlaceObject},
};

using Reader = BitReader;

// Copies the view, so a record owns its payload and does not depend on the input bytes staying
// alive.
Bytes to_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A list of (id, STRING) pairs preceded by a 16-bit count.
std::vector<AssetName> read_asset_names(Reader& r) {
    std::size_t n = r.u16();
    std::vector<AssetName> out;
    // An entry takes at least 3 bytes, a 16-bit id and the terminator of an empty string. With 30
    // bytes left a count above 10 cannot be true and is refused before memory is reserved for it.
    if (n > r.remaining_bytes() / 3) {
        r.fail();
        return out;
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        AssetName a;
        a.id = r.u16();
        a.name = r.string();
        out.push_back(std::move(a));
    }
    return out;
}

// Reads the optional fields that end a placement, in file order. None of them is preceded by a
// total length, so each starts where the one before it stopped and the order of these blocks must
// not change. The opaque background flag comes from `p`, where the caller has already stored it.
void read_place_object_trailing(Reader& r, PlaceObject& p, bool has_filters, bool has_blend, bool has_cache,
                                bool has_visible, bool has_clip_actions, std::uint8_t swf_version) {
    if (has_filters) {
        p.filters = read_filter_list(r);
    }
    if (has_blend) {
        p.blend_mode = r.u8();
    }
    if (has_cache) {
        p.bitmap_cache = r.u8();
    }
    if (has_visible) {
        p.visible = r.u8();
    }
    if (p.opaque_background) {
        p.background_color = read_rgba(r);
    }
    if (has_clip_actions) {
        p.clip_actions = read_clip_actions(r, swf_version);
    }
}

// The first version has no flags: id, depth and matrix are read unconditionally.
PlaceObject read_place_object1(Reader& r) {
    PlaceObject p;
    p.version = 1;
    p.character_id = r.u16();
    p.depth = r.u16();
    p.matrix = read_matrix(r);
    // Bytes left after the matrix are the sole sign that a colour transform follows; it has no
    // alpha terms in this version.
    if (r.remaining_bytes() > 0) {
        p.color_transform = read_cxform(r, false);
    }
    return p;
}

// These masks are shared by read_place_object2 and class_name_implied. Both must test the same
// bits, or the decision to read a placement twice would no longer match what the two readings do
// differently.
constexpr std::uint8_t kHasCharacter = 0x02;  // first flags byte
constexpr std::uint8_t kHasImage = 0x10;      // second flags byte (PlaceObject3 and later)
constexpr std::uint8_t kHasClassName = 0x08;

// PlaceObject2/3/4. The class name is read when its flag is set, and when `implied_class_name`
// also when HasImage and HasCharacter are set, as the file format says.
PlaceObject read_place_object2(Reader& r, int version, std::uint8_t swf_version, bool implied_class_name) {
    PlaceObject p;
    p.version = static_cast<std::uint8_t>(version);
    std::uint8_t f1 = r.u8();
    // Version 2 has a single flags byte. Taking the second one as zero marks each field it governs
    // as absent, so the rest of the method needs no version checks for them.
    std::uint8_t f2 = version >= 3 ? r.u8() : 0;
    bool has_clip_actions = f1 & 0x80;
    bool has_clip_depth = f1 & 0x40;
    bool has_name = f1 & 0x20;
    bool has_ratio = f1 & 0x10;
    bool has_cxform = f1 & 0x08;
    bool has_matrix = f1 & 0x04;
    bool has_character = f1 & kHasCharacter;
    p.is_move = f1 & 0x01;
    p.opaque_background = f2 & 0x40;
    bool has_visible = f2 & 0x20;
    p.has_image = f2 & kHasImage;
    bool has_class_name = f2 & kHasClassName;
    bool has_cache = f2 & 0x04;
    bool has_blend = f2 & 0x02;
    bool has_filters = f2 & 0x01;
    p.depth = r.u16();
    // The class name stands before the character id. Reading it when it is not there swallows the
    // id and everything up to the next zero byte, which is why the caller tries both
    // interpretations.
    if (has_class_name || (implied_class_name && p.has_image && has_character)) {
        p.class_name = r.string();
    }
    // From here the fields follow in file order, which is not the order of the flag bits. With a
    // first byte of 0x26 the id, the matrix and the name are read, in this order, after the depth.
    if (has_character) {
        p.character_id = r.u16();
    }
    if (has_matrix) {
        p.matrix = read_matrix(r);
    }
    if (has_cxform) {
        p.color_transform = read_cxform(r, true);
    }
    if (has_ratio) {
        p.ratio = r.u16();
    }
    if (has_name) {
        p.name = r.string();
    }
    if (has_clip_depth) {
        p.clip_depth = r.u16();
    }
    // A failure up to this point is final: the reader keeps its flag and the fallback for the
    // trailing fields is not tried.
    if (!r.ok()) {
        return p;
    }
    // The optional fields after the clip depth: when they do not read (an unknown filter, clip
    // actions without their end marker) the placement is kept without them.
    const Reader before_trailing = r;
    read_place_object_trailing(r, p, has_filters, has_blend, has_cache, has_visible, has_clip_actions, swf_version);
    if (!r.ok()) {
        // The copy was taken while the reader was still good, so putting it back also clears the
        // failure and decode keeps the record. The resets remove whatever was read before the
        // failure. The opaque_background flag stays as the file states it, even though no colour
        // is kept.
        r = before_trailing;
        p.filters.reset();
        p.blend_mode.reset();
        p.bitmap_cache.reset();
        p.visible.reset();
        p.background_color.reset();
        p.clip_actions.reset();
        p.trailing_fields_skipped = true;
        return p;
    }
    // Version 4 may carry more data after the trailing fields. It is kept undecoded, and is not
    // looked for when those fields were skipped, since its start is then unknown.
    if (version >= 4) {
        p.amf_data = to_bytes(r.rest());
    }
    return p;
}

// Takes the reader by value, so peeking at the flags does not move the caller's position. True
// exactly when the two readings would differ: flags 0x02 and 0x10 imply a name, while 0x02 and
// 0x18 state it outright, so both readings would take it. For version 2 the second byte counts as
// zero and the answer is false.
bool class_name_implied(Reader flags, int version) {
    const std::uint8_t f1 = flags.u8();
    const std::uint8_t f2 = version >= 3 ? flags.u8() : 0;
    return (f2 & kHasImage) && (f1 & kHasCharacter) && !(f2 & kHasClassName);
}

// A placement whose flags imply a class name is read both without and with it. The reading
// without it is the record when it decodes, the other one is kept beside it when it decodes too.
PlaceObject read_place_object(Reader& r, int version, std::uint8_t swf_version) {
    if (version == 1) {
        return read_place_object1(r);
    }
    // Both readings must begin at the flags, so the position is saved before the first one moves
    // it.
    const Reader start = r;
    PlaceObject without = read_place_object2(r, version, swf_version, false);
    if (!class_name_implied(start, version)) {
        return without;
    }
    Reader again = start;
    PlaceObject with = read_place_object2(again, version, swf_version, true);
    // A first reading that lost just its trailing fields still counts as decoded, because
    // read_place_object2 restores the reader. When it did fail, the second reading replaces it
    // together with its reader, so if both failed the flag is still set and decode drops the
    // record.
    if (!r.ok()) {
        r = again;
        return with;
    }
    // Set even when the second reading fails, so a consumer can tell that the flags asked for a
    // name that was not read.
    without.implied_class_name_skipped = true;
    if (again.ok()) {
        without.with_implied_class_name = std::move(with);
    }
    return without;
}

// The flag bits run envelope, loops, out point, in point, but the fields follow in the opposite
// order. A flags byte of 0x05 has the loop and in point bits set: the 32-bit in point is read
// first, then the 16-bit loop count.
SoundInfo read_sound_info(Reader& r) {
    SoundInfo s;
    r.ub(2);
    s.sync_stop = r.flag();
    s.sync_no_multiple = r.flag();
    bool has_envelope = r.flag();
    bool has_loops = r.flag();
    bool has_out = r.flag();
    bool has_in = r.flag();
    if (has_in) {
        s.in_point = r.u32();
    }
    if (has_out) {
        s.out_point = r.u32();
    }
    if (has_loops) {
        s.loop_count = r.u16();
    }
    if (has_envelope) {
        std::size_t n = r.u8();
        std::vector<SoundEnvelope> env;
        // The count is a single byte, so at most 255 points are read; checking the flag each time
        // stops the loop as soon as the data runs out.
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            SoundEnvelope e;
            e.pos44 = r.u32();
            e.left_level = r.u16();
            e.right_level = r.u16();
            env.push_back(e);
        }
        s.envelope = std::move(env);
    }
    return s;
}

// Decodes each glyph from its own slice of `table`. With offsets 4 and 20 and a table end of 50
// the glyphs occupy bytes 4 to 19 and 20 to 49. One bad glyph fails `whole` and empties the
// result, so glyph indices never shift against the code and layout tables read by the callers.
std::vector<GlyphShape> read_glyph_table(Reader& whole, std::span<const std::uint8_t> table,
                                         const std::vector<std::size_t>& offsets, std::size_t table_end) {
    // `offsets` are relative to the start of `table`; glyph i runs to offset i+1 (the last one to
    // table_end).
    std::vector<GlyphShape> glyphs;
    glyphs.reserve(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        std::size_t begin = offsets[i];
        std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : table_end;
        // Refuses offsets that run backwards or past the table. Both bounds have to hold before
        // subspan is called, which does not check its arguments.
        if (begin > end || end > table.size()) {
            whole.fail();
            return {};
        }
        // A separate reader confines a glyph to its slice: a broken shape runs out of data instead
        // of reading on into the next glyph.
        Reader g(table.subspan(begin, end - begin));
        // The slice reader charges the same budget as the reader of the tag, so that the glyphs of
        // a font count against the common limit.
        g.set_budget(whole.budget());
        glyphs.push_back(read_shape(g, 1));
        if (!g.ok()) {
            whole.fail();
            return {};
        }
    }
    return glyphs;
}

// `data` is the whole tag body that `r` reads. It is needed beside the reader because the glyph
// offsets are positions in the body, not steps from the current one.
DefineFont read_define_font(Reader& r, std::span<const std::uint8_t> data) {
    DefineFont f;
    f.id = r.u16();
    // A tag that holds nothing but the id is accepted as a font without glyphs.
    if (!r.ok() || r.remaining_bytes() == 0) {
        return f;
    }
    // The offsets count from the start of the offset table, which begins right after the 2-byte
    // id.
    auto table = data.subspan(2);
    std::size_t first = r.u16();
    // The file gives no glyph count. The first glyph starts where the table of 2-byte offsets
    // ends, so the first offset gives the size of the table: a value of 6 means three glyphs,
    // whose other two offsets are read in the loop below.
    std::size_t n = first / 2;
    if (first % 2 != 0 || first > table.size()) {
        r.fail();
        return f;
    }
    std::vector<std::size_t> offsets{first};
    for (std::size_t i = 1; i < n && r.ok(); ++i) {
        offsets.push_back(r.u16());
    }
    if (!r.ok()) {
        return f;
    }
    f.glyphs = read_glyph_table(r, table, offsets, table.size());
    return f;
}

// Reads the glyph count, the offsets, the glyph shapes and the character codes, and leaves `r`
// behind the code table. `r` must still be the reader made over `data`, because its byte position
// is used as an index into it. That no longer holds after a call that found glyphs: `r` then runs
// over a later part of the body and counts from zero. A false result does not always come with the
// reader's flag set, so the caller has to set it.
bool read_font2_tables(Reader& r, std::span<const std::uint8_t> data, DefineFont2& f, bool with_code_offset) {
    std::size_t n = r.u16();
    std::size_t table_start = r.byte_position();
    std::size_t width = f.wide_offsets ? 4 : 2;
    // Bounds the count by what the remaining bytes can hold before the reserve: 100 bytes leave
    // room for 50 narrow or 25 wide offsets.
    if (!r.ok() || n > r.remaining_bytes() / width) {
        return false;
    }
    std::vector<std::size_t> offsets;
    offsets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        offsets.push_back(f.wide_offsets ? r.u32() : r.u16());
    }
    std::size_t code_offset = 0;
    // With glyphs the code-table offset has to be there, as it also marks the end of the last
    // glyph. For an empty font the caller decides whether to expect it.
    if (n > 0 || with_code_offset) {
        code_offset = f.wide_offsets ? r.u32() : r.u16();
    }
    if (!r.ok()) {
        return false;
    }
    auto table = data.subspan(table_start);
    if (n > 0) {
        // Makes the subspan for the code table below valid as well as the end passed to the glyph
        // table.
        if (code_offset > table.size()) {
            return false;
        }
        f.glyphs = read_glyph_table(r, table, offsets, code_offset);
        if (!r.ok()) {
            return false;
        }
        // The codes are read from their stated offset, not from where the last glyph happened to
        // stop, so unused bytes behind a glyph do no harm.
        Reader c(table.subspan(code_offset));
        c.set_budget(r.budget());
        for (std::size_t i = 0; i < n; ++i) {
            f.codes.push_back(f.wide_codes ? c.u16() : c.u8());
        }
        if (!c.ok()) {
            return false;
        }
        // Continue after the code table.
        std::size_t next = table_start + code_offset + c.byte_position();
        // The new reader starts without a budget, so the pointer is carried over; without it the
        // data read afterwards would not be charged. The position is absolute within the body: a
        // table starting at 12, a code offset of 40 and five wide codes continue at 12 + 40 + 10 =
        // 62.
        std::size_t* budget = r.budget();
        r = Reader(data.subspan(next));
        r.set_budget(budget);
    }
    return r.ok();
}

// Serves DefineFont2 and DefineFont3, which differ here just in the version stored. The part up to
// the name is unambiguous and is read once; the tables after it may be read twice.
DefineFont2 read_define_font2(Reader& r, std::span<const std::uint8_t> data, int version) {
    DefineFont2 f;
    f.version = static_cast<std::uint8_t>(version);
    f.id = r.u16();
    bool has_layout = r.flag();
    f.shift_jis = r.flag();
    f.small_text = r.flag();
    f.ansi = r.flag();
    f.wide_offsets = r.flag();
    f.wide_codes = r.flag();
    f.italic = r.flag();
    f.bold = r.flag();
    f.language = r.u8();
    // The name is preceded by its length and not ended by a zero, so it is taken as raw bytes.
    std::size_t name_len = r.u8();
    f.name = r.bytes(name_len);
    if (!r.ok()) {
        return f;
    }
    // A font without glyphs may or may not carry the code-table offset; try with it first.
    Reader saved = r;
    // Snapshot of the record to go with the saved reader. A second attempt starts from both, so
    // nothing of a failed first attempt gets into its result.
    DefineFont2 base = f;
    auto read_rest = [&](Reader& rr, DefineFont2& ff, bool with_code_offset) {
        // Turns the bool result into the reader's flag, so that the code after the lambda has one
        // place to look for failure.
        if (!read_font2_tables(rr, data, ff, with_code_offset)) {
            rr.fail();
            return;
        }
        if (!has_layout) {
            return;
        }
        FontLayout l;
        l.ascent = rr.u16();
        l.descent = rr.u16();
        l.leading = rr.s16();
        // The layout has no count of its own: it holds one advance and one rectangle for each
        // glyph read above.
        std::size_t n = ff.glyphs.size();
        // A glyph needs at least 3 bytes here, 2 for the advance and 1 for the smallest rectangle,
        // which bounds the loops before they fill the vectors.
        if (n > rr.remaining_bytes() / 3) {
            rr.fail();
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            l.advances.push_back(rr.s16());
        }
        for (std::size_t i = 0; i < n && rr.ok(); ++i) {
            l.bounds.push_back(read_rect(rr));
        }
        std::size_t k = rr.u16();
        // A kerning record is two character codes and a 16-bit adjustment: 2 + 2 + 2 bytes with
        // wide codes, 1 + 1 + 2 otherwise.
        std::size_t krec = ff.wide_codes ? 6 : 4;
        if (!rr.ok() || k > rr.remaining_bytes() / krec) {
            // Some files end the layout before the kerning table.
            if (rr.ok() && rr.remaining_bytes() == 0 && k == 0) {
                ff.layout = std::move(l);
                return;
            }
            rr.fail();
            return;
        }
        for (std::size_t i = 0; i < k; ++i) {
            KerningRecord kr;
            kr.left_code = ff.wide_codes ? rr.u16() : rr.u8();
            kr.right_code = ff.wide_codes ? rr.u16() : rr.u8();
            kr.adjustment = rr.s16();
            l.kerning.push_back(kr);
        }
        ff.layout = std::move(l);
    };
    read_rest(r, f, true);
    // The glyph list is also empty when a glyph table was broken. The second attempt is then
    // useless but harmless: with a glyph count above zero the offset is read in both modes, so it
    // fails in the same way.
    if (!r.ok() && f.glyphs.empty()) {
        Reader r2 = saved;
        DefineFont2 f2 = base;
        read_rest(r2, f2, false);
        // If the second attempt fails too, `r` is left failed by the first and decode discards the
        // record.
        if (r2.ok()) {
            r = r2;
            return f2;
        }
    }
    return f;
}

// The flag bits stand in another order than in DefineFont2: small text comes before Shift-JIS, and
// the wide code bit is the last one instead of standing before italic. The flag reading of the two
// cannot be shared.
DefineFontInfo read_font_info(Reader& r, int version) {
    DefineFontInfo f;
    f.version = static_cast<std::uint8_t>(version);
    f.font_id = r.u16();
    f.name = r.bytes(r.u8());
    r.ub(2);
    f.small_text = r.flag();
    f.shift_jis = r.flag();
    f.ansi = r.flag();
    f.italic = r.flag();
    f.bold = r.flag();
    f.wide_codes = r.flag();
    if (version >= 2) {
        f.language = r.u8();
    }
    // The codes have no count and fill the rest of the tag. With wide codes a single byte left
    // over is ignored: 7 bytes give three codes.
    while (r.ok() && r.remaining_bytes() >= (f.wide_codes ? 2u : 1u)) {
        f.codes.push_back(f.wide_codes ? r.u16() : r.u8());
    }
    return f;
}

// The glyph and advance bit widths are stated once and hold for all records of the tag. The
// records follow until a flags byte of zero.
DefineText read_define_text(Reader& r, int version) {
    DefineText t;
    t.version = static_cast<std::uint8_t>(version);
    t.id = r.u16();
    t.bounds = read_rect(r);
    t.matrix = read_matrix(r);
    t.glyph_bits = r.u8();
    t.advance_bits = r.u8();
    // The widths are full bytes in the file but are used as bit counts for single values, so
    // anything above 32 is refused before the first glyph is read.
    if (t.glyph_bits > 32 || t.advance_bits > 32) {
        r.fail();
        return t;
    }
    while (r.ok()) {
        std::uint8_t flags = r.u8();
        if (flags == 0) {
            break;
        }
        TextRecord rec;
        if (flags & 0x08) {
            rec.font_id = r.u16();
        }
        if (flags & 0x04) {
            rec.color = version >= 2 ? read_rgba(r) : read_rgb(r);
        }
        if (flags & 0x01) {
            rec.x_offset = r.s16();
        }
        if (flags & 0x02) {
            rec.y_offset = r.s16();
        }
        // The height depends on the same flag as the font id but stands after the colour and the
        // offsets, hence the second test of 0x08.
        if (flags & 0x08) {
            rec.height = r.u16();
        }
        std::size_t count = r.u8();
        // Charged before the loop because the entries need not cost any input: with both widths
        // zero, a record of 255 glyphs takes no bits beyond its count. The size of the tag
        // therefore does not bound the memory, but the budget does. A refused charge ends the loop
        // without storing the record.
        if (!r.charge(count * sizeof(GlyphEntry))) {
            break;
        }
        for (std::size_t i = 0; i < count && r.ok(); ++i) {
            GlyphEntry g;
            g.index = r.ub(t.glyph_bits);
            g.advance = r.sb(t.advance_bits);
            rec.glyphs.push_back(g);
        }
        // The glyph entries are packed in bits, while the next flags byte starts on a byte
        // boundary.
        r.align();
        if (r.ok()) {
            t.records.push_back(std::move(rec));
        }
    }
    return t;
}

// The sixteen flag bits come first and say which of the fields after them exist. The fields have
// an order of their own, so a change to either part must not be carried over to the other.
DefineEditText read_edit_text(Reader& r) {
    DefineEditText e;
    e.id = r.u16();
    e.bounds = read_rect(r);
    bool has_text = r.flag();
    e.word_wrap = r.flag();
    e.multiline = r.flag();
    e.password = r.flag();
    e.read_only = r.flag();
    bool has_color = r.flag();
    bool has_max = r.flag();
    bool has_font = r.flag();
    bool has_font_class = r.flag();
    e.auto_size = r.flag();
    bool has_layout = r.flag();
    e.no_select = r.flag();
    e.border = r.flag();
    e.was_static = r.flag();
    e.html = r.flag();
    e.use_outlines = r.flag();
    if (has_font) {
        e.font_id = r.u16();
    }
    if (has_font_class) {
        e.font_class = r.string();
    }
    // One height serves both ways of naming the font, by id or by class.
    if (has_font || has_font_class) {
        e.font_height = r.u16();
    }
    if (has_color) {
        e.text_color = read_rgba(r);
    }
    if (has_max) {
        e.max_length = r.u16();
    }
    if (has_layout) {
        EditTextLayout l;
        l.align = r.u8();
        l.left_margin = r.u16();
        l.right_margin = r.u16();
        l.indent = r.u16();
        l.leading = r.s16();
        e.layout = l;
    }
    // Has no flag: the variable name is read every time, and a text without one holds an empty
    // string here.
    e.variable_name = r.string();
    if (has_text) {
        e.initial_text = r.string();
    }
    return e;
}

// Reads records up to the zero byte that ends the list and leaves the reader on the action bytes
// behind it.
std::vector<ButtonRecord> read_button_records(Reader& r, int version) {
    std::vector<ButtonRecord> out;
    while (r.ok()) {
        std::uint8_t flags = r.u8();
        // The second test catches a flags byte read past the end of the data, whatever value the
        // reader gave for it.
        if (flags == 0 || !r.ok()) {
            break;
        }
        ButtonRecord b;
        // These two bits have a meaning from version 2 on. Masking them by version keeps a version
        // 1 record from reading fields that it does not have.
        bool has_blend = version >= 2 && (flags & 0x20);
        bool has_filters = version >= 2 && (flags & 0x10);
        b.state_hit_test = flags & 0x08;
        b.state_down = flags & 0x04;
        b.state_over = flags & 0x02;
        b.state_up = flags & 0x01;
        b.character_id = r.u16();
        b.depth = r.u16();
        b.matrix = read_matrix(r);
        if (version >= 2) {
            // In version 2 the colour transform is part of each record and has no flag; the
            // filters come before the blend mode.
            b.color_transform = read_cxform(r, true);
            if (has_filters) {
                b.filters = read_filter_list(r);
            }
            if (has_blend) {
                b.blend_mode = r.u8();
            }
        }
        if (r.ok()) {
            out.push_back(std::move(b));
        }
    }
    return out;
}

// Decodes the start shape in full and keeps the end shape as raw bytes. `data` must be the body
// that `r` was made over, as the end edges are found by position.
DefineMorphShape read_morph_shape(Reader& r, std::span<const std::uint8_t> data, int version) {
    DefineMorphShape m;
    m.version = static_cast<std::uint8_t>(version);
    m.id = r.u16();
    m.start_bounds = read_rect(r);
    m.end_bounds = read_rect(r);
    if (version >= 2) {
        m.start_edge_bounds = read_rect(r);
        m.end_edge_bounds = read_rect(r);
        std::uint8_t flags = r.u8();
        m.uses_non_scaling_strokes = flags & 0x02;
        m.uses_scaling_strokes = flags & 0x01;
    }
    // The offset counts from the byte after this field, so the base position has to be taken right
    // after reading it.
    std::size_t offset = r.u32();
    std::size_t base = r.byte_position();
    read_morph_fill_styles(r, m.start_fill_styles, m.end_fill_styles);
    read_morph_line_styles(r, version, m.start_line_styles, m.end_line_styles);
    // Selects the shape rules that belong to the morph version: 3 for the first one and 4 for the
    // second.
    m.start_records = read_shape(r, version >= 2 ? 4 : 3);
    // The end edges are taken when their start lies inside the body and not before the end of the
    // start records. With a base of 30, an offset of 120 and a body of 200 bytes they are bytes
    // 150 to 199. Comparing against size minus base keeps a huge offset from overflowing the sum.
    // When the offset does not fit, the record is kept with no end edges.
    if (r.ok() && offset <= data.size() - base && base + offset >= r.byte_position()) {
        auto end = data.subspan(base + offset);
        m.end_edges = to_bytes(end);
    }
    return m;
}

// Version 4 inserts the edge bounds and a flags byte between the bounds and the styles. The
// version is also passed on, since the styles and records are read differently by version.
DefineShape read_define_shape(Reader& r, int version) {
    DefineShape d;
    d.version = static_cast<std::uint8_t>(version);
    d.id = r.u16();
    d.shape.bounds = read_rect(r);
    if (version >= 4) {
        d.shape.edge_bounds = read_rect(r);
        std::uint8_t flags = r.u8();
        d.shape.uses_fill_winding_rule = flags & 0x04;
        d.shape.uses_non_scaling_strokes = flags & 0x02;
        d.shape.uses_scaling_strokes = flags & 0x01;
    }
    read_shape_with_style(r, version, d.shape);
    return d;
}

// State of one parse, passed by reference through all sprite levels, so the limits hold for the
// file as a whole and not for each level.
struct ParseState {
    // Needed by the placement readers, which hand it on to read_clip_actions.
    std::uint8_t swf_version = 0;
    // Tags started so far, sprite contents included.
    std::size_t tag_count = 0;
    std::size_t max_tags = 0;
    // Once set, the loops of all enclosing levels stop as well.
    bool too_many = false;
    // Bytes that decoded records may still use. Each tag reader holds a pointer to this field, so
    // the state must outlive the readers.
    std::size_t budget = 0;
};

// Declared early because of the recursion: parse_list reaches read_define_sprite by way of
// read_list, decode and read_record, and a sprite calls parse_list again.
std::vector<Tag> parse_list(std::span<const std::uint8_t> data, ParseState& st, int depth);

// Version 1 names the character as well as the depth; from version 2 on the depth alone identifies
// what is removed.
RemoveObject read_remove_object(Reader& r, int version) {
    RemoveObject o;
    o.version = static_cast<std::uint8_t>(version);
    if (version == 1) {
        o.character_id = r.u16();
    }
    o.depth = r.u16();
    return o;
}

DefineBits read_define_bits(Reader& r) {
    DefineBits b;
    b.id = r.u16();
    b.jpeg_data = to_bytes(r.rest());
    return b;
}

// Nothing but the zero byte that ends the records separates them from the actions, which take the
// rest of the tag.
DefineButton read_define_button(Reader& r) {
    DefineButton b;
    b.id = r.u16();
    b.records = read_button_records(r, 1);
    b.actions = to_bytes(r.rest());
    return b;
}

DefineButton2 read_define_button2(Reader& r) {
    DefineButton2 b;
    b.id = r.u16();
    b.track_as_menu = r.u8() & 0x01;
    r.u16();  // action offset: the actions follow the records
    b.records = read_button_records(r, 2);
    b.actions = to_bytes(r.rest());
    return b;
}

// The four properties share one byte. A value of 0x2F gives format 2, rate 3, 16 bits and stereo;
// the sample count then starts on a byte boundary.
DefineSound read_define_sound(Reader& r) {
    DefineSound s;
    s.id = r.u16();
    s.format = static_cast<std::uint8_t>(r.ub(4));
    s.rate = static_cast<std::uint8_t>(r.ub(2));
    s.is_16bit = r.flag();
    s.is_stereo = r.flag();
    s.sample_count = r.u32();
    s.data = to_bytes(r.rest());
    return s;
}

StartSound read_start_sound(Reader& r) {
    StartSound s;
    s.sound_id = r.u16();
    s.info = read_sound_info(r);
    return s;
}

// Same as StartSound, except that the sound is named by its class instead of a character id.
StartSound2 read_start_sound2(Reader& r) {
    StartSound2 s;
    s.class_name = r.string();
    s.info = read_sound_info(r);
    return s;
}

SoundStreamHead read_sound_stream_head(Reader& r) {
    SoundStreamHead h;
    // Skips the unused upper half of the byte, without which the bit fields after it would be read
    // from the wrong place.
    r.ub(4);
    h.playback_rate = static_cast<std::uint8_t>(r.ub(2));
    h.playback_16bit = r.flag();
    h.playback_stereo = r.flag();
    h.compression = static_cast<std::uint8_t>(r.ub(4));
    h.stream_rate = static_cast<std::uint8_t>(r.ub(2));
    h.stream_16bit = r.flag();
    h.stream_stereo = r.flag();
    h.sample_count = r.u16();
    // Many files leave out the latency field of MP3 streams.
    if (h.compression == 2 && r.remaining_bytes() >= 2) {
        h.latency_seek = r.s16();
    }
    return h;
}

DefineBitsLossless read_define_bits_lossless(Reader& r, int version) {
    DefineBitsLossless b;
    b.version = static_cast<std::uint8_t>(version);
    b.id = r.u16();
    b.format = r.u8();
    b.width = r.u16();
    b.height = r.u16();
    // Format 3 is the one with a colour table and has an extra byte for its size, which is stored
    // as read. Formats 4 and 5 go straight on to the data, and any other value fails the tag,
    // leaving it with raw bytes.
    if (b.format == 3) {
        b.color_table_size = r.u8();
    } else if (b.format != 4 && b.format != 5) {
        r.fail();
    }
    b.data = to_bytes(r.rest());
    return b;
}

DefineBitsJpeg2 read_define_bits_jpeg2(Reader& r) {
    DefineBitsJpeg2 b;
    b.id = r.u16();
    b.image_data = to_bytes(r.rest());
    return b;
}

DefineBitsJpeg3 read_define_bits_jpeg3(Reader& r, int version) {
    DefineBitsJpeg3 b;
    b.version = static_cast<std::uint8_t>(version);
    b.id = r.u16();
    // Used as the length of the image data, since the alpha data begins where the image ends. With
    // an offset of 500 and 700 bytes behind the header fields, 500 go to the image and 200 to the
    // alpha data. The deblocking field of version 4 is read before the image and is not part of
    // that length.
    std::size_t alpha_offset = r.u32();
    if (version == 4) {
        b.deblocking = r.u16();
    }
    b.image_data = to_bytes(r.take(alpha_offset));
    b.alpha_data = to_bytes(r.rest());
    return b;
}

DefineSprite read_define_sprite(Reader& r, ParseState& st, int depth) {
    DefineSprite s;
    // Bounds the recursion. A sprite nested too deeply fails like any undecodable tag, so it
    // appears with its raw bytes and its contents are not parsed.
    if (depth >= kMaxSpriteDepth) {
        r.fail();
        return s;
    }
    s.id = r.u16();
    s.frame_count = r.u16();
    if (r.ok()) {
        // The contents get the same state, so they count toward the common limits. Each inner tag
        // has its own reader, and a broken one does not fail the sprite.
        s.tags = parse_list(r.rest(), st, depth + 1);
    }
    return s;
}

FrameLabel read_frame_label(Reader& r) {
    FrameLabel f;
    f.name = r.string();
    // The anchor byte is optional, so a label that ends at its name is complete. A value other
    // than 1 does not make it an anchor.
    if (r.ok() && r.remaining_bytes() > 0) {
        f.named_anchor = r.u8() == 1;
    }
    return f;
}

DoInitAction read_do_init_action(Reader& r) {
    DoInitAction d;
    d.sprite_id = r.u16();
    d.actions = to_bytes(r.rest());
    return d;
}

DefineVideoStream read_define_video_stream(Reader& r) {
    DefineVideoStream v;
    v.id = r.u16();
    v.num_frames = r.u16();
    v.width = r.u16();
    v.height = r.u16();
    // Four unused bits, then 3 bits of deblocking and 1 of smoothing make up one byte, so the
    // codec is read aligned.
    r.ub(4);
    v.deblocking = static_cast<std::uint8_t>(r.ub(3));
    v.smoothing = r.flag();
    v.codec = r.u8();
    return v;
}

VideoFrame read_video_frame(Reader& r) {
    VideoFrame v;
    v.stream_id = r.u16();
    v.frame_num = r.u16();
    v.data = to_bytes(r.rest());
    return v;
}

// Gives the same record type as the plain DoAbc tag, for which read_record fills in zero flags and
// an empty name.
DoAbc read_do_abc2(Reader& r) {
    DoAbc d;
    d.flags = r.u32();
    d.name = r.string();
    d.abc_data = to_bytes(r.rest());
    return d;
}

Metadata read_metadata(Reader& r) {
    Metadata m;
    // Looks for the terminator on a copy. A missing one then sets the flag of the copy alone, and
    // the text can still be taken from `r`, which is good and has not moved.
    Reader probe = r;
    m.xml = probe.string();
    if (!probe.ok()) {
        m.xml = to_bytes(r.rest());  // no terminator: keep everything
    }
    return m;
}

DefineFontName read_define_font_name(Reader& r) {
    DefineFontName f;
    f.font_id = r.u16();
    f.name = r.string();
    f.copyright = r.string();
    return f;
}

DefineFont4 read_define_font4(Reader& r) {
    DefineFont4 f;
    f.id = r.u16();
    std::uint8_t flags = r.u8();
    f.italic = flags & 0x02;
    f.bold = flags & 0x01;
    f.name = r.string();
    f.font_data = to_bytes(r.rest());
    return f;
}

// The decoded record of a tag; nothing (std::monostate) for the tags without one and for codes
// the parser does not know.
Record read_record(TagCode code, Reader& r, std::span<const std::uint8_t> data, ParseState& st, int depth) {
    // The version numbers that the readers branch on are fixed here by tag code. `data` is passed
    // on to the fonts and morph shapes, which follow offsets within the body; the others need just
    // the reader. Failures are not looked at here, as decode checks the flag once the record is
    // back.
    switch (code) {
        case TagCode::DefineShape: return read_define_shape(r, 1);
        case TagCode::DefineShape2: return read_define_shape(r, 2);
        case TagCode::DefineShape3: return read_define_shape(r, 3);
        case TagCode::DefineShape4: return read_define_shape(r, 4);
        case TagCode::PlaceObject: return read_place_object(r, 1, st.swf_version);
        case TagCode::PlaceObject2: return read_place_object(r, 2, st.swf_version);
        case TagCode::PlaceObject3: return read_place_object(r, 3, st.swf_version);
        case TagCode::PlaceObject4: return read_place_object(r, 4, st.swf_version);
        case TagCode::RemoveObject: return read_remove_object(r, 1);
        case TagCode::RemoveObject2: return read_remove_object(r, 2);
        case TagCode::DefineBits: return read_define_bits(r);
        case TagCode::DefineButton: return read_define_button(r);
        case TagCode::JpegTables: return JpegTables{to_bytes(r.rest())};
        case TagCode::SetBackgroundColor: return SetBackgroundColor{read_rgb(r)};
        case TagCode::DefineFont: return read_define_font(r, data);
        case TagCode::DefineText: return read_define_text(r, 1);
        case TagCode::DefineText2: return read_define_text(r, 2);
        case TagCode::DoAction: return DoAction{to_bytes(r.rest())};
        case TagCode::DefineFontInfo: return read_font_info(r, 1);
        case TagCode::DefineFontInfo2: return read_font_info(r, 2);
        case TagCode::DefineSound: return read_define_sound(r);
        case TagCode::StartSound: return read_start_sound(r);
        case TagCode::StartSound2: return read_start_sound2(r);
        case TagCode::SoundStreamHead:
        case TagCode::SoundStreamHead2: return read_sound_stream_head(r);
        case TagCode::SoundStreamBlock: return SoundStreamBlock{to_bytes(r.rest())};
        case TagCode::DefineBitsLossless: return read_define_bits_lossless(r, 1);
        case TagCode::DefineBitsLossless2: return read_define_bits_lossless(r, 2);
        case TagCode::DefineBitsJpeg2: return read_define_bits_jpeg2(r);
        case TagCode::DefineBitsJpeg3: return read_define_bits_jpeg3(r, 3);
        case TagCode::DefineBitsJpeg4: return read_define_bits_jpeg3(r, 4);
        case TagCode::DefineButton2: return read_define_button2(r);
        case TagCode::DefineEditText: return read_edit_text(r);
        case TagCode::DefineSprite: return read_define_sprite(r, st, depth);
        case TagCode::FrameLabel: return read_frame_label(r);
        case TagCode::DefineMorphShape: return read_morph_shape(r, data, 1);
        case TagCode::DefineMorphShape2: return read_morph_shape(r, data, 2);
        case TagCode::DefineFont2: return read_define_font2(r, data, 2);
        case TagCode::DefineFont3: return read_define_font2(r, data, 3);
        case TagCode::ExportAssets: return ExportAssets{read_asset_names(r)};
        case TagCode::SymbolClass: return SymbolClass{read_asset_names(r)};
        case TagCode::DoInitAction: return read_do_init_action(r);
        case TagCode::DefineVideoStream: return read_define_video_stream(r);
        case TagCode::VideoFrame: return read_video_frame(r);
        case TagCode::FileAttributes: return FileAttributes{r.u32()};
        case TagCode::DoAbc: return DoAbc{0, {}, to_bytes(r.rest())};
        case TagCode::DoAbc2: return read_do_abc2(r);
        case TagCode::Metadata: return read_metadata(r);
        case TagCode::DefineFontName: return read_define_font_name(r);
        case TagCode::DefineFont4: return read_define_font4(r);
        default: return std::monostate{};  // kind only (or Unknown): raw bytes
    }
}

// Decodes one tag whose body is exactly `data`. It has no error result: the reader cannot leave
// the body, and a failed decode shows in the tag itself.
Tag decode(std::uint16_t code, std::span<const std::uint8_t> data, ParseState& st, int depth) {
    Tag tag;
    tag.code = code;
    tag.data = data;
    tag.kind = tag_kind_for_code(code);
    Reader r(data);
    r.set_budget(&st.budget);
    Record record = read_record(static_cast<TagCode>(code), r, data, st, depth);
    // A half-read record is dropped and the kind becomes Unknown, while the code and the bytes
    // stay, so the tag can still be identified and passed on. A tag without a decoder is
    // different: it keeps its kind and has no record.
    if (!r.ok()) {
        tag.kind = TagKind::Unknown;
    } else if (!std::holds_alternative<std::monostate>(record)) {
        tag.record = std::move(record);
    }
    return tag;
}

// The header of the tag at `pos` when its stated data lies within `data`.
std::optional<TagHeader> whole_tag_header(std::span<const std::uint8_t> data, std::size_t pos) {
    const auto h = read_tag_header(data, pos);
    // read_tag_header has made sure that the header itself fits, so the subtraction cannot wrap.
    // The length can be any 32-bit value and is therefore compared with the rest instead of being
    // added to the position.
    if (!h || h->length > data.size() - pos - h->header) return std::nullopt;
    return h;
}

// The number of tags parse_list will read at this level (at most `limit`), so that the list is
// allocated once at its final size.
std::size_t count_tags(std::span<const std::uint8_t> data, std::size_t limit) {
    std::size_t count = 0;
    // This walk has to frame tags exactly as read_list does, End included, or the reserved size
    // would be wrong. Sprite contents are not counted; they belong to the list of their own level.
    for (std::size_t pos = 0; count < limit;) {
        const auto h = whole_tag_header(data, pos);
        if (!h) break;
        ++count;
        if (h->code == 0) break;
        pos += h->header + h->length;
    }
    return count;
}

// Reads the tags of one level in file order, handing each to `sink` as it is decoded.
template <class Sink>
void read_list(std::span<const std::uint8_t> data, ParseState& st, int depth, Sink&& sink) {
    std::size_t pos = 0;
    while (!st.too_many) {
        const auto h = whole_tag_header(data, pos);
        if (!h) break;  // header or length runs past the data
        // Counted before decoding. With a limit of 100 the 101st tag sets the flag and is not
        // decoded or handed on.
        if (++st.tag_count > st.max_tags) {
            st.too_many = true;
            break;
        }
        // When the limit is hit inside a sprite, that sprite is still delivered with a shortened
        // list before the loop ends, so the sink may see incomplete contents when the parse fails.
        sink(decode(h->code, data.subspan(pos + h->header, h->length), st, depth));
        // The step comes from the header and not from how far the decoder read, so a broken or
        // partly read body cannot throw off the tags after it.
        pos += h->header + h->length;
        // The End tag is delivered like the others; bytes after it are ignored.
        if (h->code == 0) {
            break;
        }
    }
}

std::vector<Tag> parse_list(std::span<const std::uint8_t> data, ParseState& st, int depth) {
    std::vector<Tag> tags;
    // Reserves for the tags still allowed, plus one: after 30 of 100 tags the limit is 71. The
    // minimum keeps the unsigned subtraction from wrapping. Capping the count also keeps a body
    // full of tiny tags from reserving more than the limit permits.
    tags.reserve(count_tags(data, st.max_tags - std::min(st.tag_count, st.max_tags) + 1));
    read_list(data, st, depth, [&tags](Tag&& tag) { tags.push_back(std::move(tag)); });
    return tags;
}

}  // namespace

// Reads just the header; whether the stated body fits the data is left to the caller. Returns
// nothing when the header is cut off, which includes a position at the end of the data.
std::optional<TagHeader> read_tag_header(std::span<const std::uint8_t> data, std::size_t pos) {
    if (pos > data.size() || data.size() - pos < 2) return std::nullopt;
    const std::uint16_t word = static_cast<std::uint16_t>(data[pos] | (data[pos + 1] << 8));
    // The upper 10 bits are the code and the lower 6 the length. The bytes 43 02 form the word
    // 0x0243, which is code 9 with a body of 3 bytes.
    TagHeader h{static_cast<std::uint16_t>(word >> 6), 2, std::size_t{word} & 0x3F};
    // A length of 63 is a marker: the real one follows in 4 bytes, lowest byte first, and the
    // header grows to 6 bytes. A body of exactly 63 bytes therefore needs the long form.
    if (h.length == 0x3F) {
        if (data.size() - pos < 6) return std::nullopt;
        h.length = static_cast<std::size_t>(data[pos + 2]) | (static_cast<std::size_t>(data[pos + 3]) << 8) |
                   (static_cast<std::size_t>(data[pos + 4]) << 16) | (static_cast<std::size_t>(data[pos + 5]) << 24);
        h.header = 6;
    }
    return h;
}

// Gives the kind that the code stands for, whether or not a body decodes. A tag that failed to
// decode says Unknown in its own kind field, so the two answers can differ.
TagKind tag_kind_for_code(std::uint16_t code) {
    for (const auto& ck : kCodeKinds) {
        if (ck.code == static_cast<TagCode>(code)) {
            return ck.kind;
        }
    }
    return TagKind::Unknown;
}

std::string_view tag_kind_name(TagKind kind) {
    // Without a default case, a compiler that checks switches over enumerations can report a kind
    // added without a name. The return after it covers values outside the enumeration.
    switch (kind) {
        case TagKind::Unknown: return "Unknown";
        case TagKind::End: return "End";
        case TagKind::ShowFrame: return "ShowFrame";
        case TagKind::DefineShape: return "DefineShape";
        case TagKind::PlaceObject: return "PlaceObject";
        case TagKind::RemoveObject: return "RemoveObject";
        case TagKind::DefineBits: return "DefineBits";
        case TagKind::DefineButton: return "DefineButton";
        case TagKind::JpegTables: return "JpegTables";
        case TagKind::SetBackgroundColor: return "SetBackgroundColor";
        case TagKind::DefineFont: return "DefineFont";
        case TagKind::DefineText: return "DefineText";
        case TagKind::DoAction: return "DoAction";
        case TagKind::DefineFontInfo: return "DefineFontInfo";
        case TagKind::DefineSound: return "DefineSound";
        case TagKind::StartSound: return "StartSound";
        case TagKind::DefineButtonSound: return "DefineButtonSound";
        case TagKind::SoundStreamHead: return "SoundStreamHead";
        case TagKind::SoundStreamBlock: return "SoundStreamBlock";
        case TagKind::DefineBitsLossless: return "DefineBitsLossless";
        case TagKind::DefineBitsJpeg2: return "DefineBitsJpeg2";
        case TagKind::DefineButtonCxform: return "DefineButtonCxform";
        case TagKind::Protect: return "Protect";
        case TagKind::DefineBitsJpeg3: return "DefineBitsJpeg3";
        case TagKind::DefineButton2: return "DefineButton2";
        case TagKind::DefineText2: return "DefineText2";
        case TagKind::DefineEditText: return "DefineEditText";
        case TagKind::DefineSprite: return "DefineSprite";
        case TagKind::ProductInfo: return "ProductInfo";
        case TagKind::FrameLabel: return "FrameLabel";
        case TagKind::SoundStreamHead2: return "SoundStreamHead2";
        case TagKind::DefineMorphShape: return "DefineMorphShape";
        case TagKind::DefineFont2: return "DefineFont2";
        case TagKind::ExportAssets: return "ExportAssets";
        case TagKind::ImportAssets: return "ImportAssets";
        case TagKind::EnableDebugger: return "EnableDebugger";
        case TagKind::DoInitAction: return "DoInitAction";
        case TagKind::DefineVideoStream: return "DefineVideoStream";
        case TagKind::VideoFrame: return "VideoFrame";
        case TagKind::DefineFontInfo2: return "DefineFontInfo2";
        case TagKind::DebugId: return "DebugId";
        case TagKind::EnableDebugger2: return "EnableDebugger2";
        case TagKind::ScriptLimits: return "ScriptLimits";
        case TagKind::SetTabIndex: return "SetTabIndex";
        case TagKind::FileAttributes: return "FileAttributes";
        case TagKind::DoAbc: return "DoAbc";
        case TagKind::DefineFontAlignZones: return "DefineFontAlignZones";
        case TagKind::CsmTextSettings: return "CsmTextSettings";
        case TagKind::SymbolClass: return "SymbolClass";
        case TagKind::Metadata: return "Metadata";
        case TagKind::DefineScalingGrid: return "DefineScalingGrid";
        case TagKind::DoAbc2: return "DoAbc2";
        case TagKind::DefineSceneAndFrameLabelData: return "DefineSceneAndFrameLabelData";
        case TagKind::DefineBinaryData: return "DefineBinaryData";
        case TagKind::DefineFontName: return "DefineFontName";
        case TagKind::StartSound2: return "StartSound2";
        case TagKind::DefineFont4: return "DefineFont4";
        case TagKind::EnableTelemetry: return "EnableTelemetry";
        case TagKind::NameCharacter: return "NameCharacter";
    }
    return "Unknown";
}

// Streams the top-level tags without collecting them; a sprite arrives as one tag with its
// contents inside. An error is known only after the sink has received the tags before it, so a
// caller that acts on each tag must be ready to discard that work.
std::expected<void, std::string> parse_each(const SwfFile& file, const std::function<void(Tag&&)>& sink,
                                            const ParseLimits& limits) {
    ParseState st;
    st.swf_version = file.header.version;
    st.max_tags = limits.max_tags;
    st.budget = limits.max_decoded_bytes;
    read_list(file.tag_data, st, 0, sink);
    if (st.too_many) {
        return std::unexpected(fmt::format("more than {} tags", limits.max_tags));
    }
    // A spent budget does not stop the walk. The tags that ran into it come out as Unknown, and
    // this check tells that case apart from files whose records are simply broken. A limit of zero
    // fails every parse for the same reason.
    if (st.budget == 0) {
        return std::unexpected(
            fmt::format("shape and text records exceed the limit of {} bytes", limits.max_decoded_bytes));
    }
    // A stream that ends without an End tag, or in the middle of a tag, also arrives here: the
    // whole tags before the break have been delivered and the parse counts as successful.
    return {};
}

std::expected<std::vector<Tag>, std::string> parse(const SwfFile& file, const ParseLimits& limits) {
    std::vector<Tag> tags;
    // Costs one extra pass over the top-level headers, without decoding, and spares the list from
    // growing while large tags are moved into it.
    tags.reserve(count_tags(file.tag_data, limits.max_tags + 1));
    auto done = parse_each(file, [&tags](Tag&& tag) { tags.push_back(std::move(tag)); }, limits);
    // On an error the tags collected so far are thrown away; parse_each is the way to get at them.
    if (!done) return std::unexpected(std::move(done.error()));
    return tags;
}

}  // namespace kavriconverter_lib::engine::swf
