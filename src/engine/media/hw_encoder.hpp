// Hardware video encoders: which ones this FFmpeg build can really run (detected once per
// program run), and the per-family switches that turn a family off after a real failure.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavriconverter_lib::engine {

struct HwEncoderCaps {
    bool h264_nvenc = false;
    bool h264_qsv = false;
    bool h264_amf = false;
    bool hevc_nvenc = false;
    bool hevc_qsv = false;
    bool hevc_amf = false;
    bool vp9_qsv = false;
    bool mpeg2_qsv = false;

    bool operator==(const HwEncoderCaps&) const = default;
};

// The process-wide record; the first caller runs the detection with its FFmpeg path while
// concurrent first callers wait. Fixed for the rest of the run.
HwEncoderCaps hw_encoder_caps(const std::filesystem::path& ffmpeg);
void hw_encoder_caps_init(const std::filesystem::path& ffmpeg);

// Lists FFmpeg's encoders and test-encodes one frame with every hardware candidate, all at
// once; the flags and log lines are those of probing the listed candidates one after the other
// in the family order, stopping at a family's first success.
HwEncoderCaps detect_hw_encoders(const std::filesystem::path& ffmpeg);
// One test encode, its failure logged as a warning with FFmpeg's own text (never shown raw).
bool probe_hw_encoder(const std::filesystem::path& ffmpeg, std::string_view encoder);

// Turns off the family (nvenc, qsv, amf) named in the encoder name for the rest of the run.
void disable_hw_family(std::string_view encoder);
// Whether the family of the encoder name has been turned off (false for software names).
bool hw_family_disabled(std::string_view encoder);
// A hardware encoder is usable when its capability flag is set and its family is on.
inline bool hw_usable(bool capability, std::string_view encoder) {
    return capability && !hw_family_disabled(encoder);
}
// Whether the name belongs to a hardware family (contains nvenc, qsv or amf).
bool is_hw_encoder_name(std::string_view encoder);

namespace hw_encoder_testing {
// Clears the capability cell and the family switches (tests only).
void reset_hw_encoder_state();
}  // namespace hw_encoder_testing

}  // namespace kavriconverter_lib::engine
