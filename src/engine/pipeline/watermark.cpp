/*
 * Turns a picture file or a line of text into a PreparedWatermark, an RGBA bitmap with a position
 * and an opacity, and blends it into frames. The picture route reads, decodes, fits and resamples
 * the file. The text route finds a font, lays the glyphs out, measures them, rasterizes them into
 * a coverage map and colours that map with a fill and an outline. Both routes end in
 * place_watermark, and the costly work is done by then. PreparedWatermark::apply merely reads the
 * finished bitmap, so one mark can be blended into many frames of the size it was prepared for.
 */
#include "engine/pipeline/watermark.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_OUTLINE_H

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "engine/image/image_decode.hpp"
#include "engine/pipeline/frame_ops.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "platform/fonts.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::watermark";

// Pixels kept free between a watermark and the frame edges it is aligned to.
constexpr std::uint32_t kMargin = 10;
// Twice kMargin, so a picture fitted to the full width still has the margin on both sides: a frame
// 640 wide leaves 620 for the picture.
constexpr std::uint32_t kFitReserve = 20;
constexpr std::uint32_t kMinSide = 8;
constexpr float kMinScale = 0.05f;
constexpr float kMinPixelSize = 10.0f;
constexpr float kMaxPixelSize = 256.0f;
// A fraction of full coverage: raster values 1 and 2 of 255 fall below it and are dropped, 3
// (about 0.0118) is kept.
constexpr float kCoverageCutoff = 0.01f;
// On the 0..255 scale of the coverage map. outline_map and colour_text must use the same
// threshold: a pixel below it takes the outline colour, one at or above it the fill.
constexpr std::uint8_t kFillThreshold = 32;
constexpr std::uint8_t kOutlineAlpha = 220;
constexpr Rgb kFallbackFill{255, 51, 51};
constexpr Rgb kFallbackOutline{255, 255, 255};
constexpr float kBlendCutoff = 0.001f;

// fmax and fmin return the other operand when one is NaN, so a NaN opacity becomes 0 rather than
// spreading into the blend.
float clamp_unit(float value) { return std::fmin(std::fmax(value, 0.0f), 1.0f); }

// Unsigned subtraction that stops at 0 where it would otherwise wrap to a huge value: 5 less 20
// gives 0.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

std::uint32_t to_size(float value) { return saturating_cast<std::uint32_t>(value); }

// Caps on the files read here: a watermark picture and a font are far smaller than these.
constexpr std::uint64_t kMaxWatermarkImageBytes = 64u << 20;
constexpr std::uint64_t kMaxFontBytes = 256u << 20;

// The whole file through the shared regular-file check; the error is the check's text.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const fs::path& path, std::uint64_t max_bytes) {
    auto bytes = platform::read_regular_file(path, max_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error().reason));
    return std::move(*bytes);
}

// ---- image watermark -------------------------------------------------------------------------

std::expected<ImageFormat, std::string> format_from_extension(const fs::path& path) {
    // The extension alone picks the decoder; the content is not looked at here. Lower-casing lets
    // "PNG" match as well.
    std::string ext = text::to_lower_unicode(text::extension(path).value_or(""));
    if (ext == "png") return ImageFormat::Png;
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
    if (ext == "gif" || ext == "bmp") return std::unexpected(fmt::format("the image format {} is not supported", ext));
    return std::unexpected(std::string("the image format could not be determined from the file extension"));
}

// The source samples that make up one output sample: weights[k] belongs to source sample first +
// k.
struct FilterTap {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// Triangle-filter taps from a source axis of `src` samples to `dst` samples; the filter widens
// with the reduction so that every source sample contributes.
std::vector<FilterTap> triangle_taps(std::uint32_t src, std::uint32_t dst) {
    // Samples sit at half positions. Reducing 100 to 50 gives ratio 2 and widen 2; output 0 is
    // centred at 1.0 and takes samples 0 to 2 with weights 0.75, 0.75 and 0.25. When enlarging,
    // widen stays 1 and the result interpolates between neighbours. Both src and dst must be at
    // least 1.
    const double ratio = static_cast<double>(src) / dst;
    const double widen = std::max(ratio, 1.0);
    std::vector<FilterTap> taps(dst);
    for (std::uint32_t out = 0; out < dst; ++out) {
        const double center = (out + 0.5) * ratio;
        const auto first = static_cast<std::int64_t>(std::clamp(std::floor(center - widen), 0.0, src - 1.0));
        // The lower bound first + 1 gives each output sample at least one tap, and the upper bound
        // keeps the taps inside the source.
        const auto last = static_cast<std::int64_t>(
            std::clamp(std::ceil(center + widen), static_cast<double>(first + 1), static_cast<double>(src)));
        FilterTap& tap = taps[out];
        tap.first = static_cast<std::uint32_t>(first);
        double sum = 0;
        for (std::int64_t i = first; i < last; ++i) {
            const double weight = std::max(0.0, 1.0 - std::abs((i + 0.5 - center) / widen));
            tap.weights.push_back(static_cast<float>(weight));
            sum += weight;
        }
        // Scales the weights to a sum of 1, since the raw sum varies and taps are cut off at the
        // borders. The 1.75 of the example above would otherwise brighten the pixel.
        if (sum > 0) {
            for (float& weight : tap.weights) weight = static_cast<float>(weight / sum);
        }
    }
    return taps;
}

// Resamples straight RGBA to width x height, rows first, then columns.
std::vector<std::uint8_t> resample_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t src_width = image.width;
    const auto row_taps = triangle_taps(image.height, height);
    // The first pass changes the height alone, so this buffer is still as wide as the source. It
    // holds floats so that rounding to bytes happens once, after the second pass.
    std::vector<float> rows(src_width * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const FilterTap& tap = row_taps[y];
        float* target = rows.data() + std::uint64_t{y} * src_width * 4;
        for (std::size_t k = 0; k < tap.weights.size(); ++k) {
            const std::uint8_t* source = image.rgba.data() + (std::uint64_t{tap.first} + k) * src_width * 4;
            const float weight = tap.weights[k];
            // Adds whole weighted source rows, all four channels alike, so memory is walked in
            // order.
            for (std::uint64_t i = 0; i < src_width * 4; ++i) target[i] += source[i] * weight;
        }
    }
    const auto column_taps = triangle_taps(image.width, width);
    std::vector<std::uint8_t> out(std::uint64_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* source_row = rows.data() + std::uint64_t{y} * src_width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const FilterTap& tap = column_taps[x];
            float sum[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < tap.weights.size(); ++k) {
                const float* source = source_row + (std::uint64_t{tap.first} + k) * 4;
                for (int c = 0; c < 4; ++c) sum[c] += source[c] * tap.weights[k];
            }
            std::uint8_t* target = out.data() + (std::uint64_t{y} * width + x) * 4;
            for (int c = 0; c < 4; ++c) target[c] = round_to_byte(sum[c]);
        }
    }
    return out;
}

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The scaled picture size, fitted by width and then by height into the frame less the reserve.
Size fitted_image_size(Size image, float scale, Size frame) {
    // The scale applies to the picture's own size, not to the frame. The width never goes below
    // kMinSide and the height never below 1, even where that alters the proportions.
    auto w = to_size(std::fmax(static_cast<float>(image.width) * scale, static_cast<float>(kMinSide)));
    auto h = to_size(std::fmax(static_cast<float>(image.height) * scale, 1.0f));
    const std::uint32_t max_w = std::max(saturating_sub(frame.width, kFitReserve), kMinSide);
    const std::uint32_t max_h = std::max(saturating_sub(frame.height, kFitReserve), 1u);
    // Both limits may apply in turn: a 1000x1000 picture at scale 1 in a 520x270 frame (limits 500
    // and 250) becomes 500x500 here and 250x250 in the next step.
    if (w > max_w) {
        h = to_size(std::fmax(static_cast<float>(h) * (static_cast<float>(max_w) / static_cast<float>(w)), 1.0f));
        w = max_w;
    }
    // Works from the width already reduced above. This step cannot push the width past max_w
    // again, because max_w is itself at least kMinSide.
    if (h > max_h) {
        w = to_size(std::fmax(static_cast<float>(w) * (static_cast<float>(max_h) / static_cast<float>(h)),
                              static_cast<float>(kMinSide)));
        h = max_h;
    }
    return {w, h};
}

Result<RgbaImage> load_watermark_image(const fs::path& path) {
    const std::string shown = text::path_display(path);
    auto load_error = [&](const std::string& reason) {
        return fail(AppError::pipeline(fmt::format("Failed to load watermark {}: {}", shown, reason)));
    };
    auto bytes = read_whole_file(path, kMaxWatermarkImageBytes);
    if (!bytes) return load_error(bytes.error());
    auto format = format_from_extension(path);
    if (!format) return load_error(format.error());
    auto image = decode_image_as(*format, *bytes);
    if (!image) return load_error(image.error());
    // An empty picture must stop here: triangle_taps needs at least one source sample on each
    // axis.
    if (image->width == 0 || image->height == 0) return load_error("the image has no pixels");
    return std::move(*image);
}

// ---- text watermark --------------------------------------------------------------------------

std::string freetype_error_text(FT_Error error) {
#undef FTERRORS_H_
// FreeType's error header is made to be included with these macros set: it then expands to a
// switch that returns the message for each known code. Its include guard is undefined above so
// that it expands again at this point.
#define FT_ERROR_START_LIST switch (error) {
#define FT_ERRORDEF(e, v, s) \
    case v:                  \
        return s;
#define FT_ERROR_END_LIST }
#include FT_ERRORS_H
    // Reached for codes that have no entry in FreeType's list.
    return fmt::format("FreeType error {}", error);
}

struct LibraryDeleter {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct GlyphDeleter {
    void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};
using LibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;
using GlyphPtr = std::unique_ptr<std::remove_pointer_t<FT_Glyph>, GlyphDeleter>;

struct FontFile {
    fs::path path;
    std::vector<std::uint8_t> bytes;
};

// The first candidate that reads without error and is not empty.
Result<FontFile> find_font(std::string_view text) {
    // Candidates are tried in the order given, and one that cannot be read is passed over
    // silently. Whether the bytes parse as a font is not tested here; open_face reports that.
    for (const fs::path& path : platform::font_candidates(text)) {
        auto bytes = read_whole_file(path, kMaxFontBytes);
        if (bytes && !bytes->empty()) return FontFile{path, std::move(*bytes)};
    }
    return fail(AppError::pipeline("No system font found for text watermark"));
}

// One glyph of the run: its outline in font units (none for a blank glyph) and its pen offset.
struct RunGlyph {
    // Left unscaled so that measure_run and draw_run can each place their own copy.
    GlyphPtr outline;
    // In pixels from the start of the line, with the kerning before this glyph included.
    float pen_x = 0;
};

struct GlyphRun {
    std::vector<RunGlyph> glyphs;
    float scale = 0;  // pixels per font unit
    // Pen position in pixels after the last glyph. measure_run takes its fallback width from it
    // when nothing has an outline.
    float pen_end = 0;
};

// A space typically loads as an outline without points, which leaves nothing to place or draw.
bool has_outline(FT_GlyphSlot slot) { return slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0; }

// Lays the text out on one line from pen 0: one glyph per code point, kerning and advances scaled by
// pixel size / (ascender - descender).
GlyphRun lay_out_run(FT_Face face, std::string_view text, float pixel_size) {
    // The descender is normally negative, so the difference is the full line height: 800 and -200
    // give 1000 units, and a pixel size of 32 then gives a scale of 0.032. If the metrics give no
    // positive height, the em size stands in, at least 1 to avoid dividing by zero.
    const int units = face->ascender - face->descender;
    const float height_units = static_cast<float>(units > 0 ? units : std::max<int>(face->units_per_EM, 1));
    GlyphRun run;
    run.scale = pixel_size / height_units;
    FT_UInt previous = 0;
    float pen = 0;
    bool first = true;
    for (std::uint32_t code_point : text::utf8_code_points(text)) {
        const FT_UInt index = FT_Get_Char_Index(face, code_point);
        // Kerning belongs to a pair, so the first glyph has none. It is added before pen_x is
        // recorded and so moves the current glyph and those after it.
        if (!first && FT_HAS_KERNING(face)) {
            FT_Vector kerning{0, 0};
            if (FT_Get_Kerning(face, previous, index, FT_KERNING_UNSCALED, &kerning) == 0) {
                pen += run.scale * static_cast<float>(kerning.x);
            }
        }
        RunGlyph glyph;
        glyph.pen_x = pen;
        // FT_LOAD_NO_SCALE keeps outline and advance in font units: at scale 0.032 an advance of
        // 500 moves the pen 16 pixels. A glyph that fails to load stays in the run without outline
        // or advance.
        if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE) == 0) {
            if (has_outline(face->glyph)) {
                FT_Glyph copy = nullptr;
                // The face has a single glyph slot, which the next load overwrites, so the outline
                // is copied out.
                if (FT_Get_Glyph(face->glyph, &copy) == 0) glyph.outline.reset(copy);
            }
            pen += run.scale * static_cast<float>(face->glyph->metrics.horiAdvance);
        }
        run.glyphs.push_back(std::move(glyph));
        previous = index;
        first = false;
    }
    run.pen_end = pen;
    return run;
}

// A glyph's outline scaled to pixels and placed with its pen at (pen_x, baseline), in a y-up raster
// space whose y is the negated pixel row.
struct PlacedOutline {
    GlyphPtr glyph;
    // Points into the object that glyph owns, so it stays valid when the struct is moved and ends
    // with it.
    FT_Outline* outline = nullptr;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // whole-pixel bounds, rows downwards
};

std::optional<PlacedOutline> place_outline(const RunGlyph& glyph, float scale, float pen_x, float baseline) {
    if (!glyph.outline) return std::nullopt;
    FT_Glyph copy = nullptr;
    // The transform below works in place. Copying first keeps the run's outline in font units for
    // the next placement.
    if (FT_Glyph_Copy(glyph.outline.get(), &copy) != 0) return std::nullopt;
    PlacedOutline placed;
    placed.glyph.reset(copy);
    // The matrix is 16.16 fixed point, and the factor 64 makes its results 1/64 pixels. At scale
    // 0.032 a point at 500 units lands on about 1024, which is 16 pixels.
    const auto fixed_scale = static_cast<FT_Fixed>(std::lround(static_cast<double>(scale) * 64.0 * 65536.0));
    FT_Matrix matrix{fixed_scale, 0, 0, fixed_scale};
    // Also in 1/64 pixels. The baseline is negated because FreeType's y grows upwards while pixel
    // rows grow downwards.
    FT_Vector delta{std::lround(pen_x * 64.0f), std::lround(-baseline * 64.0f)};
    if (FT_Glyph_Transform(copy, &matrix, &delta) != 0) return std::nullopt;
    placed.outline = &reinterpret_cast<FT_OutlineGlyph>(copy)->outline;
    FT_BBox box;
    // The control box also takes in off-curve points, so it is never smaller than the shape
    // itself.
    FT_Outline_Get_CBox(placed.outline, &box);
    // Rounds outwards so that partly covered edge pixels stay inside. The vertical pair swaps with
    // the sign: yMax 640 gives top -10, yMin -130 gives bottom 3.
    placed.left = static_cast<std::int32_t>(std::floor(box.xMin / 64.0));
    placed.right = static_cast<std::int32_t>(std::ceil(box.xMax / 64.0));
    placed.top = static_cast<std::int32_t>(std::floor(-box.yMax / 64.0));
    placed.bottom = static_cast<std::int32_t>(std::ceil(-box.yMin / 64.0));
    return placed;
}

// Starts inside out, at plus and minus infinity, so the first glyph sets all four edges without a
// special case.
struct TextBounds {
    float min_x = std::numeric_limits<float>::infinity();
    float min_y = std::numeric_limits<float>::infinity();
    float max_x = -std::numeric_limits<float>::infinity();
    float max_y = -std::numeric_limits<float>::infinity();
};

// The union of the glyphs' pixel bounds with the pen at 0 and the baseline at 0, or the fallback box
// when no glyph has an outline.
TextBounds measure_run(const GlyphRun& run, float pixel_size) {
    TextBounds bounds;
    bool any = false;
    for (const RunGlyph& glyph : run.glyphs) {
        auto placed = place_outline(glyph, run.scale, glyph.pen_x, 0.0f);
        if (!placed) continue;
        any = true;
        bounds.min_x = std::fmin(bounds.min_x, static_cast<float>(placed->left));
        bounds.min_y = std::fmin(bounds.min_y, static_cast<float>(placed->top));
        bounds.max_x = std::fmax(bounds.max_x, static_cast<float>(placed->right));
        bounds.max_y = std::fmax(bounds.max_y, static_cast<float>(placed->bottom));
    }
    // Also taken when the union has no width. The box is one pixel size high, 0.8 of it above the
    // baseline: size 50 gives rows -40 to 10.
    if (!any || !std::isfinite(bounds.min_x) || bounds.min_x >= bounds.max_x) {
        bounds = TextBounds{0.0f, -0.8f * pixel_size, std::fmax(run.pen_end, pixel_size), 0.2f * pixel_size};
    }
    return bounds;
}

// Rasterizes every outlined glyph with its pen shifted by (origin_x, baseline) into the map.
void draw_run(FT_Library library, const GlyphRun& run, float origin_x, float baseline, CoverageMap& map) {
    std::vector<std::uint8_t> pixels;
    for (const RunGlyph& glyph : run.glyphs) {
        // Placed anew rather than shifted from the measured position, so a fractional pen position
        // still shapes the anti-aliasing.
        auto placed = place_outline(glyph, run.scale, origin_x + glyph.pen_x, baseline);
        if (!placed) continue;
        const auto width = static_cast<std::uint32_t>(std::max(placed->right - placed->left, 0));
        const auto height = static_cast<std::uint32_t>(std::max(placed->bottom - placed->top, 0));
        if (width == 0 || height == 0) continue;
        // Shift the outline so that the bounds' top-left corner is the bitmap's first row and column.
        FT_Outline_Translate(placed->outline, -static_cast<FT_Pos>(placed->left) * 64,
                             static_cast<FT_Pos>(placed->bottom) * 64);
        // The buffer is shared by all glyphs and must be zeroed each time, because FreeType draws
        // into the bitmap without clearing it first.
        pixels.assign(std::uint64_t{width} * height, 0);
        FT_Bitmap bitmap{};
        bitmap.rows = height;
        bitmap.width = width;
        // A positive pitch puts the top row first in memory, which matches the row order of the
        // coverage map.
        bitmap.pitch = static_cast<int>(width);
        bitmap.buffer = pixels.data();
        bitmap.num_grays = 256;
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        // A glyph that cannot be rasterized is left out; the others are still drawn.
        if (FT_Outline_Get_Bitmap(library, placed->outline, &bitmap) != 0) continue;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const float coverage = static_cast<float>(pixels[std::uint64_t{y} * width + x]) / 255.0f;
                accumulate_glyph_coverage(map, placed->left, placed->top, x, y, coverage);
            }
        }
    }
}

// One pixel per 32 of pixel size, from 1 to 8: size 10 gives 1, 48 gives 2 and the largest size,
// 256, gives 8.
std::uint32_t outline_radius(float pixel_size) {
    return static_cast<std::uint32_t>(std::clamp(round_half_away(pixel_size / 32.0f), 1.0f, 8.0f));
}

// Pixels within `radius` of any covered pixel that are themselves below the fill threshold.
std::vector<std::uint8_t> outline_map(const CoverageMap& coverage, std::uint32_t radius) {
    // Signed 64-bit copies let the neighbour coordinates below go negative and be tested against
    // 0.
    const std::int64_t w = coverage.width, h = coverage.height, r = radius;
    std::vector<std::uint8_t> out(coverage.values.size());
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            // Any coverage spreads the outline, even below the fill threshold. The neighbourhood
            // is a square with its corners, so radius 8 visits up to 288 neighbours for each
            // covered pixel.
            if (coverage.values[y * w + x] == 0) continue;
            for (std::int64_t dy = -r; dy <= r; ++dy) {
                const std::int64_t ny = y + dy;
                if (ny < 0 || ny >= h) continue;
                for (std::int64_t dx = -r; dx <= r; ++dx) {
                    const std::int64_t nx = x + dx;
                    if ((dx == 0 && dy == 0) || nx < 0 || nx >= w) continue;
                    const std::int64_t at = ny * w + nx;
                    // Strongly covered pixels are left to the fill, so the outline lies around the
                    // letters and beneath their faint edges.
                    if (coverage.values[at] < kFillThreshold) out[at] = kOutlineAlpha;
                }
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> colour_text(const CoverageMap& coverage, const std::vector<std::uint8_t>& outline, Rgb fill,
                                      Rgb stroke) {
    // Starts as all zeros, so a pixel with neither fill nor outline stays fully transparent.
    std::vector<std::uint8_t> rgba(coverage.values.size() * 4);
    for (std::size_t i = 0; i < coverage.values.size(); ++i) {
        std::uint8_t* pixel = rgba.data() + i * 4;
        // Fill takes precedence over outline. The coverage itself becomes the alpha, which keeps
        // the letters' edges smooth.
        if (coverage.values[i] >= kFillThreshold) {
            *pixel++ = fill.r, *pixel++ = fill.g, *pixel++ = fill.b, *pixel = coverage.values[i];
        } else if (outline[i] != 0) {
            *pixel++ = stroke.r, *pixel++ = stroke.g, *pixel++ = stroke.b, *pixel = outline[i];
        }
    }
    return rgba;
}

// FreeType reads from font.bytes for as long as the face lives and does not copy them, so the font
// must outlive the face. The caller owns the returned face. Index 0 selects the first face of a
// font collection.
Result<FT_Face> open_face(FT_Library library, const FontFile& font) {
    FT_Face face = nullptr;
    const FT_Error error =
        FT_New_Memory_Face(library, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), 0, &face);
    if (error != 0) return fail(AppError::pipeline(fmt::format("Failed to parse font: {}", freetype_error_text(error))));
    return face;
}

}  // namespace

// In a 640x360 frame a 100x40 mark goes to x 530 at the right, y 310 at the bottom, or (270, 160)
// in the centre. If the mark is too large for the frame, the subtractions stop at 0: it then
// starts at the edge without the margin, and PreparedWatermark::apply cuts off what sticks out.
WatermarkPlace place_watermark(WatermarkPosition position, std::uint32_t frame_width, std::uint32_t frame_height,
                               std::uint32_t width, std::uint32_t height) {
    const std::uint32_t right = saturating_sub(saturating_sub(frame_width, width), kMargin);
    const std::uint32_t bottom = saturating_sub(saturating_sub(frame_height, height), kMargin);
    std::uint32_t x = kMargin, y = kMargin;
    switch (position) {
        case WatermarkPosition::TopLeft: break;
        case WatermarkPosition::TopRight: x = right; break;
        case WatermarkPosition::BottomLeft: y = bottom; break;
        case WatermarkPosition::BottomRight: x = right, y = bottom; break;
        case WatermarkPosition::Center:
            x = saturating_sub(frame_width, width) / 2;
            y = saturating_sub(frame_height, height) / 2;
            break;
    }
    return {clamp_cast<std::int32_t>(x), clamp_cast<std::int32_t>(y)};
}

// Expects tightly packed RGBA rows of the given size. The colour channels are mixed by the
// picture's alpha times the opacity; the frame's own alpha is left as it is.
void PreparedWatermark::apply(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                              std::uint32_t frame_height) const {
    // Written as a negated comparison so that a NaN opacity also returns here.
    if (!(opacity > 0.0f) || width < 1 || height < 1) return;
    const std::int64_t fw = static_cast<std::int32_t>(frame_width);
    const std::int64_t fh = static_cast<std::int32_t>(frame_height);
    // The picture's part that lies on the frame.
    const std::int64_t first_row = std::max<std::int64_t>(0, -std::int64_t{y});
    // Rows are counted within the picture: a mark 40 high at y 350 in a frame of 360 rows ends
    // after its row 10.
    const std::int64_t end_row = std::min<std::int64_t>(height, fh - y);
    const std::int64_t first_column = std::max<std::int64_t>(0, -std::int64_t{x});
    const std::int64_t end_column = std::min<std::int64_t>(width, fw - x);
    if (first_row >= end_row || first_column >= end_column) return;
    // The picture's weight and the frame's for each alpha, as the per-pixel formula has them.
    std::array<float, 256> weight, keep;
    // Computed once per call, as alpha has just 256 values. At opacity 0.5 an alpha of 255 gives
    // weight 0.5 and keep 0.5.
    for (int alpha = 0; alpha < 256; ++alpha) {
        weight[alpha] = (static_cast<float>(alpha) / 255.0f) * opacity;
        keep[alpha] = 1.0f - weight[alpha];
    }
    for (std::int64_t i = first_row; i < end_row; ++i) {
        const std::uint8_t* picture = rgba.data() + (i * width + first_column) * 4;
        auto at = static_cast<std::uint64_t>(((y + i) * fw + x + first_column) * 4);
        for (std::int64_t j = first_column; j < end_column; ++j, picture += 4, at += 4) {
            const float a = weight[picture[3]];
            // Skips pixels too faint to matter, and any that would fall past the end of a buffer
            // shorter than the stated size.
            if (a <= kBlendCutoff || at + 3 >= frame.size()) continue;
            std::uint8_t* pixel = frame.data() + at;
            const float k = keep[picture[3]];
            for (int c = 0; c < 3; ++c) {
                // With weight 0.25, a frame value of 100 and a picture value of 200 give 125.
                pixel[c] = round_to_byte(static_cast<float>(pixel[c]) * k + static_cast<float>(picture[c]) * a);
            }
        }
    }
}

// Keeps the larger value where glyphs overlap instead of adding them: 0.6 followed by 0.4 leaves
// 153, not 255, so overlaps do not turn into solid blots.
void accumulate_glyph_coverage(CoverageMap& map, std::int32_t left, std::int32_t top, std::uint32_t x,
                               std::uint32_t y, float coverage) {
    if (!(coverage > kCoverageCutoff)) return;
    // Widened to 64 bits before adding, so that positions left of or above the map come out
    // negative and are dropped.
    const std::int64_t cx = std::int64_t{left} + x;
    const std::int64_t cy = std::int64_t{top} + y;
    if (cx < 0 || cy < 0 || cx >= map.width || cy >= map.height) return;
    std::uint8_t& cell = map.values[static_cast<std::uint64_t>(cy) * map.width + static_cast<std::uint64_t>(cx)];
    cell = std::max(cell, round_to_byte(coverage * 255.0f));
}

Result<PreparedWatermark> prepare_image_watermark(const WatermarkConfig& config, std::uint32_t frame_width,
                                                  std::uint32_t frame_height) {
    std::error_code ec;
    // A query that fails also counts as not found, because this overload returns false on error.
    if (!fs::exists(config.image_path, ec)) {
        return fail(AppError::pipeline(
            fmt::format("Watermark image not found: {}", text::path_display(config.image_path))));
    }
    auto image = load_watermark_image(config.image_path);
    if (!image) return fail(image.error());

    PreparedWatermark mark;
    mark.opacity = clamp_unit(config.opacity);
    // A picture is only ever reduced by its scale: values above 1 count as 1, and NaN ends at
    // kMinScale.
    const float scale = std::fmin(std::fmax(config.scale, kMinScale), 1.0f);
    const Size size = fitted_image_size({image->width, image->height}, scale, {frame_width, frame_height});
    mark.width = size.width;
    mark.height = size.height;
    // The opacity is not multiplied into the pixels; apply combines it with their alpha.
    mark.rgba = resample_triangle(*image, size.width, size.height);
    const auto place = place_watermark(config.position, frame_width, frame_height, mark.width, mark.height);
    mark.x = place.x;
    mark.y = place.y;
    log::info(kLogTarget, "[Watermark] image {}x{} at ({}, {}), opacity={:.0f}%", mark.width, mark.height, mark.x,
              mark.y, mark.opacity * 100.0f);
    return mark;
}

Result<PreparedWatermark> prepare_text_watermark(const TextWatermarkConfig& config, std::uint32_t frame_width,
                                                 std::uint32_t frame_height) {
    const std::string_view text = text::trim_unicode_whitespace(config.text);
    if (text.empty()) return fail(AppError::pipeline("Text watermark is empty"));
    // The bounds also limit the glyph bitmaps and, through outline_radius, the outline width.
    const float pixel_size = std::clamp(static_cast<float>(config.font_size), kMinPixelSize, kMaxPixelSize);
    const float opacity = clamp_unit(config.opacity);
    // A colour that does not parse falls back to a default instead of failing the run.
    const Rgb fill = parse_hex_color(config.color).value_or(kFallbackFill);
    const Rgb stroke = parse_hex_color(config.outline_color).value_or(kFallbackOutline);

    auto font = find_font(text);
    if (!font) return fail(font.error());
    log::info(kLogTarget, "[Watermark] Using font {}", text::path_display(font->path));
    FT_Library raw_library = nullptr;
    if (const FT_Error error = FT_Init_FreeType(&raw_library); error != 0) {
        return fail(AppError::pipeline(fmt::format("Failed to parse font: {}", freetype_error_text(error))));
    }
    LibraryPtr library(raw_library);
    auto raw_face = open_face(library.get(), *font);
    if (!raw_face) return fail(raw_face.error());
    // Declared after the library and the font so that it is destroyed before them:
    // FT_Done_FreeType would free the face too, and the face still reads the font's bytes. The
    // glyph run below is destroyed earlier still, while its library exists.
    FacePtr face(*raw_face);

    const GlyphRun run = lay_out_run(face.get(), text, pixel_size);
    const TextBounds bounds = measure_run(run, pixel_size);
    const std::uint32_t radius = outline_radius(pixel_size);
    // Room on each side for the outline plus 4 spare pixels. Size 64 has radius 2 and border 6, so
    // text 200 pixels wide needs a map 212 wide.
    const auto border = static_cast<float>(radius + 4);
    CoverageMap coverage;
    coverage.width = std::max(to_size(std::ceil(bounds.max_x - bounds.min_x + 2.0f * border)), kMinSide);
    coverage.height = std::max(to_size(std::ceil(bounds.max_y - bounds.min_y + 2.0f * border)), kMinSide);
    // Checked before the map is allocated, since its width grows with the length of the text.
    if (!rgba_size_within_limit(coverage.width, coverage.height)) {
        return fail(AppError::pipeline(
            fmt::format("Text watermark of {}x{} pixels is too large", coverage.width, coverage.height)));
    }
    coverage.values.assign(std::uint64_t{coverage.width} * coverage.height, 0);
    // Subtracting the minimum moves the text's top-left corner to (border, border): with min_x -3
    // and border 6 the pen starts at 9, and the leftmost pixel lands in column 6.
    draw_run(library.get(), run, border - bounds.min_x, border - bounds.min_y, coverage);

    PreparedWatermark mark;
    mark.rgba = colour_text(coverage, outline_map(coverage, radius), fill, stroke);
    mark.width = coverage.width;
    mark.height = coverage.height;
    mark.opacity = opacity;
    // Text is not fitted to the frame as a picture is; whatever extends beyond the frame is
    // clipped when the mark is applied.
    const auto place = place_watermark(config.position, frame_width, frame_height, mark.width, mark.height);
    mark.x = place.x;
    mark.y = place.y;
    log::info(kLogTarget, "[Watermark] text \"{}\" {}x{} at ({}, {}), color={}, outline={}, opacity={:.0f}%", text,
              mark.width, mark.height, mark.x, mark.y, config.color, config.outline_color, opacity * 100.0f);
    return mark;
}

}  // namespace kavriconverter_lib::engine
