// What both pipelines do to every frame on its way to the encoder: flattening onto the
// background, the crop or scale to the output size, and the watermarks prepared for that size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/pipeline/frame_ops.hpp"
#include "engine/pipeline/watermark.hpp"
#include "error.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// What is done to every decoded or rendered frame on its way out: flattening onto the background,
// the crop (in the incoming frame's pixels) stretched to the output size, or a plain scale to it,
// then the image watermark and the text watermark, both prepared for the output size.
struct FrameEdits {
    std::optional<Rgb> background{};
    std::optional<CropConfig> crop{};
    std::optional<PreparedWatermark> image_watermark{};
    std::optional<PreparedWatermark> text_watermark{};
};

// Applies the edits to a decode_width x decode_height frame. The result is `frame` itself when no
// crop or scale was needed, else `scratch`, which then holds the width x height frame.
std::span<std::uint8_t> edit_frame(std::span<std::uint8_t> frame, std::uint32_t decode_width,
                                   std::uint32_t decode_height, const FrameEdits& edits, std::uint32_t width,
                                   std::uint32_t height, std::vector<std::uint8_t>& scratch);

// True when the settings give a text watermark whose text is not blank.
bool has_text_watermark(const ConvertSettings& settings);

// Prepares the settings' image watermark and (non-blank) text watermark for a width x height
// output into `edits`. Errors: those of the preparation.
Status prepare_watermarks(const ConvertSettings& settings, std::uint32_t width, std::uint32_t height,
                          FrameEdits& edits);

}  // namespace kavriconverter_lib::engine
