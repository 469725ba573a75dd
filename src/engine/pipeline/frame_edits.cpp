/*
 * Prepares the watermarks for one output size and applies the edits to single frames.
 * prepare_watermarks fills a FrameEdits, which edit_frame then only reads, so both must be given
 * the same width and height. The pixel buffers belong to the caller.
 */
#include "engine/pipeline/frame_edits.hpp"

#include <utility>

#include "text.hpp"

namespace kavriconverter_lib::engine {

std::span<std::uint8_t> edit_frame(std::span<std::uint8_t> frame, std::uint32_t decode_width,
                                   std::uint32_t decode_height, const FrameEdits& edits, std::uint32_t width,
                                   std::uint32_t height, std::vector<std::uint8_t>& scratch) {
    // Flattening changes the caller's frame itself and comes first, so that scaling and watermarks
    // work on pixels already laid on the background.
    if (edits.background) flatten_over_background(frame, decode_width, decode_height, *edits.background);
    std::span<std::uint8_t> out = frame;
    // A crop needs resampling even at equal sizes: a 320x180 crop of a 640x360 frame is stretched
    // back to 640x360.
    if (edits.crop || decode_width != width || decode_height != height) {
        scratch.resize(rgba_bytes(width, height));  // sized once, then reused for every frame
        // Taken after the resize, which may move the buffer.
        out = scratch;
        if (edits.crop) {
            crop_scale_into(frame, decode_width, decode_height, *edits.crop, out, width, height);
        } else {
            scale_nearest_into(frame, decode_width, decode_height, out, width, height);
        }
    }
    if (edits.image_watermark) edits.image_watermark->apply(out, width, height);
    if (edits.text_watermark) edits.text_watermark->apply(out, width, height);
    return out;
}

bool has_text_watermark(const ConvertSettings& settings) {
    return settings.text_watermark && !text::trim_unicode_whitespace(settings.text_watermark->text).empty();
}

Status prepare_watermarks(const ConvertSettings& settings, std::uint32_t width, std::uint32_t height,
                          FrameEdits& edits) {
    if (settings.watermark) {
        auto image = prepare_image_watermark(*settings.watermark, width, height);
        if (!image) return fail(image.error());
        edits.image_watermark = std::move(*image);
    }
    // When this step fails, an image watermark prepared above stays in edits.
    if (has_text_watermark(settings)) {
        auto text = prepare_text_watermark(*settings.text_watermark, width, height);
        if (!text) return fail(text.error());
        edits.text_watermark = std::move(*text);
    }
    return {};
}

}  // namespace kavriconverter_lib::engine
