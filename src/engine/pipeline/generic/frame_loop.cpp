// The frame edits and the decode loop of the two frame routes.
#include "engine/pipeline/generic/frame_loop.hpp"

#include "engine/media/encoder.hpp"

namespace kavriconverter_lib::engine {

namespace generic {

Status check_frame_sizes(const DecoderRequest& decoder, const EncoderConfig& encoder) {
    if (auto ok = check_frame_size(decoder.width, decoder.height); !ok) return ok;
    return check_frame_size(encoder.width, encoder.height);
}

// Cancel ends the wait even while pause is still set, noticed after at most about one kPauseSleep.
bool hold_while_paused(const ConversionControl& control) {
    while (control.pause_requested() && !control.cancel_requested()) std::this_thread::sleep_for(kPauseSleep);
    return control.cancel_requested();
}

}  // namespace generic

using namespace generic;

// Flattening comes first, at the decoded size, and changes `frame` in place; watermarks come last,
// so they are placed in output pixels and are not scaled. The result is a view of `frame` or of
// `scratch` and holds only until either is reused for the next frame.
std::span<std::uint8_t> edit_frame(std::span<std::uint8_t> frame, std::uint32_t decode_width,
                                   std::uint32_t decode_height, const FrameEdits& edits, std::uint32_t width,
                                   std::uint32_t height, std::vector<std::uint8_t>& scratch) {
    if (edits.background) flatten_over_background(frame, decode_width, decode_height, *edits.background);
    std::span<std::uint8_t> out = frame;
    // A crop takes this path even when the sizes match: a 640x480 frame cropped and output at
    // 640x480 still has to be enlarged.
    if (edits.crop || decode_width != width || decode_height != height) {
        scratch.resize(rgba_bytes(width, height));  // sized once, then reused for every frame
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

AppError decoder_stdout_error() { return AppError::encoder("Failed to get decoder stdout"); }

}  // namespace kavriconverter_lib::engine
