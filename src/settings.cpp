/*
 * Converts the job and application settings between C++ records and JSON, and keeps the
 * application settings in one file on disk. Reading goes through a static field table per record,
 * which pairs each key with a member and a reader; writing goes the other way, building an ordered
 * value that is then dumped as text. Enums travel as indexes into constant string tables, so enum
 * order and table order must change together. Loading turns any failure into the defaults, while
 * saving reports failures and replaces the file by a rename, after a copy of any old content that
 * does not load. No settings are cached here, so each load reads the disk again.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <span>
#include <system_error>

#include "ffmpeg_locator.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"

namespace kavriconverter_lib {

namespace fs = std::filesystem;
using json::Field;
using json::Ordered;
using json::ReadResult;
using json::Value;

// ---- input kind ----------------------------------------------------------------------

std::optional<InputFormat> input_format_from_path(const fs::path& path) {
    // The extension is lower-cased before the lookup, so "Clip.M4V" becomes "m4v" and gives Mp4.
    // The file itself is never opened, so a wrongly named file gets the kind of its name.
    auto ext = text::extension(path);
    if (!ext) return std::nullopt;
    std::string lower = text::to_lower_unicode(text::utf8_lossy(*ext));
    struct Entry {
        std::string_view ext;
        InputFormat kind;
    };
    // Entries must be spelled in lower case, because they are compared with the lower-cased
    // extension. Several extensions may share a kind, as "swf" and "exe" do.
    static constexpr Entry kTable[] = {
        {"swf", InputFormat::Swf}, {"exe", InputFormat::Swf},   {"flv", InputFormat::Flv}, {"avi", InputFormat::Avi},
        {"mp4", InputFormat::Mp4}, {"m4v", InputFormat::Mp4},   {"webm", InputFormat::WebM}, {"mkv", InputFormat::Mkv},
        {"mov", InputFormat::Mov}, {"wmv", InputFormat::Wmv},
    };
    for (const Entry& e : kTable) {
        if (e.ext == lower) return e.kind;
    }
    return std::nullopt;
}

// The enum value is the index: WebM has value 4 and picks the fifth name. The array takes its size
// from its list, so the compiler does not notice a kind added without a name; the read would then
// run past the end.
std::string_view name_text(InputFormat kind) {
    static constexpr std::string_view kNames[] = {"Swf", "Flv", "Avi", "Mp4", "WebM", "Mkv", "Mov", "Wmv"};
    return kNames[static_cast<std::size_t>(kind)];
}

// ---- output formats, codecs, positions -----------------------------------------------

std::string_view identifier(OutputFormat format) { return kOutputFormatIds[static_cast<std::size_t>(format)]; }
// These tables also serve the readers below, so a written identifier is one that reads back to the
// same value.
std::string_view identifier(VideoCodec codec) { return kVideoCodecIds[static_cast<std::size_t>(codec)]; }
std::string_view identifier(WatermarkPosition position) {
    return kWatermarkPositionIds[static_cast<std::size_t>(position)];
}

// Indexed by enum value like the identifiers: Mkv has value 6 and gives "MKV (VP9)". The list has
// to keep the order of OutputFormat, all 17 entries of it.
std::string_view display_name(OutputFormat format) {
    static constexpr std::string_view kNames[] = {
        "MP4 (H.264)",  "AVI (MPEG-4)", "AVI with Alpha (RGBA)", "MOV (ProRes)", "FLV",          "WMV",
        "MKV (VP9)",    "Animated GIF", "WebM (VP9)",            "PNG Sequence", "BMP Sequence", "JPG Sequence",
        "TIFF Sequence", "MP3 (Audio)", "WAV (Audio)",           "MPEG (DVD)",   "3GP (Mobile)",
    };
    return kNames[static_cast<std::size_t>(format)];
}

// Not reversible: Avi and AviAlpha both give "avi", so a format cannot be recovered from an output
// file's name. The extension can also differ from the identifier, as with Mpeg, which is "mpeg" in
// JSON and "mpg" here.
std::string_view extension(OutputFormat format) {
    static constexpr std::string_view kExtensions[] = {"mp4", "avi", "avi", "mov",  "flv", "wmv", "mkv", "gif", "webm",
                                                       "png", "bmp", "jpg", "tiff", "mp3", "wav", "mpg", "3gp"};
    return kExtensions[static_cast<std::size_t>(format)];
}

// Gif is not in this group although it holds many pictures, because it is written as one file.
bool is_image_sequence(OutputFormat format) {
    return format == OutputFormat::PngSeq || format == OutputFormat::BmpSeq || format == OutputFormat::JpgSeq ||
           format == OutputFormat::TiffSeq;
}

bool is_audio_only(OutputFormat format) { return format == OutputFormat::Mp3 || format == OutputFormat::Wav; }

// Defined as whatever the two groups above leave over, so Gif counts as video. A new format counts
// as video too until it is added to one of those groups.
bool is_video_output(OutputFormat format) { return !is_image_sequence(format) && !is_audio_only(format); }

// The spelling used when a codec is formatted with fmt; the JSON spelling comes from identifier(),
// for example "HEVC" here and "hevc" there.
std::string_view name_text(VideoCodec codec) {
    static constexpr std::string_view kNames[] = {"H264", "HEVC", "VP9", "ProRes", "Xvid"};
    return kNames[static_cast<std::size_t>(codec)];
}

// The identifier's position in the table becomes the enum value, so a reordered table would
// silently change the meaning of stored settings.
ReadResult<OutputFormat> read_output_format(const Value& value) {
    return json::read_enum<OutputFormat>(value, kOutputFormatIds);
}
ReadResult<VideoCodec> read_video_codec(const Value& value) { return json::read_enum<VideoCodec>(value, kVideoCodecIds); }
ReadResult<WatermarkPosition> read_watermark_position(const Value& value) {
    return json::read_enum<WatermarkPosition>(value, kWatermarkPositionIds);
}

// ---- conversion settings -------------------------------------------------------------

namespace {

// Lambdas around the integer template, so that it can be handed to json::field and optional_of as
// a plain callable. Each fixes the type of the members it fills: 8 bits for the qualities, 32 for
// sizes, frames and the font size, 64 for the job limit.
auto u8_reader = [](const Value& v) { return json::read_uint<std::uint8_t>(v); };
auto u32_reader = [](const Value& v) { return json::read_uint<std::uint32_t>(v); };
auto u64_reader = [](const Value& v) { return json::read_uint<std::uint64_t>(v); };

// Turns a reader of T into a reader of an optional T. The inner reader is captured by value, since
// the result is stored in static field tables that outlive this call.
template <class Reader>
auto optional_of(Reader inner) {
    return [inner](const Value& v) { return json::read_optional(v, inner); };
}

}  // namespace

// The doubled braces are fmt's escape for literal ones, so the text comes out as "CropConfig { x:
// 10, ... }".
std::string debug_text(const CropConfig& crop) {
    return fmt::format("CropConfig {{ x: {}, y: {}, width: {}, height: {} }}", crop.x, crop.y, crop.width, crop.height);
}

std::string debug_text(const std::optional<CropConfig>& crop) {
    if (!crop) return "None";
    return "Some(" + debug_text(*crop) + ")";
}

ReadResult<WatermarkConfig> read_watermark_config(const Value& value) {
    using R = WatermarkConfig;
    // Built once, on the first call, and shared by later ones. All four fields are required, so
    // the values of R{} passed below never show in a successful result.
    static const Field<R> kFields[] = {
        json::field("image_path", &R::image_path, json::read_path, true),
        json::field("position", &R::position, read_watermark_position, true),
        json::field("opacity", &R::opacity, json::read_f32, true),
        json::field("scale", &R::scale, json::read_f32, true),
    };
    return json::read_record<R>(value, "WatermarkConfig", kFields, 4, R{});
}

ReadResult<TextWatermarkConfig> read_text_watermark_config(const Value& value) {
    using R = TextWatermarkConfig;
    // The two colours are not required; left out, they keep the defaults that R{} carries. The 4
    // passed below is the least number of entries in the array form, which may therefore end
    // before the colours.
    static const Field<R> kFields[] = {
        json::field("text", &R::text, json::read_string, true),
        json::field("position", &R::position, read_watermark_position, true),
        json::field("opacity", &R::opacity, json::read_f32, true),
        json::field("font_size", &R::font_size, u32_reader, true),
        json::field("color", &R::color, json::read_string, false),
        json::field("outline_color", &R::outline_color, json::read_string, false),
    };
    return json::read_record<R>(value, "TextWatermarkConfig", kFields, 4, R{});
}

ReadResult<CropConfig> read_crop_config(const Value& value) {
    using R = CropConfig;
    // A crop is read as bare numbers: neither a zero size nor a rectangle beyond the picture is
    // turned away here, so code using a crop has to check it against the picture.
    static const Field<R> kFields[] = {
        json::field("x", &R::x, u32_reader, true),
        json::field("y", &R::y, u32_reader, true),
        json::field("width", &R::width, u32_reader, true),
        json::field("height", &R::height, u32_reader, true),
    };
    return json::read_record<R>(value, "CropConfig", kFields, 4, R{});
}

ReadResult<ConvertSettings> read_convert_settings(const Value& value) {
    using R = ConvertSettings;
    // The order of this table is the order of values in the array form. A new field belongs at the
    // end and not required, otherwise settings already stored as arrays would be read into the
    // wrong members. Twelve of the fifteen entries, up to output_dir, have to be present in that
    // form, even those that hold an optional value.
    static const Field<R> kFields[] = {
        json::field("output_format", &R::output_format, read_output_format, true),
        json::field("video_codec", &R::video_codec, optional_of(read_video_codec), false),
        json::field("width", &R::width, optional_of(u32_reader), false),
        json::field("height", &R::height, optional_of(u32_reader), false),
        json::field("fps", &R::fps, optional_of(json::read_f64), false),
        json::field("quality", &R::quality, u8_reader, true),
        json::field("start_frame", &R::start_frame, optional_of(u32_reader), false),
        json::field("end_frame", &R::end_frame, optional_of(u32_reader), false),
        json::field("watermark", &R::watermark, optional_of(read_watermark_config), false),
        json::field("crop", &R::crop, optional_of(read_crop_config), false),
        json::field("alpha_channel", &R::alpha_channel, json::read_bool, true),
        json::field("output_dir", &R::output_dir, optional_of(json::read_path), false),
        json::field("background_color", &R::background_color, optional_of(json::read_string), false),
        json::field("export_audio_sidecar", &R::export_audio_sidecar, json::read_bool, false),
        json::field("text_watermark", &R::text_watermark, optional_of(read_text_watermark_config), false),
    };
    // In the array form the last three fields may be left off.
    return json::read_record<R>(value, "ConvertSettings", kFields, 12, R{});
}

// Works in two steps, each with its own error: the parsed value is first turned into the reader's
// own tree, then the tree is read as a record. Of the record error only the message is passed on.
std::expected<ConvertSettings, std::string> convert_settings_from_json(const nlohmann::json& value) {
    auto tree = json::from_nlohmann(value);
    if (!tree) return std::unexpected(tree.error());
    auto settings = read_convert_settings(*tree);
    if (!settings) return std::unexpected(settings.error().message);
    return std::move(*settings);
}

std::expected<ConvertSettings, std::string> convert_settings_from_arg(const nlohmann::json& args, std::string_view command,
                                                                      std::string_view key) {
    // The reader is handed over as a function, so an argument follows the same field rules as
    // convert_settings_from_json.
    return json::read_arg<ConvertSettings>(args, command, key, read_convert_settings);
}

namespace {

// Writes an absent value as null instead of dropping the key, so the written object has the same
// keys whatever is set. The writer must return an Ordered and must not fail; values whose
// conversion can fail are handled separately by the callers.
template <class T, class F>
Ordered optional_value(const std::optional<T>& v, F write) {
    if (!v) return Ordered(nullptr);
    return write(*v);
}

}  // namespace

// Can fail only through the path, which has no JSON form when it is not UTF-8. The path is
// therefore converted before the object is begun.
std::expected<Ordered, std::string> to_json_value(const WatermarkConfig& config) {
    auto path = json::path_value(config.image_path);
    if (!path) return std::unexpected(path.error());
    Ordered out = Ordered::object();
    out["image_path"] = std::move(*path);
    out["position"] = identifier(config.position);
    // Floats go through f32_value and are not assigned directly, since a plain assignment would
    // widen them to double and could show digits the float never had: 0.1f as a double is
    // 0.10000000149011612.
    out["opacity"] = json::f32_value(config.opacity);
    out["scale"] = json::f32_value(config.scale);
    return out;
}

// Holds no path, so unlike the image watermark it returns the value itself with no error case.
Ordered to_json_value(const TextWatermarkConfig& config) {
    Ordered out = Ordered::object();
    out["text"] = config.text;
    out["position"] = identifier(config.position);
    out["opacity"] = json::f32_value(config.opacity);
    out["font_size"] = config.font_size;
    out["color"] = config.color;
    out["outline_color"] = config.outline_color;
    return out;
}

Ordered to_json_value(const CropConfig& crop) {
    Ordered out = Ordered::object();
    out["x"] = crop.x;
    out["y"] = crop.y;
    out["width"] = crop.width;
    out["height"] = crop.height;
    return out;
}

// Everything that can fail, the image path and the output folder, is converted first; after that
// the object is filled without further checks. Keys come out in the order they are assigned, which
// matches the field table of read_convert_settings, so a change to one belongs in the other as
// well.
std::expected<Ordered, std::string> to_json_value(const ConvertSettings& s) {
    // Starts as null, which is what stays for a job without a watermark. It cannot use
    // optional_value, because converting a watermark may return an error.
    Ordered watermark(nullptr);
    if (s.watermark) {
        auto w = to_json_value(*s.watermark);
        if (!w) return std::unexpected(w.error());
        watermark = std::move(*w);
    }
    auto output_dir = json::optional_path_value(s.output_dir);
    if (!output_dir) return std::unexpected(output_dir.error());
    // Generic, so the same lambda serves the 32-bit sizes and frame numbers; fps takes f64_value
    // instead.
    auto number = [](auto n) { return Ordered(n); };
    Ordered out = Ordered::object();
    out["output_format"] = identifier(s.output_format);
    out["video_codec"] = optional_value(s.video_codec, [](VideoCodec c) { return Ordered(identifier(c)); });
    out["width"] = optional_value(s.width, number);
    out["height"] = optional_value(s.height, number);
    out["fps"] = optional_value(s.fps, json::f64_value);
    out["quality"] = s.quality;
    out["start_frame"] = optional_value(s.start_frame, number);
    out["end_frame"] = optional_value(s.end_frame, number);
    out["watermark"] = std::move(watermark);
    out["crop"] = optional_value(s.crop, [](const CropConfig& c) { return to_json_value(c); });
    out["alpha_channel"] = s.alpha_channel;
    out["output_dir"] = std::move(*output_dir);
    out["background_color"] = optional_value(s.background_color, [](const std::string& t) { return Ordered(t); });
    out["export_audio_sidecar"] = s.export_audio_sidecar;
    out["text_watermark"] =
        optional_value(s.text_watermark, [](const TextWatermarkConfig& t) { return to_json_value(t); });
    return out;
}

std::expected<std::string, std::string> watermark_config_to_json(const WatermarkConfig& config) {
    auto v = to_json_value(config);
    if (!v) return std::unexpected(v.error());
    return json::dump_compact(*v);
}

std::string text_watermark_config_to_json(const TextWatermarkConfig& config) {
    return json::dump_compact(to_json_value(config));
}

std::string crop_config_to_json(const CropConfig& crop) { return json::dump_compact(to_json_value(crop)); }

std::expected<std::string, std::string> convert_settings_to_json(const ConvertSettings& settings) {
    auto v = to_json_value(settings);
    if (!v) return std::unexpected(v.error());
    return json::dump_compact(*v);
}

// ---- application settings ------------------------------------------------------------

AppSettings AppSettings::defaults() {
    AppSettings s;
    // The folders are tried in order: Videos, then Documents, then the current directory.
    // Documents is looked up only when there is no Videos folder. Nothing is created here.
    fs::path base = platform::videos_dir().or_else([] { return platform::documents_dir(); }).value_or(fs::path("."));
    s.output_dir = base / kOutputFolderName;
    return s;
}

ReadResult<AppSettings> read_app_settings(const Value& value) {
    using R = AppSettings;
    // The first six fields must be present, so the member initialisers of AppSettings (quality 80,
    // 4 jobs) never stand in for a missing one. The array form may leave off last_import_dir only.
    static const Field<R> kFields[] = {
        json::field("output_dir", &R::output_dir, json::read_path, true),
        json::field("default_format", &R::default_format, read_output_format, true),
        json::field("default_quality", &R::default_quality, u8_reader, true),
        json::field("max_concurrent_jobs", &R::max_concurrent_jobs, u64_reader, true),
        json::field("ffmpeg_path", &R::ffmpeg_path, optional_of(json::read_path), false),
        json::field("recent_files", &R::recent_files, json::read_path_list, true),
        json::field("last_import_dir", &R::last_import_dir, optional_of(json::read_path), false),
    };
    // The fields a reading leaves out are "none" / empty, never the computed defaults.
    R start;
    start.ffmpeg_path.reset();
    start.last_import_dir.reset();
    return json::read_record<R>(value, "AppSettings", kFields, 6, start);
}

std::expected<AppSettings, std::string> AppSettings::from_json_str(std::string_view text) {
    return json::read_text<AppSettings>(text, read_app_settings);
}

// One path that is not UTF-8, even a single recent file, fails the whole conversion, so a caller
// gets either the full settings or an error and never a shortened list.
std::expected<Ordered, std::string> to_json_value(const AppSettings& s) {
    auto output_dir = json::path_value(s.output_dir);
    if (!output_dir) return std::unexpected(output_dir.error());
    auto ffmpeg = json::optional_path_value(s.ffmpeg_path);
    if (!ffmpeg) return std::unexpected(ffmpeg.error());
    Ordered recent = Ordered::array();
    for (const fs::path& p : s.recent_files) {
        auto v = json::path_value(p);
        if (!v) return std::unexpected(v.error());
        recent.push_back(std::move(*v));
    }
    auto last_import = json::optional_path_value(s.last_import_dir);
    if (!last_import) return std::unexpected(last_import.error());
    Ordered out = Ordered::object();
    out["output_dir"] = std::move(*output_dir);
    out["default_format"] = identifier(s.default_format);
    out["default_quality"] = s.default_quality;
    out["max_concurrent_jobs"] = s.max_concurrent_jobs;
    out["ffmpeg_path"] = std::move(*ffmpeg);
    out["recent_files"] = std::move(recent);
    out["last_import_dir"] = std::move(*last_import);
    return out;
}

// The form written to disk; app_settings_to_json gives the same value in compact form as a command
// reply.
std::expected<std::string, std::string> AppSettings::to_json_pretty() const {
    auto v = to_json_value(*this);
    if (!v) return std::unexpected(v.error());
    std::string out;
    out.reserve(128);
    out += json::dump_pretty(*v);
    return out;
}

std::expected<std::string, std::string> app_settings_to_json(const AppSettings& settings) {
    auto v = to_json_value(settings);
    if (!v) return std::unexpected(v.error());
    return json::dump_compact(*v);
}

std::expected<AppSettings, std::string> app_settings_from_arg(const nlohmann::json& args, std::string_view command) {
    return json::read_arg<AppSettings>(args, command, "settings", read_app_settings);
}

// Only puts the path together: neither the folder nor the file needs to exist yet.
// AppSettings::save creates the folder.
std::optional<fs::path> settings_file_path() {
    auto config = platform::config_dir();
    if (!config) return std::nullopt;
    return *config / kSettingsFolderName / kSettingsFileName;
}

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::settings";
// A settings file holds a few kilobytes; one beyond this is not read.
constexpr std::uint64_t kMaxSettingsFileBytes = 16u << 20;
// 64 KiB, the size of one step when an old settings file is copied.
constexpr std::size_t kCopyBlock = 1 << 16;

// The file's text through the shared regular-file check (a FIFO or device is never waited on).
std::expected<std::string, platform::FileRefusal> read_settings_text(const fs::path& path) {
    // The size limit applies to reading only; keep_unloadable_file copies a file of any length,
    // block by block.
    auto bytes = platform::read_regular_file(path, kMaxSettingsFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

// The settings a text holds; none when it does not follow the reading rules.
std::optional<AppSettings> settings_from_text(std::string_view content) {
    // Checked before parsing, so that bytes that are not UTF-8 make the file count as one that
    // does not load.
    if (!text::is_valid_utf8(content)) return std::nullopt;
    auto settings = AppSettings::from_json_str(content);
    if (!settings) return std::nullopt;
    return std::move(*settings);
}

// The permission bits of an existing regular file, else those of a new user file.
mode_t mode_to_keep(const fs::path& path) {
    // stat follows links, so a link gives the bits of the file it leads to. The mask 07777 drops
    // the file type and keeps the permission, set-id and sticky bits; a file kept private with
    // 0600 thus stays private after a save, and so does its ".bad" copy.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0644;
}

// Fills an open file; the system's error on failure.
using FileFiller = std::function<std::error_code(int fd)>;

// Makes `path` the whole new file that `fill` writes, or leaves the old one: a temporary file in
// the same folder, synced, then renamed over `path`. Whatever stands at `path` is replaced, never
// followed: the caller says what may be replaced.
Status replace_file_atomically(const fs::path& path, mode_t mode, const FileFiller& fill) {
    // The temporary file must share the folder with the target, because rename cannot cross file
    // systems. For "/c/a.json" the pattern is "/c/.a.json.tmp-XXXXXX"; mkostemp overwrites the six
    // X in place, so afterwards the string holds the real name used by unlink and rename. A bare
    // file name has an empty folder and gives a name in the current directory.
    fs::path folder = path.parent_path();
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(AppError::io_errno(errno));
    // Takes errno as an argument, so its value is saved before close and unlink can change it.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(pattern.c_str());
        return fail(AppError::io_errno(error));
    };
    // mkstemp creates the file 0600; a new settings file is an ordinary user file.
    if (::fchmod(fd, mode) != 0) return abandon(errno);
    if (const std::error_code filled = fill(fd)) return abandon(filled.value());
    // The data has to reach the disk before the rename. In the other order a crash could leave the
    // new name pointing at an empty or partial file, with the old one already gone.
    if (::fsync(fd) != 0) return abandon(errno);
    // Does not go through abandon, which would close the descriptor a second time; by then the
    // number could belong to a file opened on another thread.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        return fail(AppError::io_errno(error));
    }
    // The moment the new content becomes visible: a reader opening the path sees the whole old
    // file or the whole new one. Up to here every failure removes the temporary file and leaves
    // the old file as it was.
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        return fail(AppError::io_errno(error));
    }
    // Make the rename itself durable; a failure here does not undo the save.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A rename is an entry in the folder, so it is the folder that gets synced. The results are
    // ignored because the new file is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Captures a view and not a copy, so the text must outlive the returned filler. In save it is a
// local string that lives until the replacement is done.
FileFiller write_text(std::string_view content) {
    return [content](int fd) {
        auto written = platform::write_all(fd, content);
        return written ? std::error_code{} : written.error();
    };
}

// Borrows the source descriptor, which the caller keeps open until the filler has run, and copies
// from its current position to the end.
FileFiller copy_from(int source) {
    return [source](int fd) {
        std::vector<std::uint8_t> block(kCopyBlock);
        for (;;) {
            auto got = platform::read_full(source, block);
            if (!got) return got.error();
            if (auto put = platform::write_all(fd, std::span(block).first(*got)); !put) return put.error();
            // A block that is not full marks the end of the file. A file of 100000 bytes takes two
            // rounds, 65536 and then 34464; one of exactly 65536 bytes takes a second round that
            // reads 0.
            if (*got < block.size()) return std::error_code{};
        }
    };
}

// Shared wording for the refusals of save_target; what is a phrase that completes "The settings
// file ... is ...".
AppError refused_save(const fs::path& path, std::string_view what) {
    return AppError::io_text(
        fmt::format("The settings file {} is {}; it was left unchanged", text::path_display(path), what));
}

// The file a save replaces: the settings path itself (a regular file, or nothing yet), or the
// regular file that a symbolic link there leads to. Anything else is refused and left alone.
Result<fs::path> save_target(const fs::path& path) {
    // lstat looks at the link itself, where stat would report the file behind it and hide that a
    // link is there.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // Nothing there yet is the ordinary first save. Other errors, such as a folder that may
        // not be searched, stop the save.
        if (errno == ENOENT) return path;
        return fail(AppError::io_errno(errno));
    }
    if (S_ISREG(status.st_mode)) return path;
    if (!S_ISLNK(status.st_mode)) return fail(refused_save(path, "not a regular file"));
    std::error_code ec;
    // Follows the whole chain of links to the final file. Returning that path makes the later
    // rename replace the file and leave the link standing; renaming over the link would cut it off
    // from its target. A link that leads nowhere fails here and is refused.
    fs::path target = fs::canonical(path, ec);
    struct stat target_status {};
    if (ec || ::stat(target.c_str(), &target_status) != 0 || !S_ISREG(target_status.st_mode)) {
        return fail(refused_save(path, "a symbolic link to something other than a regular file"));
    }
    return target;
}

// A regular file at `path` (links followed) whose settings do not load is copied beside it as
// "<name>.bad", replacing an older copy (a link there is replaced, never written through; a
// device, FIFO or socket there is refused), so that saving over it loses nothing.
Status keep_unloadable_file(const fs::path& path) {
    // On a first save there is no file to open and so nothing to keep. Otherwise this descriptor
    // stays open for the copy below; the check in between opens the path anew and does not move
    // its position.
    auto file = platform::open_regular_file(path);
    if (!file) return {};
    auto content = read_settings_text(path);
    // Uses the same two steps as AppSettings::load, so what counts as unloadable here is what load
    // would have answered with defaults. A file above the size limit fails the first step and is
    // kept as well.
    if (content && settings_from_text(*content)) return {};
    fs::path kept = path;
    kept += ".bad";
    // The replacement would rename over whatever stands at the ".bad" name, so a device, FIFO or
    // socket has to be caught before it.
    if (auto kind = platform::special_file_kind(kept)) {
        return fail(AppError::io_text(fmt::format("Cannot keep the settings file that did not load: {} is {}",
                                                  text::path_display(kept), *kind)));
    }
    // A failed copy is returned as the error of the save, which then stops before the old settings
    // are overwritten.
    if (auto copied = replace_file_atomically(kept, mode_to_keep(path), copy_from(file->fd.get())); !copied) {
        return copied;
    }
    log::warn(kLogTarget, "[Settings] Kept the settings file that did not load as {}", text::path_display(kept));
    return {};
}

}  // namespace

// Has no error result: with no configuration folder, no file, or content that does not parse, the
// caller gets the defaults. The file is left untouched, so content that did not load is still
// there for the next save to copy aside.
AppSettings AppSettings::load() {
    auto path = settings_file_path();
    if (!path) return defaults();
    auto content = read_settings_text(*path);
    if (!content) {
        // A missing or unreadable file is an ordinary start; anything but a regular file is named.
        if (content.error().os_error == 0) {
            log::warn(kLogTarget, "[Settings] Using the defaults: the settings file {} was not read: {}",
                      text::path_display(*path), content.error().reason);
        }
        return defaults();
    }
    if (auto settings = settings_from_text(*content)) return std::move(*settings);
    return defaults();
}

// The order matters. The settings are turned into text and the target is checked before any file
// is written, so an invalid path or a refused target leaves the old file alone; then old content
// that does not load is copied, and only then is the target replaced.
Status AppSettings::save() const {
    // Without a configuration folder the bare file name is used, relative to the current
    // directory. Its parent path is empty, so no folder is created.
    fs::path path = settings_file_path().value_or(fs::path(kSettingsFileName));
    fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(AppError::io(ec));
    }
    auto text = to_json_pretty();
    if (!text) return fail(AppError::config(text.error()));
    auto target = save_target(path);
    if (!target) return fail(target.error());
    // Given the settings path and not the resolved target, so for a linked settings file the
    // ".bad" copy lands beside the link.
    if (auto kept = keep_unloadable_file(path); !kept) return kept;
    return replace_file_atomically(*target, mode_to_keep(*target), write_text(*text));
}

fs::path swf_import_dir(const AppSettings& settings) {
    if (settings.last_import_dir) {
        // The error_code overload does not throw, so a remembered folder that was deleted or
        // cannot be reached just falls through to the next choice.
        std::error_code ec;
        if (fs::is_directory(*settings.last_import_dir, ec)) return *settings.last_import_dir;
    }
    if (auto videos = platform::videos_dir()) return *videos;
    if (auto documents = platform::documents_dir()) return *documents;
    return settings.output_dir;
}

// Calls the overload that takes the optional path, not itself.
fs::path find_ffmpeg(const AppSettings& settings) { return find_ffmpeg(settings.ffmpeg_path); }

}  // namespace kavriconverter_lib
