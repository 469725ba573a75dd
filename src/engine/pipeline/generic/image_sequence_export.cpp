// The image-sequence export: one numbered image file per decoded frame.
#include "engine/pipeline/generic_decoder.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/media/image_sequence.hpp"
#include "engine/pipeline/generic/frame_loop.hpp"
#include "engine/pipeline/generic/run_support.hpp"

namespace kavriconverter_lib::engine {

using namespace generic;

// Decodes, edits and writes one frame at a time, so memory use does not grow with the length of
// the sequence. Returns the folder, not a file.
PipelineResult export_image_sequence(const std::shared_ptr<ConversionControl>& control,
                                     const ImageSequenceRequest& request, const ProgressReporter& reporter) {
    const EncoderConfig& images = request.encoder;
    DecoderRequest decoding = request.decoder;
    // Forces the planned size and the output rate on the decoder, even when the source already has
    // that size, since the buffer below holds exactly one frame of it.
    decoding.scale = true;
    decoding.target_fps = images.fps;
    if (auto ok = check_frame_sizes(decoding, images); !ok) return fail(ok.error());
    auto started = start_decoder(request.ffmpeg, request.input, decoding);
    if (!started) return fail(started.error());
    DecoderProcess& decoder = **started;
    // A negative descriptor means that there is no pipe to read frames from.
    if (decoder.frames() < 0) return fail(decoder_stdout_error());

    BufferedReader reader(decoder.frames(), kFrameReadBuffer);
    // One buffer serves all frames, so a decoded frame must be written before the next one is
    // read.
    std::vector<std::uint8_t> frame(rgba_bytes(decoding.width, decoding.height));
    auto next_frame = [&]() -> Result<std::span<std::uint8_t>> {
        if (auto read = read_decoded_frame(reader, frame); !read) return fail(read.error());
        return std::span<std::uint8_t>(frame);
    };
    std::vector<std::uint8_t> scratch;
    const std::uint32_t expected = std::max<std::uint32_t>(request.total_frames, 1);
    std::uint32_t written = 0;
    // The frame callback can only return false to stop the loop, so the reason is kept here.
    std::optional<AppError> write_error;
    decode_frames(*control, next_frame, [&](std::span<std::uint8_t> decoded) {
        std::span<const std::uint8_t> image =
            edit_frame(decoded, decoding.width, decoding.height, request.edits, images.width, images.height, scratch);
        // The count so far doubles as a zero-based index: the first image gets 0 and is then
        // reported as frame 1.
        auto ok = write_image_frame(image, images.width, images.height, request.folder, written, images.output_format,
                                    images.quality);
        if (!ok) {
            write_error = std::move(ok.error());
            return false;
        }
        ++written;
        report_frame(*control, written, expected, reporter);
        return true;
    });
    (void)decoder.close();

    if (write_error) return fail(std::move(*write_error));
    // Must precede the empty check, or a cancel before the first frame would be reported as a
    // decoder failure.
    if (control->cancel_requested()) return stop_cancelled(*control);
    if (written == 0) return fail(AppError::encoder("Decoder produced no frames for the image sequence"));
    complete_run(*control);
    return request.folder;
}

}  // namespace kavriconverter_lib::engine
