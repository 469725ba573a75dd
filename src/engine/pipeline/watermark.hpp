// Image and text watermarks: prepared once per conversion for the output frame size, then blended
// into every output frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// A straight-alpha RGBA picture with its place on the frame and its opacity.
struct PreparedWatermark {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    float opacity = 0;

    // Blends the picture into the frame (row-major RGBA, frame_width * 4 bytes a row); pixels
    // outside the frame are skipped and the frame's alpha is kept.
    void apply(std::span<std::uint8_t> frame, std::uint32_t frame_width, std::uint32_t frame_height) const;
};

// The picture's top-left corner for the position, 10 pixels from the frame's edges (0 on an axis
// where the picture is larger than the frame).
struct WatermarkPlace {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
WatermarkPlace place_watermark(WatermarkPosition position, std::uint32_t frame_width, std::uint32_t frame_height,
                               std::uint32_t width, std::uint32_t height);

// Loads the PNG, JPEG or TIFF image that the path's extension names, scales it and fits it into the
// frame less a 20-pixel reserve. AppError::Pipeline "Watermark image not found: {}" or
// "Failed to load watermark {}: {}".
Result<PreparedWatermark> prepare_image_watermark(const WatermarkConfig& config, std::uint32_t frame_width,
                                                  std::uint32_t frame_height);

// Draws the trimmed text on one line with a system font (platform/fonts), filled where the glyph
// coverage is at least 32 and outlined around it. AppError::Pipeline "Text watermark is empty",
// "No system font found for text watermark" or "Failed to parse font: {}".
Result<PreparedWatermark> prepare_text_watermark(const TextWatermarkConfig& config, std::uint32_t frame_width,
                                                 std::uint32_t frame_height);

// A canvas of 8-bit glyph coverage, width x height, kept at the larger value where glyphs overlap.
struct CoverageMap {
    std::vector<std::uint8_t> values;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Adds one rasterized pixel: (x, y) relative to the glyph's pixel bounds whose top-left corner is
// (left, top) on the canvas, coverage c from 0 to 1. Pixels with c <= 0.01 or off the canvas are
// skipped.
void accumulate_glyph_coverage(CoverageMap& map, std::int32_t left, std::int32_t top, std::uint32_t x,
                               std::uint32_t y, float coverage);

}  // namespace kavriconverter_lib::engine
