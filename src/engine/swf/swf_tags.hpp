// The SWF tag list: tag kinds (versions of one tag grouped into one kind), the decoded record
// of every known tag, and `parse`, which reads the tag stream of a decompressed file.
//
// Lenient rule for malformed input, applied everywhere (nested sprites included):
//  - a PlaceObject2/3/4 whose fields after the clip depth do not read keeps its placement
//    without them (`trailing_fields_skipped`);
//  - a PlaceObject3/4 with HasImage and HasCharacter but no HasClassName is read without the
//    class name these imply (`implied_class_name_skipped`) unless only the reading with it
//    decodes; when both decode, the reading with it is kept beside (`with_implied_class_name`);
//  - a known tag whose record does not decode (a field or count runs past the tag's data, a
//    value is out of range) is kept as kind Unknown, with its raw code and raw bytes;
//  - a tag header or a stated tag length that runs past the end of the data ends the list
//    (the tags before it are kept);
//  - a missing End tag ends the list at the end of the data;
//  - DefineSprite tags nested deeper than kMaxSpriteDepth levels become Unknown.
// The End tag itself is part of the list. Memory is bounded: parse fails with an error text
// beyond ParseLimits (by default 1,048,576 tags and 512 MiB of shape records and glyph entries).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine::swf {

// The tag codes of the file format that the parser reads (FreeCharacter it knows by code only:
// its kind is Unknown).
enum class TagCode : std::uint16_t {
    End = 0,
    ShowFrame = 1,
    DefineShape = 2,
    FreeCharacter = 3,
    PlaceObject = 4,
    RemoveObject = 5,
    DefineBits = 6,
    DefineButton = 7,
    JpegTables = 8,
    SetBackgroundColor = 9,
    DefineFont = 10,
    DefineText = 11,
    DoAction = 12,
    DefineFontInfo = 13,
    DefineSound = 14,
    StartSound = 15,
    DefineButtonSound = 17,
    SoundStreamHead = 18,
    SoundStreamBlock = 19,
    DefineBitsLossless = 20,
    DefineBitsJpeg2 = 21,
    DefineShape2 = 22,
    DefineButtonCxform = 23,
    Protect = 24,
    PlaceObject2 = 26,
    RemoveObject2 = 28,
    DefineShape3 = 32,
    DefineText2 = 33,
    DefineButton2 = 34,
    DefineBitsJpeg3 = 35,
    DefineBitsLossless2 = 36,
    DefineEditText = 37,
    DefineSprite = 39,
    NameCharacter = 40,
    ProductInfo = 41,
    FrameLabel = 43,
    SoundStreamHead2 = 45,
    DefineMorphShape = 46,
    DefineFont2 = 48,
    ExportAssets = 56,
    ImportAssets = 57,
    EnableDebugger = 58,
    DoInitAction = 59,
    DefineVideoStream = 60,
    VideoFrame = 61,
    DefineFontInfo2 = 62,
    DebugId = 63,
    EnableDebugger2 = 64,
    ScriptLimits = 65,
    SetTabIndex = 66,
    FileAttributes = 69,
    PlaceObject3 = 70,
    ImportAssets2 = 71,
    DoAbc = 72,
    DefineFontAlignZones = 73,
    CsmTextSettings = 74,
    DefineFont3 = 75,
    SymbolClass = 76,
    Metadata = 77,
    DefineScalingGrid = 78,
    DoAbc2 = 82,
    DefineShape4 = 83,
    DefineMorphShape2 = 84,
    DefineSceneAndFrameLabelData = 86,
    DefineBinaryData = 87,
    DefineFontName = 88,
    StartSound2 = 89,
    DefineBitsJpeg4 = 90,
    DefineFont4 = 91,
    EnableTelemetry = 93,
    PlaceObject4 = 94,
};

enum class TagKind : std::uint16_t {
    Unknown,
    End,                   // 0
    ShowFrame,             // 1
    DefineShape,           // 2, 22, 32, 83
    PlaceObject,           // 4, 26, 70, 94
    RemoveObject,          // 5, 28
    DefineBits,            // 6
    DefineButton,          // 7
    JpegTables,            // 8
    SetBackgroundColor,    // 9
    DefineFont,            // 10
    DefineText,            // 11
    DoAction,              // 12
    DefineFontInfo,        // 13
    DefineSound,           // 14
    StartSound,            // 15
    DefineButtonSound,     // 17
    SoundStreamHead,       // 18
    SoundStreamBlock,      // 19
    DefineBitsLossless,    // 20, 36
    DefineBitsJpeg2,       // 21
    DefineButtonCxform,    // 23
    Protect,               // 24
    DefineBitsJpeg3,       // 35, 90
    DefineButton2,         // 34
    DefineText2,           // 33
    DefineEditText,        // 37
    DefineSprite,          // 39
    ProductInfo,           // 41
    FrameLabel,            // 43
    SoundStreamHead2,      // 45
    DefineMorphShape,      // 46, 84
    DefineFont2,           // 48, 75
    ExportAssets,          // 56
    ImportAssets,          // 57, 71
    EnableDebugger,        // 58
    DoInitAction,          // 59
    DefineVideoStream,     // 60
    VideoFrame,            // 61
    DefineFontInfo2,       // 62
    DebugId,               // 63
    EnableDebugger2,       // 64
    ScriptLimits,          // 65
    SetTabIndex,           // 66
    FileAttributes,        // 69
    DoAbc,                 // 72
    DefineFontAlignZones,  // 73
    CsmTextSettings,       // 74
    SymbolClass,           // 76
    Metadata,              // 77
    DefineScalingGrid,     // 78
    DoAbc2,                // 82
    DefineSceneAndFrameLabelData,  // 86
    DefineBinaryData,      // 87
    DefineFontName,        // 88
    StartSound2,           // 89
    DefineFont4,           // 91
    EnableTelemetry,       // 93
    NameCharacter,         // 40
};

// The kind of a tag code (Unknown for codes the parser does not know, FreeCharacter included).
TagKind tag_kind_for_code(std::uint16_t code);
// The kind's name as written in dumps ("PlaceObject", "DefineBitsJpeg3", "Unknown", ...).
std::string_view tag_kind_name(TagKind kind);

inline constexpr int kMaxSpriteDepth = 64;

// ---------------------------------------------------------------------------------------------
// Records of the display, control and definition tags.

// PlaceObject 1-4 (`version`). PlaceObject (1) always has a character id and may carry a CXFORM.
// The PlaceObject2/3 move flag is `is_move`: move only = modify, character only = place,
// both = replace. Optional fields are present exactly when their flag was set.
struct PlaceObject {
    std::uint8_t version = 1;
    std::uint16_t depth = 0;
    bool is_move = false;
    std::optional<std::uint16_t> character_id;
    std::optional<Matrix> matrix;
    std::optional<ColorTransform> color_transform;
    std::optional<std::uint16_t> ratio;
    std::optional<Bytes> name;        // STRING without its terminator
    std::optional<std::uint16_t> clip_depth;
    // PlaceObject3 and later
    bool has_image = false;
    std::optional<Bytes> class_name;
    std::optional<Bytes> filters;     // raw FILTERLIST (count byte included)
    std::optional<std::uint8_t> blend_mode;
    std::optional<std::uint8_t> bitmap_cache;
    std::optional<std::uint8_t> visible;
    std::optional<Rgba> background_color;
    bool opaque_background = false;   // flag only; the colour is `background_color`
    std::optional<Bytes> clip_actions;  // raw CLIPACTIONS, end marker included
    Bytes amf_data;                   // PlaceObject4: trailing AMF data
    // The fields after the clip depth (filters to clip actions) did not read and were left out.
    bool trailing_fields_skipped = false;
    // HasImage and HasCharacter imply a class name, which many writers leave out (read anyway,
    // it takes the character id's bytes). This record was read without it; when the tag also
    // decodes with it, that reading is `with_implied_class_name`, and the document builder keeps
    // the one whose character is defined.
    bool implied_class_name_skipped = false;
    Box<PlaceObject> with_implied_class_name;
    bool operator==(const PlaceObject&) const = default;
};

// RemoveObject (version 1, with character id) and RemoveObject2 (version 2).
struct RemoveObject {
    std::uint8_t version = 1;
    std::optional<std::uint16_t> character_id;
    std::uint16_t depth = 0;
    bool operator==(const RemoveObject&) const = default;
};

struct SetBackgroundColor {
    Rgba color;  // alpha 255
    bool operator==(const SetBackgroundColor&) const = default;
};

struct DefineBits {
    std::uint16_t id = 0;
    Bytes jpeg_data;
    bool operator==(const DefineBits&) const = default;
};

struct JpegTables {
    Bytes data;
    bool operator==(const JpegTables&) const = default;
};

struct DefineBitsJpeg2 {
    std::uint16_t id = 0;
    Bytes image_data;
    bool operator==(const DefineBitsJpeg2&) const = default;
};

// DefineBitsJPEG3 (version 3) and DefineBitsJPEG4 (version 4, with a deblocking parameter).
struct DefineBitsJpeg3 {
    std::uint8_t version = 3;
    std::uint16_t id = 0;
    std::uint16_t deblocking = 0;  // 8.8, version 4 only
    Bytes image_data;
    Bytes alpha_data;  // zlib-compressed alpha plane
    bool operator==(const DefineBitsJpeg3&) const = default;
};

// DefineBitsLossless (version 1) and DefineBitsLossless2 (version 2).
// Format 3: colour-mapped (color_table_size = entries - 1), 4: 15-bit, 5: 32-bit.
struct DefineBitsLossless {
    std::uint8_t version = 1;
    std::uint16_t id = 0;
    std::uint8_t format = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t color_table_size = 0;
    Bytes data;  // zlib-compressed colour table and pixels
    bool operator==(const DefineBitsLossless&) const = default;
};

struct DefineSound {
    std::uint16_t id = 0;
    std::uint8_t format = 0;  // 4 bits
    std::uint8_t rate = 0;    // 2 bits: 0 5.5 kHz, 1 11, 2 22, 3 44
    bool is_16bit = false;
    bool is_stereo = false;
    std::uint32_t sample_count = 0;
    Bytes data;
    bool operator==(const DefineSound&) const = default;
};

// SoundStreamHead and SoundStreamHead2 (the kind tells them apart).
struct SoundStreamHead {
    std::uint8_t playback_rate = 0;
    bool playback_16bit = false;
    bool playback_stereo = false;
    std::uint8_t compression = 0;
    std::uint8_t stream_rate = 0;
    bool stream_16bit = false;
    bool stream_stereo = false;
    std::uint16_t sample_count = 0;
    std::optional<std::int16_t> latency_seek;  // MP3 streams (compression 2)
    bool operator==(const SoundStreamHead&) const = default;
};

struct SoundStreamBlock {
    Bytes data;
    bool operator==(const SoundStreamBlock&) const = default;
};

struct SoundEnvelope {
    std::uint32_t pos44 = 0;
    std::uint16_t left_level = 0;
    std::uint16_t right_level = 0;
    bool operator==(const SoundEnvelope&) const = default;
};

struct SoundInfo {
    bool sync_stop = false;
    bool sync_no_multiple = false;
    std::optional<std::uint32_t> in_point;
    std::optional<std::uint32_t> out_point;
    std::optional<std::uint16_t> loop_count;
    std::optional<std::vector<SoundEnvelope>> envelope;
    bool operator==(const SoundInfo&) const = default;
};

// StartSound (sound id) and StartSound2 (class name).
struct StartSound {
    std::uint16_t sound_id = 0;
    SoundInfo info;
    bool operator==(const StartSound&) const = default;
};

struct StartSound2 {
    Bytes class_name;
    SoundInfo info;
    bool operator==(const StartSound2&) const = default;
};

// CodecID: 2 Sorenson H.263, 3 Screen Video, 4 VP6, 5 VP6 with alpha, 6 Screen Video 2, 7 AVC.
struct DefineVideoStream {
    std::uint16_t id = 0;
    std::uint16_t num_frames = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t deblocking = 0;  // 3 bits
    bool smoothing = false;
    std::uint8_t codec = 0;
    bool operator==(const DefineVideoStream&) const = default;
};

struct VideoFrame {
    std::uint16_t stream_id = 0;
    std::uint16_t frame_num = 0;
    Bytes data;
    bool operator==(const VideoFrame&) const = default;
};

struct DoAction {
    Bytes actions;  // the action records, End action included
    bool operator==(const DoAction&) const = default;
};

struct DoInitAction {
    std::uint16_t sprite_id = 0;
    Bytes actions;
    bool operator==(const DoInitAction&) const = default;
};

// DoABC (code 72: bytecode only) and DoABC2 (code 82: flags and name first).
struct DoAbc {
    std::uint32_t flags = 0;
    Bytes name;
    Bytes abc_data;
    bool operator==(const DoAbc&) const = default;
};

struct AssetName {
    std::uint16_t id = 0;
    Bytes name;
    bool operator==(const AssetName&) const = default;
};

struct SymbolClass {
    std::vector<AssetName> symbols;
    bool operator==(const SymbolClass&) const = default;
};

struct ExportAssets {
    std::vector<AssetName> assets;
    bool operator==(const ExportAssets&) const = default;
};

struct FrameLabel {
    Bytes name;
    bool named_anchor = false;
    bool operator==(const FrameLabel&) const = default;
};

struct FileAttributes {
    std::uint32_t flags = 0;  // the raw 32-bit field
    bool use_direct_blit() const { return flags & 0x40; }
    bool use_gpu() const { return flags & 0x20; }
    bool has_metadata() const { return flags & 0x10; }
    bool actionscript3() const { return flags & 0x08; }
    bool use_network() const { return flags & 0x01; }
    bool operator==(const FileAttributes&) const = default;
};

struct Metadata {
    Bytes xml;
    bool operator==(const Metadata&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Records of shapes, fonts, texts and buttons.

// DefineShape 1-4 (`version`).
struct DefineShape {
    std::uint8_t version = 1;
    std::uint16_t id = 0;
    Shape shape;
    bool operator==(const DefineShape&) const = default;
};

// DefineMorphShape (version 1) and DefineMorphShape2 (version 2). Every morph style is split into
// its start and end form (same index in both lists). The start edges are decoded; the end edges
// are kept as raw bytes (their SHAPE record).
struct DefineMorphShape {
    std::uint8_t version = 1;
    std::uint16_t id = 0;
    Rect start_bounds;
    Rect end_bounds;
    Rect start_edge_bounds;  // version 2
    Rect end_edge_bounds;    // version 2
    bool uses_non_scaling_strokes = false;
    bool uses_scaling_strokes = false;
    std::vector<FillStyle> start_fill_styles;
    std::vector<FillStyle> end_fill_styles;
    std::vector<LineStyle> start_line_styles;
    std::vector<LineStyle> end_line_styles;
    std::vector<ShapeRecord> start_records;
    Bytes end_edges;
    bool operator==(const DefineMorphShape&) const = default;
};

using GlyphShape = std::vector<ShapeRecord>;

struct DefineFont {
    std::uint16_t id = 0;
    std::vector<GlyphShape> glyphs;
    bool operator==(const DefineFont&) const = default;
};

struct KerningRecord {
    std::uint16_t left_code = 0;
    std::uint16_t right_code = 0;
    std::int16_t adjustment = 0;
    bool operator==(const KerningRecord&) const = default;
};

struct FontLayout {
    std::uint16_t ascent = 0;
    std::uint16_t descent = 0;
    std::int16_t leading = 0;
    std::vector<std::int16_t> advances;  // one per glyph
    std::vector<Rect> bounds;            // one per glyph
    std::vector<KerningRecord> kerning;
    bool operator==(const FontLayout&) const = default;
};

// DefineFont2 (version 2) and DefineFont3 (version 3). `wide_offsets` / `wide_codes` are the
// file's flags (the writer honours them).
struct DefineFont2 {
    std::uint8_t version = 2;
    std::uint16_t id = 0;
    bool shift_jis = false;
    bool small_text = false;
    bool ansi = false;
    bool wide_offsets = false;
    bool wide_codes = false;
    bool italic = false;
    bool bold = false;
    std::uint8_t language = 0;
    Bytes name;
    std::vector<GlyphShape> glyphs;
    std::vector<std::uint16_t> codes;  // one per glyph
    std::optional<FontLayout> layout;
    bool operator==(const DefineFont2&) const = default;
};

struct DefineFont4 {
    std::uint16_t id = 0;
    bool italic = false;
    bool bold = false;
    Bytes name;
    Bytes font_data;
    bool operator==(const DefineFont4&) const = default;
};

// DefineFontInfo (version 1) and DefineFontInfo2 (version 2, with a language code).
struct DefineFontInfo {
    std::uint8_t version = 1;
    std::uint16_t font_id = 0;
    Bytes name;
    bool small_text = false;
    bool shift_jis = false;
    bool ansi = false;
    bool italic = false;
    bool bold = false;
    bool wide_codes = false;
    std::uint8_t language = 0;
    std::vector<std::uint16_t> codes;
    bool operator==(const DefineFontInfo&) const = default;
};

struct DefineFontName {
    std::uint16_t font_id = 0;
    Bytes name;
    Bytes copyright;
    bool operator==(const DefineFontName&) const = default;
};

struct GlyphEntry {
    std::uint32_t index = 0;
    std::int32_t advance = 0;
    bool operator==(const GlyphEntry&) const = default;
};

// TEXTRECORD. `height` is present together with `font_id`.
struct TextRecord {
    std::optional<std::uint16_t> font_id;
    std::optional<Rgba> color;
    std::optional<std::int16_t> x_offset;
    std::optional<std::int16_t> y_offset;
    std::optional<std::uint16_t> height;
    std::vector<GlyphEntry> glyphs;
    bool operator==(const TextRecord&) const = default;
};

// DefineText (version 1, RGB colours) and DefineText2 (version 2, RGBA colours).
struct DefineText {
    std::uint8_t version = 1;
    std::uint16_t id = 0;
    Rect bounds;
    Matrix matrix;
    std::uint8_t glyph_bits = 0;
    std::uint8_t advance_bits = 0;
    std::vector<TextRecord> records;
    bool operator==(const DefineText&) const = default;
};

struct EditTextLayout {
    std::uint8_t align = 0;
    std::uint16_t left_margin = 0;
    std::uint16_t right_margin = 0;
    std::uint16_t indent = 0;
    std::int16_t leading = 0;
    bool operator==(const EditTextLayout&) const = default;
};

struct DefineEditText {
    std::uint16_t id = 0;
    Rect bounds;
    bool word_wrap = false;
    bool multiline = false;
    bool password = false;
    bool read_only = false;
    bool auto_size = false;
    bool no_select = false;
    bool border = false;
    bool was_static = false;
    bool html = false;
    bool use_outlines = false;
    std::optional<std::uint16_t> font_id;
    std::optional<Bytes> font_class;
    std::optional<std::uint16_t> font_height;  // with font_id or font_class
    std::optional<Rgba> text_color;
    std::optional<std::uint16_t> max_length;
    std::optional<EditTextLayout> layout;
    Bytes variable_name;
    std::optional<Bytes> initial_text;
    bool operator==(const DefineEditText&) const = default;
};

// BUTTONRECORD. DefineButton records carry the identity colour transform.
struct ButtonRecord {
    bool state_up = false;
    bool state_over = false;
    bool state_down = false;
    bool state_hit_test = false;
    std::uint16_t character_id = 0;
    std::uint16_t depth = 0;
    Matrix matrix;
    ColorTransform color_transform;
    std::optional<Bytes> filters;  // DefineButton2, raw FILTERLIST
    std::optional<std::uint8_t> blend_mode;  // DefineButton2
    bool operator==(const ButtonRecord&) const = default;
};

struct DefineButton {
    std::uint16_t id = 0;
    std::vector<ButtonRecord> records;
    Bytes actions;  // raw action records
    bool operator==(const DefineButton&) const = default;
};

struct DefineButton2 {
    std::uint16_t id = 0;
    bool track_as_menu = false;
    std::vector<ButtonRecord> records;
    Bytes actions;  // raw BUTTONCONDACTIONs
    bool operator==(const DefineButton2&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The tag list

struct Tag;

struct DefineSprite {
    std::uint16_t id = 0;
    std::uint16_t frame_count = 0;
    std::vector<Tag> tags;  // the sprite's own tag list, End included
};

// Tags without a decoded record (End, ShowFrame, Unknown and the kinds kept as raw bytes only)
// hold std::monostate.
using Record = std::variant<std::monostate, PlaceObject, RemoveObject, SetBackgroundColor, DefineBits, JpegTables,
                            DefineBitsJpeg2, DefineBitsJpeg3, DefineBitsLossless, DefineSound, SoundStreamHead,
                            SoundStreamBlock, StartSound, StartSound2, DefineVideoStream, VideoFrame, DoAction,
                            DoInitAction, DoAbc, SymbolClass, ExportAssets, FrameLabel, FileAttributes, Metadata,
                            DefineSprite, DefineShape, DefineMorphShape, DefineFont, DefineFont2, DefineFont4,
                            DefineFontInfo, DefineFontName, DefineText, DefineEditText, DefineButton, DefineButton2>;

// One tag. `data` views the tag's bytes inside the SwfFile handed to parse, which must outlive
// the tag list. The decoded record sits on the heap (nothing for tags without one), so that a
// tag costs a few bytes whatever its kind.
struct Tag {
    TagKind kind = TagKind::Unknown;
    std::uint16_t code = 0;
    std::span<const std::uint8_t> data;
    Box<Record> record;

    template <class T>
    const T* get() const { return record ? std::get_if<T>(record.get()) : nullptr; }
    // The record of a tag known to hold a T.
    template <class T>
    const T& record_as() const { return std::get<T>(*record); }
    bool has_record() const { return record && !std::holds_alternative<std::monostate>(*record); }
    // The kind the code names, also for a known tag whose record did not decode (kind Unknown).
    TagKind code_kind() const { return tag_kind_for_code(code); }
};

// The header of one tag: its code, its own size (2 bytes, or 6 with a 32-bit length) and the
// length of the data it states.
struct TagHeader {
    std::uint16_t code = 0;
    std::size_t header = 0;
    std::size_t length = 0;
};

// The header of the tag at `pos` of a tag stream; none when fewer bytes than the header needs
// remain. The stated length may run past the data.
std::optional<TagHeader> read_tag_header(std::span<const std::uint8_t> data, std::size_t pos);

// Bounds on what one parse builds.
struct ParseLimits {
    std::size_t max_tags = std::size_t{1} << 20;             // all nesting levels together
    std::size_t max_decoded_bytes = std::size_t{512} << 20;  // shape records and glyph entries
};

// Reads the tag stream of a decompressed file (top level, in file order, End included) under the
// lenient rule above. Fails with an error text only when a limit is exceeded.
std::expected<std::vector<Tag>, std::string> parse(const SwfFile& file, const ParseLimits& limits = {});

// Reads the tag stream as parse does, handing each top-level tag to `sink` as soon as it is read,
// so that the whole list is never held at once (a sprite's tags still come inside its record).
// A limit may be found exceeded only after some tags were handed over; the error is the same.
std::expected<void, std::string> parse_each(const SwfFile& file, const std::function<void(Tag&&)>& sink,
                                            const ParseLimits& limits = {});

}  // namespace kavriconverter_lib::engine::swf
