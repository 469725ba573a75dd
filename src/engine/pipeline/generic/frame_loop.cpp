// The frame-size check and the decoder-output error of the two frame routes.
#include "engine/pipeline/generic/frame_loop.hpp"

namespace kavriconverter_lib::engine {

namespace generic {

Status check_frame_sizes(const DecoderRequest& decoder, const EncoderConfig& encoder) {
    if (auto ok = check_frame_size(decoder.width, decoder.height); !ok) return ok;
    return check_frame_size(encoder.width, encoder.height);
}

}  // namespace generic

AppError decoder_stdout_error() { return AppError::encoder("Failed to get decoder stdout"); }

}  // namespace kavriconverter_lib::engine
