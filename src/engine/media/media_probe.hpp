// Measuring a media file with ffprobe (JSON), falling back to FFmpeg's own description of the
// input: size, frame rate, duration, frame count, first video codec and whether it has sound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "job.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// What a probe measured (ffprobe or the fall-back); MediaInfo adds the file's identity.
struct MediaMeasure {
    std::string codec_name;  // ASCII lower case; empty from the fall-back
    double fps = 0;
    double duration_secs = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t total_frames = 0;
    bool has_audio = false;
};

// The result of probing a media file.
struct MediaInfo {
    std::string id;  // a fresh UUID per probe
    std::filesystem::path file_path;
    std::string file_name;   // last component (lossy), "unknown" when there is none
    std::string codec_name;  // first video stream's codec, ASCII lower case; empty from the fall-back
    std::uint64_t file_size = 0;
    double fps = 0;
    double duration_secs = 0;
    std::uint32_t width = 0;   // never 0 in a result
    std::uint32_t height = 0;  // never 0 in a result
    std::uint32_t total_frames = 0;
    bool has_audio = false;
    InputFormat input_format = InputFormat::Mp4;
};

// The SwfInfo of a probed media file: its id, path, name, size, dimensions, rate, frame count,
// sound and duration; version 0.
SwfInfo swf_info_from_media_info(const MediaInfo& info);

// Probes a media file with the ffprobe beside the settings' FFmpeg, falling back to "ffmpeg -i".
// Blocks until the children end; they stand in the process registry meanwhile, and nothing is
// left behind. Errors: Io (file unreadable, nothing started), System "not a regular file" (a
// FIFO or device, links followed; nothing started), Job "Unsupported input format: <ext>",
// FfmpegNotFound, System.
Result<MediaInfo> probe_media(const std::filesystem::path& input, const AppSettings& settings);

// "30000/1001" -> 29.97...; "25" -> 25; none for a missing text, an unreadable side or a
// right side not above 0.
std::optional<double> parse_rate(std::optional<std::string_view> text);

// Frames per second of an ffprobe stream object; 0 when not found.
double stream_fps(const nlohmann::json& stream);
// Seconds from the stream or the document's "format"; 0 when not found.
double media_duration(const nlohmann::json& stream, const nlohmann::json& document);
// The stream's frame count, else duration x fps rounded; 0 when not found.
std::uint32_t stream_frame_count(const nlohmann::json& stream, double duration, double fps);

// Reads ffprobe's "-show_format -show_streams" JSON output: the first stream whose codec_type is
// video is measured, has_audio says whether any stream is audio. Errors: "ffprobe JSON parse
// error: ...", "No video stream found in ffprobe output", "Could not determine video resolution
// for: <input>".
Result<MediaMeasure> read_ffprobe_json(std::string_view output, const std::filesystem::path& input);

// Reads the standard error of "ffmpeg -i <input>": duration, the video stream's size and rate,
// sound. Width and height stay 0 when no acceptable size is found.
MediaMeasure read_ffmpeg_description(std::string_view stderr_text);

// The ffprobe measurement (one ffprobe run) and the FFmpeg fall-back.
Result<MediaMeasure> ffprobe_measure(const std::filesystem::path& ffprobe, const std::filesystem::path& input);
Result<MediaMeasure> ffmpeg_measure(const std::filesystem::path& ffmpeg, const std::filesystem::path& input);

}  // namespace kavriconverter_lib::engine
