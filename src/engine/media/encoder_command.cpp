/*
 * Turns an EncoderConfig and a snapshot of hardware capabilities into the argument list for one
 * FFmpeg run. encoder_args drives it: it describes the raw input, lets video_args and then
 * audio_args append what the output format needs, and puts the output path last, because FFmpeg
 * applies options to the file that follows them. Hardware encoders are tried in a fixed order with
 * a software encoder as the last resort, and one 1 to 100 quality number is mapped onto the scale
 * each encoder understands. The functions keep no state; they only append to the vector they are
 * given, so the order of calls is the order on the command line.
 */
#include "engine/media/encoder_command.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "numeric.hpp"
#include "platform/child_process.hpp"

namespace kavriconverter_lib::engine {

namespace {

// Brings 0 up to 1 and anything above 100 down to 100, so the formulas in crf_value and
// qscale_value only see 1 to 100.
int clamped_quality(std::uint8_t quality) { return std::clamp<int>(quality, 1, 100); }

// substr shortens the count when the text is shorter than the prefix, so a short text compares
// unequal and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// One encoder with its speed setting. The option name travels with the value because the AMF
// encoders take "-quality" where the others here take "-preset". Despite its name it also carries
// HEVC and other encoders in video_codec_args.
struct H264Choice {
    const char* encoder;
    const char* option;
    const char* value;
};

// flv and 3gp: the first usable H.264 encoder, no size test.
H264Choice h264_selection(const HwEncoderCaps& caps) {
    if (hw_usable(caps.h264_nvenc, "h264_nvenc")) return {"h264_nvenc", "-preset", "p4"};
    if (hw_usable(caps.h264_qsv, "h264_qsv")) return {"h264_qsv", "-preset", "medium"};
    if (hw_usable(caps.h264_amf, "h264_amf")) return {"h264_amf", "-quality", "balanced"};
    return {"libx264", "-preset", "fast"};
}

// emplace_back copies each view into a string of its own, so temporaries such as the result of
// h264_level need to live only until the call ends.
void append(std::vector<std::string>& args, std::initializer_list<std::string_view> items) {
    for (auto item : items) args.emplace_back(item);
}

void vp9_args(std::vector<std::string>& args, const EncoderConfig& config, const HwEncoderCaps& caps) {
    const std::string crf = std::to_string(crf_value(config.quality));
    // The hardware encoder gets the same number as the software one, but through
    // "-global_quality", since "-crf" belongs to libvpx.
    if (hw_usable(caps.vp9_qsv, "vp9_qsv")) {
        append(args, {"-c:v", "vp9_qsv", "-preset", "medium", "-global_quality", crf});
    } else {
        const bool big = is_8k_frame(config.width, config.height);
        // "-b:v 0" makes libvpx treat the CRF as constant quality and not as a cap on a bitrate
        // target. For big frames lookahead and alternate reference frames are both turned off, as
        // the latter depend on the former; this also avoids holding 25 huge frames in memory.
        append(args, {"-c:v", "libvpx-vp9", "-crf", crf, "-b:v", "0", "-deadline", "good", "-cpu-used",
                      big ? "6" : "2", "-row-mt", "1", "-auto-alt-ref", big ? "0" : "1", "-lag-in-frames",
                      big ? "0" : "25"});
        // "-tile-columns" is a base-2 logarithm, so 3 asks for up to 8 columns.
        if (big) append(args, {"-tile-columns", "3", "-threads", "4"});
    }
    // yuv420p has no alpha plane, so forcing it would drop transparency. With alpha set, the pixel
    // format is left for FFmpeg to negotiate from the RGBA input.
    if (!config.alpha) append(args, {"-pix_fmt", "yuv420p"});
}

void mpeg2_args(std::vector<std::string>& args, const EncoderConfig& config, const HwEncoderCaps& caps) {
    // Both branches use the 1 to 31 quantiser scale, unlike vp9_args, whose hardware branch uses
    // the CRF scale: quality 80 gives 7 here and 21 there.
    const std::string qs = std::to_string(qscale_value(config.quality));
    if (hw_usable(caps.mpeg2_qsv, "mpeg2_qsv")) {
        append(args, {"-c:v", "mpeg2_qsv", "-preset", "medium", "-global_quality", qs});
    } else {
        append(args, {"-c:v", "mpeg2video", "-qscale:v", qs});
    }
    append(args, {"-pix_fmt", "yuv420p"});
}

// Picks the video arguments by output format. config.video_codec is read only for MP4; every other
// format has its encoder family fixed here.
void video_args(std::vector<std::string>& args, const EncoderConfig& config, const HwEncoderCaps& caps) {
    const std::string qs = std::to_string(qscale_value(config.quality));
    switch (config.output_format) {
        case OutputFormat::Mp4: {
            std::string encoder = video_codec_args(args, caps, config.video_codec, config.width, config.height,
                                                   config.fps, config.quality);
            // Adds to what video_codec_args has already appended. The zerolatency tune turns off
            // lookahead and B-frames, and four threads limit the frames in flight, which keeps
            // memory down at this size. The test uses the returned name because a hardware encoder
            // may have been picked instead.
            if (encoder == "libx264" && is_8k_frame(config.width, config.height)) {
                append(args, {"-tune", "zerolatency", "-threads", "4"});
            }
            break;
        }
        case OutputFormat::Avi:
            append(args, {"-c:v", "mpeg4", "-qscale:v", qs, "-pix_fmt", "yuv420p"});
            break;
        case OutputFormat::AviAlpha:
            // Raw RGBA keeps the alpha channel untouched, at the price of width * height * 4 bytes
            // for each frame.
            append(args, {"-c:v", "rawvideo", "-pix_fmt", "rgba"});
            break;
        case OutputFormat::Mov:
            // Profile 2 is standard ProRes 422, which is 10-bit 4:2:2, hence the pixel format. The
            // quality setting plays no part here.
            append(args, {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"});
            break;
        case OutputFormat::Flv:
        case OutputFormat::ThreeGp: {
            H264Choice choice = h264_selection(caps);
            append(args, {"-c:v", choice.encoder, choice.option, choice.value});
            h264_quality_args(args, choice.encoder, config.quality);
            if (config.output_format == OutputFormat::Flv) {
                append(args, {"-pix_fmt", "yuv420p", "-profile:v", "high", "-level",
                              h264_level(config.width, config.height, config.fps)});
            } else {
                // Names the muxer explicitly, so the container does not depend on the extension of
                // the output path.
                append(args, {"-pix_fmt", "yuv420p", "-profile:v", "baseline", "-f", "3gp"});
            }
            break;
        }
        case OutputFormat::Wmv:
            append(args, {"-c:v", "msmpeg4v3", "-qscale:v", qs, "-pix_fmt", "yuv420p"});
            break;
        case OutputFormat::Mkv:
            vp9_args(args, config, caps);
            break;
        case OutputFormat::Gif:
            // The stream is split because one copy builds the palette and the other is drawn with
            // it. stats_mode=single makes a palette for each frame and new=1 makes paletteuse take
            // each new one, so the two belong together. No "-c:v" is given, so video_encoder_of
            // returns an empty string for GIF.
            append(args, {"-vf",
                          "split[s0][s1];[s0]palettegen=stats_mode=single:max_colors=256[p];[s1][p]paletteuse=new=1:"
                          "dither=bayer:bayer_scale=5",
                          "-loop", "0"});
            break;
        case OutputFormat::WebM:
            vp9_args(args, config, caps);
            append(args, {"-f", "webm"});
            break;
        case OutputFormat::PngSeq:
        case OutputFormat::BmpSeq:
            append(args, {"-compression_level", "3"});
            break;
        case OutputFormat::JpgSeq:
        case OutputFormat::TiffSeq:
        case OutputFormat::Mp3:
        case OutputFormat::Wav:
            break;
        case OutputFormat::Mpeg:
            mpeg2_args(args, config, caps);
            break;
    }
}

// Called only when there is an audio input.
void audio_args(std::vector<std::string>& args, OutputFormat format) {
    switch (format) {
        case OutputFormat::Gif:
        case OutputFormat::PngSeq:
        case OutputFormat::BmpSeq:
        case OutputFormat::JpgSeq:
        case OutputFormat::TiffSeq:
            // GIF and image sequences hold no sound, so nothing is added even though the audio
            // file is among the inputs.
            break;
        case OutputFormat::WebM:
            // WebM accepts only Vorbis or Opus audio, and Opus has no 44.1 kHz mode, so the rate
            // is fixed at 48 kHz.
            append(args, {"-c:a", "libopus", "-b:a", "128k", "-ar", "48000"});
            break;
        case OutputFormat::Avi:
            append(args, {"-c:a", "libmp3lame", "-b:a", "192k"});
            break;
        case OutputFormat::Flv:
            // FLV takes MP3 only at 44.1, 22.05 and 11.025 kHz: resample whatever comes in.
            append(args, {"-c:a", "libmp3lame", "-b:a", "192k", "-ar", "44100"});
            break;
        case OutputFormat::AviAlpha:
            append(args, {"-c:a", "pcm_s16le"});
            break;
        case OutputFormat::Wmv:
            append(args, {"-c:a", "wmav2", "-b:a", "192k"});
            break;
        case OutputFormat::Mpeg:
            // MPEG audio layer II refuses rates below 32 kHz.
            append(args, {"-c:a", "mp2", "-b:a", "192k", "-ar", "44100"});
            break;
        case OutputFormat::ThreeGp:
            append(args, {"-c:a", "aac", "-b:a", "64k"});
            break;
        case OutputFormat::Mp4:
        case OutputFormat::Mov:
        case OutputFormat::Mkv:
        case OutputFormat::Mp3:
        case OutputFormat::Wav:
            append(args, {"-c:a", "aac", "-b:a", "192k"});
            break;
    }
}

}  // namespace

// An explicit codec wins whatever the format. The default branch also serves formats such as GIF,
// for which video_args never looks at the codec.
VideoCodec video_codec_for(const ConvertSettings& settings) {
    if (settings.video_codec) return *settings.video_codec;
    switch (settings.output_format) {
        case OutputFormat::Avi:
        case OutputFormat::AviAlpha: return VideoCodec::Xvid;
        case OutputFormat::Mov: return VideoCodec::ProRes;
        case OutputFormat::Mkv:
        case OutputFormat::WebM: return VideoCodec::Vp9;
        default: return VideoCodec::H264;
    }
}

std::uint32_t crf_value(std::uint8_t quality) {
    const double q = clamped_quality(quality);
    // A straight line from 51 down to 14, where a lower number means better quality: 100 gives 14,
    // 80 gives 21.4 and so 21, and 1 gives 50.63 and so 51.
    const double v = round_half_away(q / -100.0 * 37.0 + 51.0);
    return static_cast<std::uint32_t>(std::clamp(v, 14.0, 51.0));
}

std::uint32_t qscale_value(std::uint8_t quality) {
    const double q = clamped_quality(quality);
    // The same idea on the quantiser scale: 100 gives 1, 80 gives 7, and 1 gives 30.7 and so 31.
    const double v = round_half_away(q / -100.0 * 30.0 + 31.0);
    return static_cast<std::uint32_t>(std::max(v, 1.0));
}

std::string h264_level(std::uint32_t width, std::uint32_t height, double fps) {
    struct Level {
        const char* text;
        std::uint64_t max_mb;
        double max_mbps;
    };
    // Must stay in ascending order, because the first row that fits both limits is returned.
    static constexpr Level kLevels[] = {
        {"4.1", 8192, 245760},    {"4.2", 8704, 522240},    {"5.0", 22080, 589824},    {"5.1", 36864, 983040},
        {"5.2", 36864, 2073600},  {"6.0", 139264, 4177920}, {"6.1", 139264, 8355840},
    };
    // Macroblocks are 16 by 16 pixels and partial ones count as whole. 1920x1080 gives 120 * 68 =
    // 8160; at 30 fps that is 244800 a second and fits 4.1, while 60 fps doubles it to 489600 and
    // needs 4.2. Widening to 64 bits first keeps the sums and the product from overflowing.
    const std::uint64_t mb = ((static_cast<std::uint64_t>(width) + 15) / 16) * ((static_cast<std::uint64_t>(height) + 15) / 16);
    const double mbps = fmax_of(fps, 1.0) * static_cast<double>(mb);
    for (const Level& level : kLevels) {
        if (mb <= level.max_mb && mbps <= level.max_mbps) return level.text;
    }
    return "6.2";
}

bool is_8k_frame(std::uint32_t width, std::uint32_t height) { return width > 4096 || height > 4096; }

namespace {

// The quality arguments of one family ("h264_" or "hevc_"): only its own three names count.
void family_quality_args(std::vector<std::string>& args, std::string_view encoder, std::string_view family,
                         std::uint8_t quality) {
    const std::string q = std::to_string(crf_value(quality));
    const bool own = starts_with(encoder, family);
    // The prefix test has to come first, since substr throws when its start lies past the end.
    // "h264_nvenc" in the "h264_" family leaves "nvenc"; a name from outside the family leaves
    // nothing and ends in the "-crf" branch.
    const std::string_view suffix = own ? encoder.substr(family.size()) : std::string_view{};
    if (suffix == "qsv") {
        append(args, {"-global_quality", q});
    } else if (suffix == "amf") {
        append(args, {"-rc", "qvbr", "-qvbr_quality_level", q});
    } else if (suffix == "nvenc") {
        append(args, {"-cq", q, "-gpu", "0"});
    } else {
        append(args, {"-crf", q});
    }
}

}  // namespace

void h264_quality_args(std::vector<std::string>& args, std::string_view encoder, std::uint8_t quality) {
    family_quality_args(args, encoder, "h264_", quality);
}

void hevc_quality_args(std::vector<std::string>& args, std::string_view encoder, std::uint8_t quality) {
    family_quality_args(args, encoder, "hevc_", quality);
}

// Chooses encoder and preset, then appends quality, pixel format, profile or tag, and container
// flags. Each later step looks at the encoder actually chosen, not at the requested codec, because
// the two can differ.
std::string video_codec_args(std::vector<std::string>& args, const HwEncoderCaps& caps, VideoCodec codec,
                             std::uint32_t width, std::uint32_t height, double fps, std::uint8_t quality) {
    const bool big = is_8k_frame(width, height);
    H264Choice choice{"libx264", "-preset", "fast"};
    switch (codec) {
        case VideoCodec::H264:
            if (big) {
                // Above 4096 pixels an H.264 request goes to HEVC hardware, so the result can be
                // an HEVC stream. Only the software fallback stays with H.264, at its fastest
                // preset.
                if (hw_usable(caps.hevc_nvenc, "hevc_nvenc")) choice = {"hevc_nvenc", "-preset", "p2"};
                else if (hw_usable(caps.hevc_qsv, "hevc_qsv")) choice = {"hevc_qsv", "-preset", "fast"};
                else if (hw_usable(caps.hevc_amf, "hevc_amf")) choice = {"hevc_amf", "-quality", "speed"};
                else choice = {"libx264", "-preset", "ultrafast"};
            } else {
                choice = h264_selection(caps);
            }
            break;
        case VideoCodec::Hevc:
            if (hw_usable(caps.hevc_nvenc, "hevc_nvenc")) choice = {"hevc_nvenc", "-preset", "p4"};
            else if (hw_usable(caps.hevc_qsv, "hevc_qsv")) choice = {"hevc_qsv", "-preset", "medium"};
            else if (hw_usable(caps.hevc_amf, "hevc_amf")) choice = {"hevc_amf", "-quality", "balanced"};
            else choice = {"libx265", "-preset", "fast"};
            break;
        case VideoCodec::Vp9: choice = {"libvpx-vp9", "-preset", "fast"}; break;
        case VideoCodec::ProRes: choice = {"prores_ks", "-preset", "fast"}; break;
        case VideoCodec::Xvid: choice = {"mpeg4", "-preset", "fast"}; break;
    }
    const std::string encoder = choice.encoder;
    append(args, {"-c:v", encoder, choice.option, choice.value});
    // Selects the matching quality function: passing "hevc_nvenc" to h264_quality_args would yield
    // "-crf" and not "-cq".
    const bool hevc_family = starts_with(encoder, "hevc_") || encoder == "libx265";
    if (hevc_family) {
        hevc_quality_args(args, encoder, quality);
    } else {
        h264_quality_args(args, encoder, quality);
    }
    if (big && encoder == "hevc_nvenc") {
        // Low-latency tuning, no lookahead, a single pass and few surfaces all reduce the video
        // memory taken by very large frames.
        append(args, {"-tune", "ll", "-rc-lookahead", "0", "-multipass", "disabled", "-surfaces", "4"});
    }
    append(args, {"-pix_fmt", "yuv420p"});
    if (starts_with(encoder, "h264_") || encoder == "libx264") {
        append(args, {"-profile:v", "high", "-level", h264_level(width, height, fps)});
    } else if (hevc_family) {
        // Apple players expect the hvc1 tag on HEVC in MP4; FFmpeg would otherwise write hev1.
        append(args, {"-tag:v", "hvc1"});
    }
    // Moves the index to the front of the finished file, so playback can begin before the whole
    // file has been downloaded.
    append(args, {"-movflags", "+faststart"});
    return encoder;
}

std::vector<std::string> encoder_args(const EncoderConfig& config, const HwEncoderCaps& caps) {
    std::vector<std::string> args;
    // Raw video has no header, so format, size and rate must be stated before "-i" and must match
    // the bytes sent: at 1920x1080 FFmpeg cuts the stream into frames of 8294400 bytes. "-y"
    // overwrites an existing output without asking, which matters as standard input carries
    // frames.
    append(args, {"-y", "-loglevel", "warning", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                  fmt::format("{}x{}", config.width, config.height), "-r", fmt::format("{}", config.fps), "-i",
                  "pipe:0"});
    if (config.audio_path) append(args, {"-i", platform::path_arg(*config.audio_path)});
    video_args(args, config, caps);
    if (config.audio_path) audio_args(args, config.output_format);
    args.push_back(platform::path_arg(config.output_path));
    return args;
}

std::string video_encoder_of(const std::vector<std::string>& args) {
    // Writing i + 1 < size() keeps args[i + 1] in range and, unlike size() - 1, does not wrap
    // around on an empty list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-c:v") return args[i + 1];
    }
    return {};
}

}  // namespace kavriconverter_lib::engine
