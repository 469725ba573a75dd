// Records of the SWF file format as the parser delivers them: primitives, styles, shapes,
// the decoded tag records and the tag list. Numbers stay in their stored form (twips,
// 16.16 and 8.8 fixed point); byte strings stay raw bytes (decoding text is the caller's job).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kavriconverter_lib::engine::swf {

using Bytes = std::vector<std::uint8_t>;

// An owned value on the heap with value semantics (copies copy the value), or nothing when
// default-constructed. Keeps large alternatives out of the size of records stored by the million.
template <class T>
class Box {
public:
    Box() = default;
    Box(const T& value) : ptr_(std::make_unique<T>(value)) {}        // NOLINT: implicit by design
    Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    explicit operator bool() const { return ptr_ != nullptr; }
    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_.get(); }
    const T* get() const { return ptr_.get(); }
    // Equal when both hold equal values or both hold nothing.
    bool operator==(const Box& other) const {
        return ptr_ && other.ptr_ ? *ptr_ == *other.ptr_ : ptr_ == other.ptr_;
    }

private:
    std::unique_ptr<T> ptr_;
};

// ---------------------------------------------------------------------------------------------
// Primitives

// RECT, in twips.
struct Rect {
    std::int32_t x_min = 0;
    std::int32_t x_max = 0;
    std::int32_t y_min = 0;
    std::int32_t y_max = 0;
    bool operator==(const Rect&) const = default;
};

// MATRIX: a, d scale and b, c rotate/skew in 16.16 fixed point; tx, ty in twips.
// A point (x, y) maps to (a*x + c*y + tx, b*x + d*y + ty).
// In the file's terms: a = ScaleX, d = ScaleY, b = RotateSkew0, c = RotateSkew1.
struct Matrix {
    std::int32_t a = 65536;
    std::int32_t b = 0;
    std::int32_t c = 0;
    std::int32_t d = 65536;
    std::int32_t tx = 0;
    std::int32_t ty = 0;
    static constexpr Matrix identity() { return Matrix{}; }
    bool operator==(const Matrix&) const = default;
};

// CXFORM / CXFORMWITHALPHA: multipliers in 8.8 fixed point (256 = 1.0), then additions.
// A transform read without alpha terms has alpha multiplier 256 and alpha addition 0.
struct ColorTransform {
    std::int16_t r_mult = 256;
    std::int16_t g_mult = 256;
    std::int16_t b_mult = 256;
    std::int16_t a_mult = 256;
    std::int16_t r_add = 0;
    std::int16_t g_add = 0;
    std::int16_t b_add = 0;
    std::int16_t a_add = 0;
    static constexpr ColorTransform identity() { return ColorTransform{}; }
    bool operator==(const ColorTransform&) const = default;
};

// RGB / RGBA; a colour read from an RGB record has alpha 255.
struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    bool operator==(const Rgba&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Styles

struct GradientRecord {
    std::uint8_t ratio = 0;
    Rgba color;
    bool operator==(const GradientRecord&) const = default;
};

// GRADIENT / FOCALGRADIENT. spread: 0 pad, 1 reflect, 2 repeat; interpolation: 0 normal RGB,
// 1 linear RGB. focal_point (8.8 fixed point, -1.0..1.0) is used by focal gradients only.
struct Gradient {
    std::uint8_t spread_mode = 0;
    std::uint8_t interpolation_mode = 0;
    std::vector<GradientRecord> records;
    std::int16_t focal_point = 0;
    bool operator==(const Gradient&) const = default;
};

enum class FillStyleType : std::uint8_t {
    Solid = 0x00,
    LinearGradient = 0x10,
    RadialGradient = 0x12,
    FocalGradient = 0x13,
    RepeatingBitmap = 0x40,
    ClippedBitmap = 0x41,
    NonSmoothedRepeatingBitmap = 0x42,
    NonSmoothedClippedBitmap = 0x43,
};

// FILLSTYLE. `color` is used by Solid; `matrix` by gradients and bitmaps; `gradient` by the
// three gradient types; `bitmap_id` by the four bitmap types.
struct FillStyle {
    FillStyleType type = FillStyleType::Solid;
    Rgba color;
    Matrix matrix;
    Gradient gradient;
    std::uint16_t bitmap_id = 0;

    bool is_gradient() const {
        return type == FillStyleType::LinearGradient || type == FillStyleType::RadialGradient ||
               type == FillStyleType::FocalGradient;
    }
    bool is_bitmap() const { return static_cast<std::uint8_t>(type) >= 0x40; }
    bool operator==(const FillStyle&) const = default;
};

// LINESTYLE (DefineShape 1-3) and LINESTYLE2 (DefineShape4, `is_style2`). Width in twips.
// Caps: 0 round, 1 none, 2 square; join: 0 round, 1 bevel, 2 miter (miter_limit 8.8).
// A LINESTYLE2 with `has_fill` carries `fill` in place of `color`.
struct LineStyle {
    std::uint16_t width = 0;
    Rgba color;
    bool is_style2 = false;
    std::uint8_t start_cap = 0;
    std::uint8_t join = 0;
    bool has_fill = false;
    bool no_h_scale = false;
    bool no_v_scale = false;
    bool pixel_hinting = false;
    bool no_close = false;
    std::uint8_t end_cap = 0;
    std::uint16_t miter_limit = 0;
    std::optional<FillStyle> fill;
    bool operator==(const LineStyle&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Shapes

struct NewStyles {
    std::vector<FillStyle> fill_styles;
    std::vector<LineStyle> line_styles;
    bool operator==(const NewStyles&) const = default;
};

// STYLECHANGERECORD. The move-to is absolute (twips). Style indices are 1-based into the
// current arrays, 0 meaning none; absent means "unchanged".
struct StyleChange {
    std::optional<std::int32_t> move_x;  // set together with move_y
    std::optional<std::int32_t> move_y;
    std::optional<std::uint32_t> fill_style0;
    std::optional<std::uint32_t> fill_style1;
    std::optional<std::uint32_t> line_style;
    std::optional<NewStyles> new_styles;  // DefineShape2 and later
    bool has_move() const { return move_x.has_value(); }
    bool operator==(const StyleChange&) const = default;
};

// STRAIGHTEDGERECORD as a delta in twips (general, horizontal and vertical lines alike).
struct StraightEdge {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const StraightEdge&) const = default;
};

// CURVEDEDGERECORD: control point relative to the pen, anchor relative to the control point.
struct CurvedEdge {
    std::int32_t control_dx = 0;
    std::int32_t control_dy = 0;
    std::int32_t anchor_dx = 0;
    std::int32_t anchor_dy = 0;
    bool operator==(const CurvedEdge&) const = default;
};

using ShapeRecord = std::variant<StyleChange, StraightEdge, CurvedEdge>;

// SHAPEWITHSTYLE plus the bounds and flags of its DefineShape tag. `edge_bounds` and the three
// flags come from DefineShape4 only (zero/false for versions 1 to 3).
struct Shape {
    Rect bounds;
    Rect edge_bounds;
    bool uses_fill_winding_rule = false;  // non-zero winding (flags bit 2)
    bool uses_non_scaling_strokes = false;
    bool uses_scaling_strokes = false;
    std::vector<FillStyle> fill_styles;
    std::vector<LineStyle> line_styles;
    std::vector<ShapeRecord> records;
    bool non_zero_winding() const { return uses_fill_winding_rule; }
    bool operator==(const Shape&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Header and container

enum class Compression : std::uint8_t { Uncompressed = 0, Zlib = 1, Lzma = 2 };

struct SwfHeader {
    Compression compression = Compression::Uncompressed;
    std::uint8_t version = 0;
    std::uint32_t file_length = 0;   // as declared in the header
    Rect frame_size;                 // stage rectangle, twips
    std::uint16_t frame_rate = 0;    // 8.8 fixed point
    std::uint16_t frame_count = 0;
    double frame_rate_fps() const { return frame_rate / 256.0; }
    bool operator==(const SwfHeader&) const = default;
};

// The result of decompress: the header and the uncompressed tag stream that follows it. The tag
// stream of an uncompressed file is a view of the bytes handed to decompress, which must outlive
// the file; a compressed file's is a view of its own inflated body. Moves keep the view valid.
struct SwfFile {
    SwfHeader header;
    std::span<const std::uint8_t> tag_data;
    Bytes body;  // the inflated body (movie header included) of a compressed file, else empty

    SwfFile() = default;
    SwfFile(SwfFile&&) noexcept = default;
    SwfFile& operator=(SwfFile&&) noexcept = default;
    SwfFile(const SwfFile&) = delete;
    SwfFile& operator=(const SwfFile&) = delete;
};

}  // namespace kavriconverter_lib::engine::swf
