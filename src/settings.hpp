// The settings model: input kinds, output formats, codecs and watermark positions; one job's
// conversion settings; the persistent application settings and their file.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace kavriconverter_lib {

// ---- input kind ----------------------------------------------------------------------

enum class InputFormat { Swf, Flv, Avi, Mp4, WebM, Mkv, Mov, Wmv };

// The kind chosen by the file name's lower-cased extension alone ("swf"/"exe" -> Swf,
// "mp4"/"m4v" -> Mp4, ...); absent for any other extension or none.
std::optional<InputFormat> input_format_from_path(const std::filesystem::path& path);
// "Swf", "Flv", "Avi", "Mp4", "WebM", "Mkv", "Mov", "Wmv".
std::string_view name_text(InputFormat kind);

// ---- output formats, codecs, positions -----------------------------------------------

enum class OutputFormat {
    Mp4,
    Avi,
    AviAlpha,
    Mov,
    Flv,
    Wmv,
    Mkv,
    Gif,
    WebM,
    PngSeq,
    BmpSeq,
    JpgSeq,
    TiffSeq,
    Mp3,
    Wav,
    Mpeg,
    ThreeGp,
};

enum class VideoCodec { H264, Hevc, Vp9, ProRes, Xvid };

enum class WatermarkPosition { TopLeft, TopRight, BottomLeft, BottomRight, Center };

// The JSON identifiers, in table order (index = enum value).
inline constexpr std::array<std::string_view, 17> kOutputFormatIds = {
    "mp4", "avi", "avi_alpha", "mov", "flv", "wmv", "mkv", "gif", "webm",
    "png_seq", "bmp_seq", "jpg_seq", "tiff_seq", "mp3", "wav", "mpeg", "3gp"};
inline constexpr std::array<std::string_view, 5> kVideoCodecIds = {"h264", "hevc", "vp9", "prores", "xvid"};
inline constexpr std::array<std::string_view, 5> kWatermarkPositionIds = {"top_left", "top_right", "bottom_left",
                                                                          "bottom_right", "center"};

std::string_view identifier(OutputFormat format);
std::string_view identifier(VideoCodec codec);
std::string_view identifier(WatermarkPosition position);

// "MP4 (H.264)", ..., "3GP (Mobile)".
std::string_view display_name(OutputFormat format);
// The output file's extension, or the frame files' extension of a sequence ("mpeg" -> "mpg").
std::string_view extension(OutputFormat format);
bool is_image_sequence(OutputFormat format);
bool is_audio_only(OutputFormat format);
bool is_video_output(OutputFormat format);

// "H264", "HEVC", "VP9", "ProRes", "Xvid".
std::string_view name_text(VideoCodec codec);

json::ReadResult<OutputFormat> read_output_format(const json::Value& value);
json::ReadResult<VideoCodec> read_video_codec(const json::Value& value);
json::ReadResult<WatermarkPosition> read_watermark_position(const json::Value& value);

// ---- conversion settings -------------------------------------------------------------

struct WatermarkConfig {
    std::filesystem::path image_path;
    WatermarkPosition position = WatermarkPosition::TopLeft;
    float opacity = 0;
    float scale = 0;
    bool operator==(const WatermarkConfig&) const = default;
};

inline constexpr std::string_view kDefaultTextWatermarkColor = "#FF3333";
inline constexpr std::string_view kDefaultTextWatermarkOutline = "#FFFFFF";

struct TextWatermarkConfig {
    std::string text;
    WatermarkPosition position = WatermarkPosition::TopLeft;
    float opacity = 0;
    std::uint32_t font_size = 0;
    std::string color{kDefaultTextWatermarkColor};
    std::string outline_color{kDefaultTextWatermarkOutline};
    bool operator==(const TextWatermarkConfig&) const = default;
};

struct CropConfig {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const CropConfig&) const = default;
};

// "CropConfig { x: 10, y: 20, width: 300, height: 200 }"
std::string debug_text(const CropConfig& crop);
// "None", or "Some(" + the crop's debug text + ")".
std::string debug_text(const std::optional<CropConfig>& crop);

struct ConvertSettings {
    OutputFormat output_format = OutputFormat::Mp4;
    std::optional<VideoCodec> video_codec;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> fps;
    std::uint8_t quality = 0;
    std::optional<std::uint32_t> start_frame;
    std::optional<std::uint32_t> end_frame;
    std::optional<WatermarkConfig> watermark;
    std::optional<CropConfig> crop;
    bool alpha_channel = false;
    std::optional<std::filesystem::path> output_dir;
    std::optional<std::string> background_color;
    bool export_audio_sidecar = false;
    std::optional<TextWatermarkConfig> text_watermark;
    bool operator==(const ConvertSettings&) const = default;
};

json::ReadResult<WatermarkConfig> read_watermark_config(const json::Value& value);
json::ReadResult<TextWatermarkConfig> read_text_watermark_config(const json::Value& value);
json::ReadResult<CropConfig> read_crop_config(const json::Value& value);
json::ReadResult<ConvertSettings> read_convert_settings(const json::Value& value);

// Reads a ConvertSettings from an already-parsed value; the error is the reader's text.
std::expected<ConvertSettings, std::string> convert_settings_from_json(const nlohmann::json& value);
// The argument `key` of the command's argument object (key "settings" for update_job_settings
// and add_batch_job); errors come as "invalid args `{key}` for command `{command}`: {text}".
std::expected<ConvertSettings, std::string> convert_settings_from_arg(const nlohmann::json& args, std::string_view command,
                                                                      std::string_view key);

// The records as ordered JSON values and as compact JSON text.
std::expected<json::Ordered, std::string> to_json_value(const WatermarkConfig& config);
json::Ordered to_json_value(const TextWatermarkConfig& config);
json::Ordered to_json_value(const CropConfig& crop);
std::expected<json::Ordered, std::string> to_json_value(const ConvertSettings& settings);
std::expected<std::string, std::string> watermark_config_to_json(const WatermarkConfig& config);
std::string text_watermark_config_to_json(const TextWatermarkConfig& config);
std::string crop_config_to_json(const CropConfig& crop);
std::expected<std::string, std::string> convert_settings_to_json(const ConvertSettings& settings);

// ---- application settings ------------------------------------------------------------

inline constexpr std::string_view kOutputFolderName = "KavriVideoConverter_Output";
inline constexpr std::string_view kSettingsFolderName = "kavriconverter";
inline constexpr std::string_view kSettingsFileName = "kavriconverter.json";

struct AppSettings {
    std::filesystem::path output_dir;
    OutputFormat default_format = OutputFormat::Mp4;
    std::uint8_t default_quality = 80;
    std::uint64_t max_concurrent_jobs = 4;
    std::optional<std::filesystem::path> ffmpeg_path;
    std::vector<std::filesystem::path> recent_files;
    std::optional<std::filesystem::path> last_import_dir;

    bool operator==(const AppSettings&) const = default;
    // A deep copy (every member is a value).
    AppSettings clone() const { return *this; }

    // The defaults: output folder <Videos or Documents or ".">/KavriVideoConverter_Output,
    // mp4, quality 80, 4 jobs, nothing else. Computed anew on every call.
    static AppSettings defaults();
    // The settings file read strictly through the shared regular-file check (up to 16 MiB); any
    // failure gives the defaults, with a warning when something other than a regular file (a
    // FIFO, device or folder) or a larger one stands there. Never writes.
    static AppSettings load();
    // Writes the settings file atomically (temporary file in the same folder, synced, renamed
    // over the old one). A symbolic link is followed only to a regular file, whose content is
    // replaced; a link to anything else, or anything but a regular file at the path, is refused
    // (Io) and left alone. An old file that does not load is first copied beside it as
    // "kavriconverter.json.bad" (replacing an older copy or a link there, refusing a device, FIFO
    // or socket there), with a warning naming the copy. Io for folder or file errors (nothing is
    // written when the copy fails), Config for a path that is not UTF-8.
    Status save() const;
    // The file's reading rules; only blanks, tabs, CR and LF may follow the value.
    static std::expected<AppSettings, std::string> from_json_str(std::string_view text);
    // The file's form: two-space pretty JSON, keys in field order, no final line break.
    std::expected<std::string, std::string> to_json_pretty() const;
};

json::ReadResult<AppSettings> read_app_settings(const json::Value& value);

// $XDG_CONFIG_HOME/kavriconverter/kavriconverter.json; none without a configuration folder.
std::optional<std::filesystem::path> settings_file_path();

// The argument "settings" of the save_settings command.
std::expected<AppSettings, std::string> app_settings_from_arg(const nlohmann::json& args,
                                                              std::string_view command = "save_settings");
// The compact reply of the get_settings command.
std::expected<std::string, std::string> app_settings_to_json(const AppSettings& settings);
std::expected<json::Ordered, std::string> to_json_value(const AppSettings& settings);

// Start folder of the add dialogs: last_import_dir when it is an existing folder, else the
// Videos folder, else the Documents folder, else output_dir.
std::filesystem::path swf_import_dir(const AppSettings& settings);

// find_ffmpeg on the settings' ffmpeg_path.
std::filesystem::path find_ffmpeg(const AppSettings& settings);

}  // namespace kavriconverter_lib

template <>
struct fmt::formatter<kavriconverter_lib::InputFormat> : fmt::formatter<std::string_view> {
    auto format(kavriconverter_lib::InputFormat kind, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kavriconverter_lib::name_text(kind), ctx);
    }
};

template <>
struct fmt::formatter<kavriconverter_lib::VideoCodec> : fmt::formatter<std::string_view> {
    auto format(kavriconverter_lib::VideoCodec codec, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kavriconverter_lib::name_text(codec), ctx);
    }
};
