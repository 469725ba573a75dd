// The SWF document model (character dictionary, per-frame display commands, frame bitmaps,
// embedded video frames) and parse_movie, which builds it from the parser's tag list.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/document/bitmap_pixels.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine {

using swf::ColorTransform;
using swf::Matrix;

using Rgba8 = std::array<std::uint8_t, 4>;

// The log target of the document model's lines.
inline constexpr std::string_view kDisplayListLogTarget = "kavriconverter_lib::engine::display_list";

// --- Frame tags --------------------------------------------------------------------------------

struct PlaceAction {
    enum class Kind { Place, Modify, Replace };
    Kind kind = Kind::Place;
    std::uint16_t character_id = 0;  // Place and Replace
    bool operator==(const PlaceAction&) const = default;
};

namespace frame_tag {

struct PlaceObject {
    std::optional<std::string> name;
    std::optional<Matrix> matrix;
    std::optional<std::uint16_t> ratio;
    std::optional<std::uint16_t> clip_depth;
    PlaceAction action;
    std::optional<ColorTransform> color_transform;
    std::uint16_t depth = 0;
    bool operator==(const PlaceObject&) const = default;
};

struct RemoveObject {
    std::optional<std::uint16_t> character_id;
    std::uint16_t depth = 0;
    bool operator==(const RemoveObject&) const = default;
};

struct SetBackgroundColor {
    Rgba8 rgba{0, 0, 0, 255};
    bool operator==(const SetBackgroundColor&) const = default;
};

struct ShowFrame {
    bool operator==(const ShowFrame&) const = default;
};

struct VideoFrame {
    SharedBytes data;  // shared with the movie's video_frames entry
    std::uint16_t stream_id = 0;
    std::uint16_t frame_num = 0;
};

struct Other {
    bool operator==(const Other&) const = default;
};

}  // namespace frame_tag

// One display command. The variant index is the kind number (0 PlaceObject .. 5 Other). The two
// large kinds sit on the heap, so that a frame holding only its ShowFrame stays small.
struct FrameTag {
    enum class Kind : std::uint8_t { PlaceObject, RemoveObject, SetBackgroundColor, ShowFrame, VideoFrame, Other };

    std::variant<swf::Box<frame_tag::PlaceObject>, frame_tag::RemoveObject, frame_tag::SetBackgroundColor,
                 frame_tag::ShowFrame, swf::Box<frame_tag::VideoFrame>, frame_tag::Other>
        value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class T>
    const T* get() const {
        if constexpr (std::is_same_v<T, frame_tag::PlaceObject> || std::is_same_v<T, frame_tag::VideoFrame>) {
            const auto* boxed = std::get_if<swf::Box<T>>(&value);
            return boxed ? boxed->get() : nullptr;
        } else {
            return std::get_if<T>(&value);
        }
    }

    static FrameTag from_tag(const swf::Tag& tag);
};

using FrameTagList = std::vector<FrameTag>;

// --- Characters -----------------------------------------------------------------------------

struct KerningRecord {
    std::uint16_t left_code = 0;
    std::uint16_t right_code = 0;
    std::int32_t adjustment = 0;  // twips
    bool operator==(const KerningRecord&) const = default;
};

struct ButtonRecord {
    ColorTransform color_transform;
    Matrix matrix;
    std::uint16_t character_id = 0;
    std::uint16_t depth = 0;
    bool operator==(const ButtonRecord&) const = default;
};

namespace character {

struct Shape {
    std::vector<swf::ShapeRecord> records;
    std::vector<swf::FillStyle> fill_styles;
    std::vector<swf::LineStyle> line_styles;
    std::uint16_t id = 0;
    bool non_zero_winding = false;
};

struct Sprite {
    std::vector<FrameTagList> frames;
    std::uint16_t id = 0;
    std::uint16_t num_frames = 0;
};

struct Bitmap {
    SharedPixels pixels;  // rgba() gives width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t id = 0;
};

struct Text {
    std::vector<std::uint16_t> codes;
    std::array<float, 4> bounds{0, 0, 0, 0};  // x, y, width, height in pixels
    std::optional<std::uint16_t> font_id;
    Rgba8 color{0, 0, 0, 255};
    std::uint16_t id = 0;
    bool editable = false;
};

struct VideoStream {
    std::uint16_t id = 0;
    std::uint16_t num_frames = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t codec = 0;
    bool smoothing = false;
};

struct Font {
    std::string name;
    std::vector<std::vector<swf::ShapeRecord>> glyphs;
    std::vector<std::uint16_t> codes;
    std::vector<std::int32_t> advances;  // one per glyph; none without layout data
    std::vector<KerningRecord> kerning;
    std::uint16_t id = 0;
    std::uint16_t em_size = 1024;
    std::uint16_t ascent = 800;
    std::uint16_t descent = 200;
    std::int16_t leading = 0;
    bool has_layout = false;
    // DefineFont3 outlines use a 20480-unit em square (twenty times the stored em_size).
    bool from_define_font3 = false;
};

struct Button {
    std::vector<ButtonRecord> records;
    std::uint16_t id = 0;
};

}  // namespace character

using Character = std::variant<character::Shape, character::Sprite, character::Bitmap, character::Text,
                               character::VideoStream, character::Font, character::Button>;

// --- The movie --------------------------------------------------------------------------------

// The newest JPEG-family bitmap when a main-timeline frame closed; pixels absent while none was
// decoded yet (then the other fields carry no meaning).
struct FrameBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bitmap_id = 0;
    SharedPixels pixels;
    bool has_rgba() const { return pixels != nullptr; }
};

struct StreamFrame {
    std::uint16_t frame_num = 0;
    SharedBytes data;
};

struct SwfMovie {
    std::vector<FrameTagList> frames;
    // One snapshot per frame from the first frame that sees a JPEG-family bitmap on (earlier
    // frames get empty snapshots); empty for a movie without one. Frames past the end have no
    // bitmap.
    std::vector<FrameBitmap> frame_bitmaps;
    std::unordered_map<std::uint16_t, Character> characters;
    std::map<std::uint16_t, std::vector<StreamFrame>> video_frames;  // ascending stream id
    double frame_rate = 0.0;
    Rgba8 background{255, 255, 255, 255};
    std::uint32_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is_video_swf = false;
};

// Builds the document model from the parser's top-level tag list. Never fails; writes the
// parse diagnostics to the log.
// The decoded pixels of the movie's bitmaps share one PixelBudget of `pixel_budget` bytes.
SwfMovie parse_movie(std::span<const swf::Tag> tags, std::uint32_t width, std::uint32_t height, double frame_rate,
                     std::uint32_t header_frame_count, std::uint64_t pixel_budget = kMoviePixelBudget);

// parse_movie over swf::parse(file), built while the tags are read: each tag is dropped once the
// model has taken what it keeps, so the parsed tag list is never held whole. Fails as
// swf::parse fails. The header's frame count stands for the file's.
std::expected<SwfMovie, std::string> load_movie(const swf::SwfFile& file, std::uint32_t width, std::uint32_t height,
                                                double frame_rate, std::uint64_t pixel_budget = kMoviePixelBudget,
                                                const swf::ParseLimits& limits = {});

// Name of an SWF video CodecID as written in messages ("H263", "ScreenVideo", ...).
std::string video_codec_name(std::uint8_t codec);

// --- Record conversions ------------------------------------------------------------------------

// The action of a PlaceObject record: Modify (move only), Place (character only) or Replace (both);
// PlaceObject (1) always places.
PlaceAction place_action(const swf::PlaceObject& record);

// A text field of a record as UTF-8, every invalid sequence replaced by U+FFFD.
std::string record_text(const swf::Bytes& bytes);

}  // namespace kavriconverter_lib::engine
