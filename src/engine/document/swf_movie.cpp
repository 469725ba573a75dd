/*
 * Turns a stream of SWF tags into an SwfMovie: definition tags fill a table of characters by id,
 * and display tags are gathered into one command list per frame. Both entry points, parse_movie
 * for a ready tag list and load_movie for a file being parsed, feed the same MovieBuilder tag by
 * tag and then call finish once. Tags must arrive in file order, because a later definition
 * replaces an earlier one with its id and some placements are read according to the characters
 * known so far. The free functions below the builder convert single records and also serve callers
 * that have no movie at hand.
 */
#include "engine/document/swf_movie.hpp"

#include <algorithm>
#include <utility>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/document/character_bitmaps.hpp"
#include "engine/document/movie_diagnostics.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = kDisplayListLogTarget;

using swf::TagKind;

// Copies the bytes into a shared, immutable buffer, so characters and frame tags stay valid after
// the tag they came from is gone.
SharedBytes share_bytes(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

Rgba8 to_rgba8(const swf::Rgba& c) { return {c.r, c.g, c.b, c.a}; }

// Flattens a placement record into the frame command. The choice between placing, replacing and
// modifying is made once, in place_action, so code that reads the command need not look at the
// record's version or move flag.
frame_tag::PlaceObject placement_frame_tag(const swf::PlaceObject& r) {
    frame_tag::PlaceObject place;
    if (r.name) place.name = record_text(*r.name);
    place.matrix = r.matrix;
    place.ratio = r.ratio;
    place.clip_depth = r.clip_depth;
    place.action = place_action(r);
    place.color_transform = r.color_transform;
    place.depth = r.depth;
    return place;
}

// --- Movie building ---------------------------------------------------------------------------

// Bytes of JPEG-family pixels parse_movie decodes to check the bitmaps; later ones are checked
// by their headers only.
constexpr std::uint64_t kMovieCheckDecodeBytes = std::uint64_t{256} << 20;

// The tags of a movie listed at debug level.
constexpr std::size_t kLoggedTags = 200;

// A placement that the parser kept by leaving out fields that did not read.
void warn_lenient_placement(const swf::PlaceObject& place) {
    if (place.trailing_fields_skipped)
        log::warn(kLogTarget, "  [parse] PlaceObject depth={}: unreadable optional fields (filters to clip actions) skipped",
                  place.depth);
    // Warned about only when no second reading exists. When one does, nothing is lost yet, and
    // placement_reading picks between the two.
    if (place.implied_class_name_skipped && !place.with_implied_class_name)
        log::warn(kLogTarget, "  [parse] PlaceObject depth={}: unreadable class name (implied by the image flag) skipped",
                  place.depth);
}

// Collects the movie while tags are added. It is used once: finish moves the result out, so no tag
// may be added and finish may not be called again afterwards.
class MovieBuilder {
public:
    // `expected_frames` sizes the frame list up front.
    MovieBuilder(std::uint32_t width, std::uint32_t height, double frame_rate, std::uint64_t pixel_budget,
                 std::size_t expected_frames)
        : pixel_budget_(std::make_shared<PixelBudget>(pixel_budget)) {
        movie_.width = width;
        movie_.height = height;
        movie_.frame_rate = frame_rate;
        // Only a sizing hint; the list still grows when the file holds more frames than expected.
        movie_.frames.reserve(expected_frames);
    }

    void add_tag(const swf::Tag& tag);
    SwfMovie finish(std::uint32_t header_frame_count);

private:
    // A placement without a character id counts as not defined.
    bool defined(std::optional<std::uint16_t> id) const { return id && movie_.characters.contains(*id); }
    const swf::PlaceObject& placement_reading(const swf::PlaceObject& record) const;
    FrameTag frame_tag_of(const swf::Tag& tag) const;
    void close_frame();
    // The last definition of an id wins. Frame snapshots taken earlier hold their own reference to
    // the pixels, so replacing a bitmap here does not change frames that are already closed.
    void store(std::uint16_t id, Character character) { movie_.characters.insert_or_assign(id, std::move(character)); }
    void add_shape(const swf::DefineShape& r);
    void add_morph_shape(const swf::DefineMorphShape& r);
    void add_sprite(const swf::DefineSprite& r);
    void add_jpeg_bitmap(std::uint16_t id, std::string_view label, std::span<const std::uint8_t> image,
                         std::span<const std::uint8_t> alpha, bool with_alpha_len);
    void add_lossless_bitmap(const swf::DefineBitsLossless& r);
    void add_text(const swf::DefineText& r);
    void add_edit_text(const swf::DefineEditText& r);
    void add_font2(const swf::DefineFont2& r);
    void add_plain_font(std::uint16_t id, std::string_view label);
    void add_button(std::uint16_t id, const std::vector<swf::ButtonRecord>& records, bool is_button2);
    void add_video_stream(const swf::DefineVideoStream& r);
    void add_video_frame(const swf::Tag& tag);
    void log_frame_summaries() const;
    void log_statistics() const;

    SwfMovie movie_;
    // One budget object is handed to each bitmap of the movie, so they all draw on the same
    // allowance, and shared ownership lets it outlive the builder.
    std::shared_ptr<PixelBudget> pixel_budget_;
    // What is left of the allowance for trial decoding. It only falls, and add_jpeg_bitmap clamps
    // it at zero.
    std::uint64_t check_decode_left_ = kMovieCheckDecodeBytes;
    // The commands of the frame being collected, not yet part of the movie; close_frame moves them
    // there.
    FrameTagList current_;
    // Together with has_shape_defs_ this decides in finish whether the file is a plain video: a
    // stream and no shape definitions.
    bool has_video_stream_ = false;
    bool has_shape_defs_ = false;
    // The latest usable JPEG-family bitmap, carried from frame to frame until another one replaces
    // it.
    FrameBitmap newest_jpeg_;
    // How often each id got a usable JPEG-family bitmap. Two or more means the file swaps the
    // picture under one id, as frame-by-frame video does.
    std::map<std::uint16_t, std::uint32_t> jpeg_definitions_;
    std::unordered_map<std::string, std::size_t> stats_;
    std::size_t unknown_codes_ = 0;
    std::size_t tag_count_ = 0;
    std::vector<std::string> first_tags_;  // descriptions of the first kLoggedTags, at debug level
};

// Moves the collected commands into the movie as one frame and records which JPEG-family bitmap
// was current at that point. Once such a bitmap has appeared, frame_bitmaps and frames grow
// together; until then frame_bitmaps stays empty. If the first bitmap arrives in the fourth frame,
// the resize adds three empty snapshots and the push makes four.
void MovieBuilder::close_frame() {
    if (newest_jpeg_.has_rgba()) {
        // Frames before the first JPEG-family bitmap get their empty snapshots now.
        movie_.frame_bitmaps.resize(movie_.frames.size());
        // Must come before the frame itself is pushed, because the resize above relies on
        // frames.size() being the index of the frame now closing.
        movie_.frame_bitmaps.push_back(newest_jpeg_);
    }
    current_.shrink_to_fit();
    movie_.frames.push_back(std::move(current_));
    // A moved-from list is valid but its content is unspecified, so it is emptied before the next
    // frame starts.
    current_.clear();
}

// Of the two readings of a placement whose flags imply a class name, the one whose character is
// already defined; the one without the class name when both or neither are.
const swf::PlaceObject& MovieBuilder::placement_reading(const swf::PlaceObject& record) const {
    const swf::PlaceObject* with = record.with_implied_class_name.get();
    if (with && defined(with->character_id) && !defined(record.character_id)) return *with;
    return record;
}

// Does the same as FrameTag::from_tag, except that a decoded placement first goes through
// placement_reading, which needs the character table. A placement without a record falls through
// to from_tag and becomes Other.
FrameTag MovieBuilder::frame_tag_of(const swf::Tag& tag) const {
    const auto* place = tag.kind == TagKind::PlaceObject ? tag.get<swf::PlaceObject>() : nullptr;
    return place ? FrameTag{placement_frame_tag(placement_reading(*place))} : FrameTag::from_tag(tag);
}

// Handles one tag of the main timeline in two stages. The first switch deals with display and
// control tags and returns; what is left are definitions, which need a decoded record. Logging and
// statistics come first, so tags that could not be decoded are counted too.
void MovieBuilder::add_tag(const swf::Tag& tag) {
    ++tag_count_;
    const auto* place = tag.kind == TagKind::PlaceObject ? tag.get<swf::PlaceObject>() : nullptr;
    // The description is built now rather than in finish, as the tag may not live that long and
    // the placement reading depends on the current characters. The level check avoids building
    // text that nobody will see.
    if (first_tags_.size() < kLoggedTags && log::enabled(log::Level::Debug))
        first_tags_.push_back(place ? placement_sequence_text(placement_reading(*place)) : tag_sequence_text(tag));
    std::string_view label = tag_statistics_label(tag);
    ++stats_[std::string(label)];
    if (label == "Unknown") ++unknown_codes_;

    const bool undecoded = !tag.has_record();
    const TagKind kind = tag.code_kind();
    // Taken before the undecoded check, so a shape definition that could not be read still keeps
    // the movie from being classed as a video.
    if (kind == TagKind::DefineShape || kind == TagKind::DefineMorphShape) has_shape_defs_ = true;
    switch (tag.kind) {
        case TagKind::ShowFrame:
            // The marker goes in before the frame closes, so a frame ended by ShowFrame has it as
            // its last entry.
            current_.push_back(FrameTag{frame_tag::ShowFrame{}});
            close_frame();
            return;
        case TagKind::PlaceObject:
            if (place) warn_lenient_placement(placement_reading(*place));
            // A placement that was not decoded still leaves an Other entry in the main timeline,
            // whereas add_sprite drops such entries.
            current_.push_back(frame_tag_of(tag));
            return;
        case TagKind::RemoveObject:
            current_.push_back(FrameTag::from_tag(tag));
            return;
        case TagKind::VideoFrame:
            add_video_frame(tag);
            return;
        case TagKind::SetBackgroundColor:
            // On the main timeline the background belongs to the movie, not to a frame; with
            // several such tags the last one wins.
            movie_.background = to_rgba8(tag.record_as<swf::SetBackgroundColor>().color);
            // The background is stored fully opaque, whatever alpha the record carries.
            movie_.background[3] = 255;
            return;
        case TagKind::Unknown:
            if (tag.code == static_cast<std::uint16_t>(swf::TagCode::FreeCharacter) && tag.data.size() >= 2) {
                // The id is stored low byte first: bytes 0x05 0x01 give 5 + 256 = 261. The size
                // check above keeps both reads inside the data.
                std::uint16_t id = static_cast<std::uint16_t>(tag.data[0] | (tag.data[1] << 8));
                if (id <= 19) log::trace(kLogTarget, "  [parse] FreeCharacter id={}", id);
            }
            return;
        default: break;
    }
    // From here on record_as needs a record, so a definition that failed to decode is skipped and
    // its id keeps any earlier character.
    if (undecoded) return;
    switch (tag.kind) {
        case TagKind::DefineShape: add_shape(tag.record_as<swf::DefineShape>()); break;
        case TagKind::DefineMorphShape: add_morph_shape(tag.record_as<swf::DefineMorphShape>()); break;
        case TagKind::DefineSprite: add_sprite(tag.record_as<swf::DefineSprite>()); break;
        case TagKind::DefineBits: {
            const auto& r = tag.record_as<swf::DefineBits>();
            add_jpeg_bitmap(r.id, "DefineBits", r.jpeg_data, {}, false);
            break;
        }
        case TagKind::DefineBitsJpeg2: {
            const auto& r = tag.record_as<swf::DefineBitsJpeg2>();
            add_jpeg_bitmap(r.id, "DefineBitsJpeg2", r.image_data, {}, false);
            break;
        }
        case TagKind::DefineBitsJpeg3: {
            const auto& r = tag.record_as<swf::DefineBitsJpeg3>();
            add_jpeg_bitmap(r.id, "DefineBitsJpeg3", r.image_data, r.alpha_data, true);
            break;
        }
        case TagKind::DefineBitsLossless: add_lossless_bitmap(tag.record_as<swf::DefineBitsLossless>()); break;
        case TagKind::DefineText:
        case TagKind::DefineText2: add_text(tag.record_as<swf::DefineText>()); break;
        case TagKind::DefineEditText: add_edit_text(tag.record_as<swf::DefineEditText>()); break;
        case TagKind::DefineFont: add_plain_font(tag.record_as<swf::DefineFont>().id, "DefineFont"); break;
        case TagKind::DefineFont4: add_plain_font(tag.record_as<swf::DefineFont4>().id, "DefineFont4"); break;
        case TagKind::DefineFont2: add_font2(tag.record_as<swf::DefineFont2>()); break;
        case TagKind::DefineButton: {
            const auto& r = tag.record_as<swf::DefineButton>();
            add_button(r.id, r.records, false);
            break;
        }
        case TagKind::DefineButton2: {
            const auto& r = tag.record_as<swf::DefineButton2>();
            add_button(r.id, r.records, true);
            break;
        }
        case TagKind::DefineVideoStream: add_video_stream(tag.record_as<swf::DefineVideoStream>()); break;
        default: break;
    }
}

void MovieBuilder::add_shape(const swf::DefineShape& r) {
    log::debug(kLogTarget, "  [parse] DefineShape id={} version={} records={} fills={} lines={}", r.id, r.version,
               r.shape.records.size(), r.shape.fill_styles.size(), r.shape.line_styles.size());
    // The non-zero winding flag is honoured for version 4 records only; other versions are stored
    // with false even if the flag reads as set.
    store(r.id, character::Shape{r.shape.records, r.shape.fill_styles, r.shape.line_styles, r.id,
                                 r.version == 4 && r.shape.non_zero_winding()});
}

// The morph is reduced to its start state and stored as an ordinary shape, so placements find it
// like any other shape and the end state is not kept.
void MovieBuilder::add_morph_shape(const swf::DefineMorphShape& r) {
    log::debug(kLogTarget, "  [parse] DefineMorphShape id={} version={} (using start shape)", r.id, r.version);
    store(r.id, character::Shape{r.start_records, r.start_fill_styles, r.start_line_styles, r.id, false});
}

// Splits the sprite's own tags into frames, as add_tag does for the main timeline, but keeps only
// display commands. Place, ShowFrame, Remove gives two groups: one ending in ShowFrame and one
// holding just the Remove. The declared num_frames is stored beside the groups and may differ from
// their number.
void MovieBuilder::add_sprite(const swf::DefineSprite& r) {
    character::Sprite sprite;
    sprite.id = r.id;
    sprite.num_frames = r.frame_count;
    FrameTagList group;
    for (const auto& tag : r.tags) {
        if (tag.kind == TagKind::ShowFrame) {
            group.push_back(FrameTag{frame_tag::ShowFrame{}});
            sprite.frames.push_back(std::move(group));
            group.clear();
            continue;
        }
        FrameTag frame_tag = frame_tag_of(tag);
        // Tags that are no frame command come back as Other and are dropped. A background colour
        // or video frame inside a sprite is kept here, but does not reach the movie's background
        // or its video_frames.
        if (frame_tag.kind() != FrameTag::Kind::Other) group.push_back(std::move(frame_tag));
    }
    // Commands after the last ShowFrame still form a frame.
    if (!group.empty()) sprite.frames.push_back(std::move(group));
    log::debug(kLogTarget, "  [parse] DefineSprite id={} num_frames={} frame_tag_groups={}", r.id, r.frame_count,
               sprite.frames.size());
    store(r.id, std::move(sprite));
}

void MovieBuilder::add_jpeg_bitmap(std::uint16_t id, std::string_view label, std::span<const std::uint8_t> image,
                                   std::span<const std::uint8_t> alpha, bool with_alpha_len) {
    // Decoded once to learn whether it decodes and its size while the movie's check allowance
    // lasts, then known by its header only; the pixels are decoded again on use.
    std::optional<ImageSize> size = image_rgba_size(image);
    // An image whose header gives no size is decoded whatever is left of the allowance, since
    // decoding is the only other way to learn its size.
    if (!size || rgba_bytes(size->width, size->height) <= check_decode_left_) {
        std::optional<DecodedBitmap> decoded = decode_image_rgba(image, alpha);
        // The header's size is dropped, so an image with a readable header that fails to decode
        // ends up as unusable.
        size.reset();
        if (decoded) size = ImageSize{decoded->width, decoded->height};
        // Only successful decodes are charged. The clamp matters because the image may be larger
        // than what is left, as when its header was unreadable; a plain subtraction of unsigned
        // values would wrap to a huge allowance.
        if (size) check_decode_left_ -= std::min(check_decode_left_, rgba_bytes(size->width, size->height));
    }
    if (with_alpha_len) {
        log::debug(kLogTarget, "  [parse] {} id={} data_len={} alpha_len={} decoded={}", label, id, image.size(),
                   alpha.size(), size.has_value());
    } else {
        log::debug(kLogTarget, "  [parse] {} id={} data_len={} decoded={}", label, id, image.size(), size.has_value());
    }
    // An unusable image leaves everything as it was: the id keeps its earlier character, the
    // redefinition count does not rise, and the current frame bitmap stays.
    if (!size) return;
    ++jpeg_definitions_[id];
    SharedPixels pixels =
        BitmapPixels::encoded(share_bytes(image), share_bytes(alpha), size->width, size->height, pixel_budget_);
    store(id, character::Bitmap{pixels, size->width, size->height, id});
    // Shares the pixels with the character just stored, so a later redefinition of the id cannot
    // change what this frame shows.
    newest_jpeg_ = FrameBitmap{size->width, size->height, id, pixels};
}

// Only checks that the data is usable and keeps the compressed source with its format. Lossless
// bitmaps touch neither newest_jpeg_ nor the redefinition count, so redefining one is not taken
// for JPEG-stream video.
void MovieBuilder::add_lossless_bitmap(const swf::DefineBitsLossless& r) {
    const bool usable = lossless_bitmap_usable(r.version, r.width, r.height, r.data);
    log::debug(kLogTarget, "  [parse] DefineBitsLossless id={} {}x{} format={} decoded={}", r.id, r.width, r.height,
               lossless_format_name(r.format, r.color_table_size), usable);
    if (!usable) return;
    LosslessSource source{share_bytes(r.data), r.version, r.format, r.color_table_size};
    store(r.id, character::Bitmap{BitmapPixels::lossless(std::move(source), r.width, r.height, pixel_budget_),
                                  r.width, r.height, r.id});
}

// Converts a rectangle from twips, twenty to a pixel, into x, y, width and height in pixels. With
// x_min = -40 and x_max = 2000 it gives x = -2 and width = 2040 / 20 = 102. The values become
// floats before the subtraction, so extreme coordinates cannot overflow an integer.
std::array<float, 4> text_bounds(const swf::Rect& b) {
    float x_min = static_cast<float>(b.x_min), x_max = static_cast<float>(b.x_max);
    float y_min = static_cast<float>(b.y_min), y_max = static_cast<float>(b.y_max);
    return {x_min / 20.0f, y_min / 20.0f, (x_max - x_min) / 20.0f, (y_max - y_min) / 20.0f};
}

void MovieBuilder::add_text(const swf::DefineText& r) {
    character::Text text;
    text.id = r.id;
    text.bounds = text_bounds(r.bounds);
    // For static text the codes are glyph indices into the font, whereas add_edit_text stores
    // character codes in the same field; the editable flag tells them apart.
    for (const auto& record : r.records)
        for (const auto& glyph : record.glyphs) text.codes.push_back(static_cast<std::uint16_t>(glyph.index));
    // The whole text takes font and colour from its first record. Changes made by later records
    // are not kept, and without records the defaults stay.
    if (!r.records.empty()) {
        text.font_id = r.records.front().font_id;
        if (r.records.front().color) text.color = to_rgba8(*r.records.front().color);
    }
    const auto& c = text.color;
    log::debug(kLogTarget, "  [parse] {} id={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) records={} color=[{}, {}, {}, {}] glyphs={}",
               r.version == 2 ? "DefineText2" : "DefineText", r.id, text.bounds[0], text.bounds[1], text.bounds[2],
               text.bounds[3], r.records.size(), c[0], c[1], c[2], c[3], text.codes.size());
    store(r.id, std::move(text));
}

void MovieBuilder::add_edit_text(const swf::DefineEditText& r) {
    character::Text text;
    text.id = r.id;
    text.bounds = text_bounds(r.bounds);
    text.editable = true;
    // A field without initial text is still stored, with no codes, so that placements of its id
    // resolve.
    if (r.initial_text) {
        for (std::uint32_t cp : text::utf8_code_points(record_text(*r.initial_text)))
            text.codes.push_back(static_cast<std::uint16_t>(cp));
    }
    if (r.text_color) text.color = to_rgba8(*r.text_color);
    log::debug(kLogTarget, "  [parse] DefineEditText id={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) text_len={}", r.id,
               text.bounds[0], text.bounds[1], text.bounds[2], text.bounds[3], text.codes.size());
    store(r.id, std::move(text));
}

void MovieBuilder::add_font2(const swf::DefineFont2& r) {
    log::debug(kLogTarget, "  [parse] DefineFont2 id={} glyphs={} has_layout={}", r.id, r.glyphs.size(),
               r.layout.has_value());
    character::Font font;
    font.id = r.id;
    font.from_define_font3 = r.version == 3;
    font.glyphs = r.glyphs;
    // Keeps codes exactly as long as glyphs, so one index serves both. Missing codes become 0 and
    // surplus ones are dropped: three glyphs with codes 65, 66 give 65, 66, 0.
    for (std::size_t i = 0; i < r.glyphs.size(); ++i) font.codes.push_back(i < r.codes.size() ? r.codes[i] : 0);
    // Without a layout the metrics keep their defaults, and has_layout lets users tell that from a
    // layout whose values are zero.
    if (r.layout) {
        font.advances.assign(r.layout->advances.begin(), r.layout->advances.end());
        for (const auto& k : r.layout->kerning) font.kerning.push_back({k.left_code, k.right_code, k.adjustment});
        font.ascent = r.layout->ascent;
        font.descent = r.layout->descent;
        font.leading = r.layout->leading;
        font.has_layout = true;
    }
    log::info(kLogTarget, "  [parse] DefineFont2 id={} glyph_codes=[{}] advances=[{}]", r.id,
              fmt::join(font.codes, ", "), fmt::join(font.advances, ", "));
    store(r.id, std::move(font));
}

// Stores a font with nothing but its id. Text that refers to it finds a character, but one without
// glyphs or codes.
void MovieBuilder::add_plain_font(std::uint16_t id, std::string_view label) {
    log::debug(kLogTarget, "  [parse] {} id={}", label, id);
    character::Font font;
    font.id = id;
    store(id, std::move(font));
}

// Reduces a button to the records of its up state. If none is marked as up, all records are taken
// instead, so the button does not vanish from the picture.
void MovieBuilder::add_button(std::uint16_t id, const std::vector<swf::ButtonRecord>& records, bool is_button2) {
    auto to_record = [&](const swf::ButtonRecord& r) {
        // The colour transform is taken from DefineButton2 records only; the older DefineButton
        // gets the identity.
        return ButtonRecord{is_button2 ? r.color_transform : ColorTransform::identity(), r.matrix, r.character_id,
                            r.depth};
    };
    character::Button button;
    button.id = id;
    for (const auto& r : records)
        if (r.state_up) button.records.push_back(to_record(r));
    if (button.records.empty()) {
        log::warn(kLogTarget, "  [Button] No UP state records found for {} id={}, using all {} records as fallback",
                  is_button2 ? "button2" : "button", id, records.size());
        for (const auto& r : records) button.records.push_back(to_record(r));
    }
    log::debug(kLogTarget, "  [parse] {} id={} with {} up records", is_button2 ? "DefineButton2" : "DefineButton", id,
               button.records.size());
    store(id, std::move(button));
}

void MovieBuilder::add_video_stream(const swf::DefineVideoStream& r) {
    has_video_stream_ = true;
    log::debug(kLogTarget, "  [parse] DefineVideoStream id={} {}x{} frames={} codec={}", r.id, r.width, r.height,
               r.num_frames, video_codec_name(r.codec));
    store(r.id, character::VideoStream{r.id, r.num_frames, r.width, r.height, r.codec, r.smoothing});
}

void MovieBuilder::add_video_frame(const swf::Tag& tag) {
    // Without a record there is no stream id to file the data under, so the tag adds neither a
    // stream frame nor a frame command.
    if (!tag.has_record()) return;
    const auto& r = tag.record_as<swf::VideoFrame>();
    SharedBytes data = share_bytes(r.data);
    // The same buffer goes into the per-stream list, which finish uses to count frames, and into
    // the current timeline frame below. Only the pointer is shared out, so the data is copied
    // once.
    movie_.video_frames[r.stream_id].push_back(StreamFrame{r.frame_num, data});
    current_.push_back(FrameTag{frame_tag::VideoFrame{data, r.stream_id, r.frame_num}});
}

// Lists the first 30 frames and, for longer movies, adds the total and the number of frames that
// show nothing new.
void MovieBuilder::log_frame_summaries() const {
    const auto& frames = movie_.frames;
    for (std::size_t i = 0; i < frames.size() && i < 30; ++i) {
        if (!log::enabled(log::Level::Debug)) break;
        log::debug(kLogTarget, "[parse_movie] Frame {} ({} tags): {}", i, frames[i].size(), frame_summary_text(frames[i]));
    }
    if (frames.size() > 30) {
        auto empty = std::count_if(frames.begin(), frames.end(), is_show_frame_only);
        log::debug(kLogTarget, "[parse_movie] ... {} total frames ({} empty/no-control-tag frames)", frames.size(),
                   empty);
    }
}

void MovieBuilder::log_statistics() const {
    log::debug(kLogTarget, "[parse_movie] === Tag Statistics ===");
    std::vector<std::pair<std::string, std::size_t>> sorted(stats_.begin(), stats_.end());
    // The counts come from an unordered map, so ties are broken by label to give the same order on
    // every run.
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    for (const auto& [label, count] : sorted) log::debug(kLogTarget, "  {} = {}", label, count);
    if (unknown_codes_ > 0)
        log::warn(kLogTarget, "[parse_movie] Unknown tag codes encountered: {} total", unknown_codes_);
}

// Closes the last frame, settles the frame count and hands the movie over. The order matters:
// trailing commands have to become a frame before the frames are summarised and counted.
SwfMovie MovieBuilder::finish(std::uint32_t header_frame_count) {
    if (!current_.empty()) close_frame();

    std::uint16_t last_stream_bitmap = 0;
    bool any_stream_bitmap = false;
    for (const auto& [id, count] : jpeg_definitions_) {
        if (count < 2) continue;
        log::debug(kLogTarget, "[parse_movie] Bitmap id={} was redefined {} times (JPEG-stream video detected)", id,
                   count);
        // The map is ordered by id, so with several redefined bitmaps this ends up as the highest
        // id, not the one redefined last. It is used for the log line only.
        last_stream_bitmap = id;
        any_stream_bitmap = true;
    }
    if (any_stream_bitmap)
        log::debug(kLogTarget, "[parse_movie] JPEG-stream video: bitmap id={} will be rendered per-frame",
                   last_stream_bitmap);

    log_frame_summaries();

    // A file without any frame gets as many empty ones as its header declares. This comes after
    // the summaries, so these placeholders are not logged as frames.
    if (movie_.frames.empty() && header_frame_count != 0) movie_.frames.resize(header_frame_count);

    movie_.is_video_swf = has_video_stream_ && !has_shape_defs_;
    // Without any collected video frame a video movie falls back to its timeline length below.
    if (movie_.is_video_swf && !movie_.video_frames.empty()) {
        std::uint32_t max_frame = 0;
        bool any = false;
        for (const auto& [id, list] : movie_.video_frames)
            for (const auto& f : list) {
                max_frame = std::max<std::uint32_t>(max_frame, f.frame_num);
                any = true;
            }
        // Frame numbers count from 0, so the length is the highest number plus one: frames 0 to
        // 119 give 120. Gaps count as well, and with several streams the longest one decides.
        movie_.frame_count = any ? max_frame + 1 : 1;
        log::info(kLogTarget, "[parse_movie] Video SWF detected: using {} frames from video stream data",
                  movie_.frame_count);
    } else {
        movie_.frame_count =
            movie_.frames.empty() ? header_frame_count : static_cast<std::uint32_t>(movie_.frames.size());
    }

    log_statistics();
    log::info(kLogTarget, "[parse_movie] Total: {} tags processed, {} characters registered, {} frames", tag_count_,
              movie_.characters.size(), movie_.frames.size());
    log::info(kLogTarget, "[parse_movie] Video: has_video_stream={}, has_shape_defs={}, is_video_swf={}, video_streams={}",
              has_video_stream_, has_shape_defs_, movie_.is_video_swf, movie_.video_frames.size());
    for (const auto& [id, list] : movie_.video_frames)
        log::debug(kLogTarget, "[parse_movie]   Video stream id={}: {} frames collected", id, list.size());
    if (log::enabled(log::Level::Debug)) {
        // The 200 in this message is plain text and has to be changed together with kLoggedTags.
        log::debug(kLogTarget, "[parse_movie] === Complete Tag Sequence (first 200 tags) ===");
        for (std::size_t i = 0; i < first_tags_.size(); ++i)
            log::debug(kLogTarget, "  [tag {:>4}] {}", i, first_tags_[i]);
        if (tag_count_ > kLoggedTags)
            log::debug(kLogTarget, "  ... {} more tags (truncated)", tag_count_ - kLoggedTags);
    }
    // movie_ is a member, so it would be copied, frames and all, without the explicit move.
    return std::move(movie_);
}

}  // namespace

// A version 1 record always places, with id 0 if it has none. For later versions an id with the
// move flag replaces the character at that depth, and an id without it places a new one. With no
// id, the record modifies what is already there, and the 0 has no meaning.
PlaceAction place_action(const swf::PlaceObject& record) {
    if (record.version == 1) return {PlaceAction::Kind::Place, record.character_id.value_or(0)};
    if (record.character_id) {
        return {record.is_move ? PlaceAction::Kind::Replace : PlaceAction::Kind::Place, *record.character_id};
    }
    return {PlaceAction::Kind::Modify, 0};
}

// Invalid UTF-8 is replaced rather than rejected, so a name or text in another encoding does not
// stop the conversion.
std::string record_text(const swf::Bytes& bytes) {
    return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Converts a tag without knowing the movie's characters, so a placement is taken as recorded,
// without trying its alternative reading. Tags that are no frame command, or that have no record,
// become Other; ShowFrame needs no record.
FrameTag FrameTag::from_tag(const swf::Tag& tag) {
    switch (tag.kind) {
        case TagKind::ShowFrame: return FrameTag{frame_tag::ShowFrame{}};
        case TagKind::PlaceObject:
            if (const auto* r = tag.get<swf::PlaceObject>()) return FrameTag{placement_frame_tag(*r)};
            break;
        case TagKind::RemoveObject:
            // Only version 1 names the character to remove; for later versions the depth alone
            // identifies it.
            if (const auto* r = tag.get<swf::RemoveObject>())
                return FrameTag{frame_tag::RemoveObject{r->version == 1 ? r->character_id : std::nullopt, r->depth}};
            break;
        case TagKind::SetBackgroundColor:
            if (const auto* r = tag.get<swf::SetBackgroundColor>()) {
                Rgba8 c = to_rgba8(r->color);
                c[3] = 255;
                return FrameTag{frame_tag::SetBackgroundColor{c}};
            }
            break;
        case TagKind::VideoFrame:
            if (const auto* r = tag.get<swf::VideoFrame>())
                return FrameTag{frame_tag::VideoFrame{share_bytes(r->data), r->stream_id, r->frame_num}};
            break;
        default: break;
    }
    return FrameTag{frame_tag::Other{}};
}

SwfMovie parse_movie(std::span<const swf::Tag> tags, std::uint32_t width, std::uint32_t height, double frame_rate,
                     std::uint32_t header_frame_count, std::uint64_t pixel_budget) {
    const auto shows =
        std::count_if(tags.begin(), tags.end(), [](const swf::Tag& t) { return t.kind == TagKind::ShowFrame; });
    // One more than the number of ShowFrame tags, for commands that follow the last one: five
    // ShowFrames reserve six frames.
    MovieBuilder builder(width, height, frame_rate, pixel_budget, static_cast<std::size_t>(shows) + 1);
    for (const auto& tag : tags) builder.add_tag(tag);
    return builder.finish(header_frame_count);
}

std::expected<SwfMovie, std::string> load_movie(const swf::SwfFile& file, std::uint32_t width, std::uint32_t height,
                                                double frame_rate, std::uint64_t pixel_budget,
                                                const swf::ParseLimits& limits) {
    const std::uint32_t header_frame_count = file.header.frame_count;
    MovieBuilder builder(width, height, frame_rate, pixel_budget, std::size_t{header_frame_count} + 1);
    // Each tag goes to the builder as soon as it is parsed, so the whole tag list is never held in
    // this function.
    auto parsed = swf::parse_each(file, [&builder](swf::Tag&& tag) { builder.add_tag(tag); }, limits);
    // On a parse error the partly built movie is discarded with the builder, and the caller gets
    // only the error.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return builder.finish(header_frame_count);
}

std::string video_codec_name(std::uint8_t codec) {
    switch (codec) {
        case 0: return "None";
        case 2: return "H263";
        case 3: return "ScreenVideo";
        case 4: return "Vp6";
        case 5: return "Vp6WithAlpha";
        case 6: return "ScreenVideoV2";
        case 7: return "H264";
        default: return fmt::format("Unknown({})", codec);
    }
}

}  // namespace kavriconverter_lib::engine
