/*
 * Measures a media file by running ffprobe and reading its JSON, or, when that fails, by running
 * FFmpeg on the file and reading the text it prints. Both readers fill a MediaMeasure, which
 * probe_media combines with the file's size, name and format into a MediaInfo. Missing or
 * unreadable values become empty optionals in the small parsers and end as 0 in the measure. Only
 * a zero width or height makes a measurement fail; frame rate, duration and frame count may stay
 * 0, meaning unknown. Frame rate and duration have to be settled before the frame count, which may
 * be estimated from them.
 */
#include "engine/media/media_probe.hpp"

#include <charconv>
#include <cmath>

#include "engine/media/process_registry.hpp"
#include "ffmpeg_locator.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "platform/child_process.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::media_probe";

using nlohmann::json;

// A whole text as a finite decimal number (optional sign, fraction, exponent).
std::optional<double> parse_decimal(std::string_view text) {
    // std::from_chars accepts no leading plus, so one is removed by hand; a second one makes the
    // text invalid.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The end check refuses trailing characters, so "25fps" is no number, and the finite check
    // refuses "inf" and "nan", which from_chars accepts.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A whole text as an unsigned decimal number of the given width (optional leading plus sign).
template <class UInt>
std::optional<UInt> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    UInt value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // A value too large for UInt gives none instead of wrapping: "4294967296" is refused for 32
    // bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Null when the value is not an object or lacks the key, so lookups need no type check first. The
// pointer leads into the caller's document and is valid only while that lives unchanged.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The view points at the string inside the JSON value, not at a copy, so it must not outlive the
// document.
std::optional<std::string_view> string_member(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

// A non-negative JSON integer.
std::optional<std::uint64_t> json_unsigned(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        // A signed integer is taken only from 0 up; casting a negative one would turn it into a
        // huge count.
        std::int64_t v = value->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// A count other than 0, as a JSON integer or as the decimal text ffprobe prints.
std::optional<std::uint64_t> json_count(const json* value) {
    std::optional<std::uint64_t> count = json_unsigned(value);
    if (!count && value && value->is_string()) count = parse_unsigned<std::uint64_t>(value->get_ref<const std::string&>());
    // Zero counts as unknown, like a text such as "N/A", so that callers go on to their next
    // source.
    if (!count || *count == 0) return std::nullopt;
    return count;
}

// A number above 0, as a JSON number or as the decimal text ffprobe prints.
std::optional<double> json_positive(const json* value) {
    if (!value) return std::nullopt;
    std::optional<double> number;
    if (value->is_number()) number = value->get<double>();
    else if (value->is_string()) number = parse_decimal(value->get_ref<const std::string&>());
    // Written as a negated comparison so that NaN would be refused too.
    if (!number || !std::isfinite(*number) || !(*number > 0)) return std::nullopt;
    return number;
}

// Splits at whitespace, with runs of it giving no empty words. The views point into the given
// text. The cast to unsigned char is needed because std::isspace is undefined for negative char
// values.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::uint32_t frames_from(double duration, double fps) {
    if (!(duration > 0) || !(fps > 0)) return 0;
    // Rounded rather than cut off, since the product often falls just short of a whole number:
    // 10.01 s at 29.97 fps is 299.9997, which gives 300 frames.
    return saturating_cast<std::uint32_t>(round_half_away(duration * fps));
}

AppError resolution_error(const std::filesystem::path& input) {
    return AppError::system("Could not determine video resolution for: " + text::path_display(input));
}

// Seconds from "H:M:S" or from a plain number: "00:01:30.50" gives 0 * 3600 + 1 * 60 + 30.5 =
// 90.5. Text that is neither, such as "N/A", gives 0, the mark for an unknown duration.
double duration_of_piece(std::string_view piece) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = piece.find(':', start);
        parts.push_back(piece.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() == 3) {
        double h = parse_decimal(parts[0]).value_or(0);
        double m = parse_decimal(parts[1]).value_or(0);
        double s = parse_decimal(parts[2]).value_or(0);
        return h * 3600 + m * 60 + s;
    }
    return parse_decimal(piece).value_or(0);
}

// The first "WxH" word with plausible bounds.
std::optional<std::pair<std::uint32_t, std::uint32_t>> size_in(std::string_view line) {
    for (std::string_view word : words(line)) {
        std::size_t x = word.find('x');
        if (x == std::string_view::npos) continue;
        // FFmpeg puts punctuation right after the size, so everything behind the last digit is
        // dropped: "1920x1080," leaves "1080".
        std::string_view right = word.substr(x + 1);
        while (!right.empty() && (right.back() < '0' || right.back() > '9')) right.remove_suffix(1);
        auto w = parse_unsigned<std::uint32_t>(word.substr(0, x));
        auto h = parse_unsigned<std::uint32_t>(right);
        // The lower bound also passes over hexadecimal codec tags on the same line: "0x31637661"
        // reads as width 0 and the search goes on to the next word.
        if (w && h && *w >= 16 && *w <= 7680 && *h >= 16 && *h <= 4320) return std::pair(*w, *h);
    }
    return std::nullopt;
}

}  // namespace

// Reads a fraction or a plain number: "30000/1001" gives about 29.97 and "25" gives 25. ffprobe's
// "0/0" for an unknown rate gives none because the denominator must be above 0. The result itself
// may still be 0, so callers check for that.
std::optional<double> parse_rate(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::size_t slash = text->find('/');
    if (slash == std::string_view::npos) return parse_decimal(*text);
    auto num = parse_decimal(text->substr(0, slash));
    auto den = parse_decimal(text->substr(slash + 1));
    if (!num || !den || !(*den > 0)) return std::nullopt;
    double rate = *num / *den;
    if (!std::isfinite(rate)) return std::nullopt;  // a rate that overflows is no rate
    return rate;
}

// The first positive rate wins, r_frame_rate before avg_frame_rate. Without one, the rate is
// worked out from the stream's own count and duration, for example 300 frames in 12 s give 25; if
// either is missing the result is 0.
double stream_fps(const json& stream) {
    for (const char* key : {"r_frame_rate", "avg_frame_rate"}) {
        auto rate = parse_rate(string_member(stream, key));
        if (rate && *rate > 0) return *rate;
    }
    auto frames = json_count(member(stream, "nb_frames"));
    auto duration = json_positive(member(stream, "duration"));
    if (frames && duration) return static_cast<double>(*frames) / *duration;
    return 0;
}

// The stream's own length comes before the container's, because other streams can make the
// container longer. In between, the length is computed from ticks: 450000 at a time base of
// 1/90000 is 5 s.
double media_duration(const json& stream, const json& document) {
    if (auto duration = json_positive(member(stream, "duration"))) return *duration;
    auto ticks = json_positive(member(stream, "duration_ts"));
    auto base = parse_rate(string_member(stream, "time_base"));
    if (ticks && base && *base > 0) return *ticks * *base;
    const json* format = member(document, "format");
    if (format) {
        if (auto duration = json_positive(member(*format, "duration"))) return *duration;
    }
    return 0;
}

// A count stated by ffprobe is preferred; otherwise it is estimated from duration and fps, and is
// 0 when one of them is unknown.
std::uint32_t stream_frame_count(const json& stream, double duration, double fps) {
    for (const char* key : {"nb_frames", "nb_read_frames"}) {
        if (auto count = json_count(member(stream, key))) return static_cast<std::uint32_t>(*count);
    }
    return frames_from(duration, fps);
}

namespace {

// A stream without a codec_type matches nothing, as an empty optional never equals a value.
bool has_codec_type(const json& stream, std::string_view type) { return string_member(stream, "codec_type") == type; }

// Takes the first match in ffprobe's stream order. The pointer leads into the streams array, so
// the document must outlive it.
const json* first_stream_of(const json& streams, std::string_view type) {
    for (const json& stream : streams) {
        if (has_codec_type(stream, type)) return &stream;
    }
    return nullptr;
}

}  // namespace

Result<MediaMeasure> read_ffprobe_json(std::string_view output, const std::filesystem::path& input) {
    json document;
    try {
        // The JSON parser throws on invalid UTF-8, which file names and tags can contain, so the
        // bytes pass through utf8_lossy first.
        document = json::parse(text::utf8_lossy(output));
    } catch (const std::exception& e) {
        return fail(AppError::system(std::string("ffprobe JSON parse error: ") + e.what()));
    }
    const json* streams = member(document, "streams");
    const json* video = streams && streams->is_array() ? first_stream_of(*streams, "video") : nullptr;
    if (!video) return fail(AppError::system("No video stream found in ffprobe output"));
    const json& stream = *video;
    MediaMeasure m;
    // A missing or non-integer size becomes 0 here and is turned into the resolution error below.
    m.width = static_cast<std::uint32_t>(json_unsigned(member(stream, "width")).value_or(0));
    m.height = static_cast<std::uint32_t>(json_unsigned(member(stream, "height")).value_or(0));
    if (auto codec = string_member(stream, "codec_name")) m.codec_name = text::to_lower_ascii(*codec);
    if (m.width == 0 || m.height == 0) return fail(resolution_error(input));
    m.fps = stream_fps(stream);
    m.duration_secs = media_duration(stream, document);
    // Must follow the two lines above, whose results feed the estimate.
    m.total_frames = stream_frame_count(stream, m.duration_secs, m.fps);
    // streams cannot be null here, since a video stream was found in it.
    m.has_audio = first_stream_of(*streams, "audio") != nullptr;
    return m;
}

// Goes through FFmpeg's log line by line and keeps what it recognises; a later matching line
// replaces earlier values. It never fails: whatever was not found keeps its default, and the
// caller has to check the size. The codec name is not read.
MediaMeasure read_ffmpeg_description(std::string_view stderr_text) {
    MediaMeasure m;
    std::size_t pos = 0;
    while (pos < stderr_text.size()) {
        std::size_t lf = stderr_text.find('\n', pos);
        std::string_view line = stderr_text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        // Moved on before the line is examined; a last line without a newline sets pos to the end
        // and so ends the loop.
        pos = lf == std::string_view::npos ? stderr_text.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string lower = text::to_lower_ascii(line);
        const bool stream_line = line.find("Stream") != std::string_view::npos;

        if (std::size_t at = line.find("Duration:"); at != std::string_view::npos) {
            std::string_view rest = line.substr(at + 9);
            if (std::size_t again = rest.find("Duration:"); again != std::string_view::npos) rest = rest.substr(0, again);
            rest = text::trim(rest);
            // Cuts off what follows on the same line: "00:01:30.50, start: 0.000000" leaves
            // "00:01:30.50". Without a comma the whole rest is kept.
            rest = text::trim(rest.substr(0, rest.find(',')));
            m.duration_secs = duration_of_piece(rest);
        }
        if (stream_line && lower.find("video:") != std::string::npos) {
            if (auto size = size_in(line)) {
                m.width = size->first;
                m.height = size->second;
            }
            std::size_t mark = lower.find(" fps");
            // "tbr" stands in only when the line names no fps. The number is the word just before
            // the mark, so "25 fps, 50 tbr" gives 25.
            if (mark == std::string::npos) mark = lower.find(" tbr");
            if (mark != std::string::npos) {
                auto before = words(std::string_view(lower).substr(0, mark));
                if (!before.empty()) {
                    // An unreadable number leaves the previous fps in place.
                    if (auto fps = parse_decimal(before.back())) m.fps = *fps;
                }
            }
        }
        if (stream_line && lower.find("audio:") != std::string::npos) m.has_audio = true;
    }
    // Done after the loop because duration and frame rate come from different lines.
    m.total_frames = frames_from(m.duration_secs, m.fps);
    return m;
}

Result<MediaMeasure> ffprobe_measure(const std::filesystem::path& ffprobe, const std::filesystem::path& input) {
    // Every stream in one run: the first video stream is measured, any audio stream is the sound.
    auto run = run_capture_registered(ffprobe, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
                                               platform::path_arg(input)});
    if (!run) {
        // A missing program gets its own error kind, apart from other failures to start it.
        if (platform::is_not_found(run.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::system("Failed to run ffprobe: " + platform::os_error_text(run.error())));
    }
    if (!run->status.success()) {
        const std::string stderr_text = text::utf8_lossy(run->stderr_bytes);
        return fail(AppError::system("ffprobe error: " + std::string(text::utf8_prefix(stderr_text, 200))));
    }
    auto measure = read_ffprobe_json(run->stdout_bytes, input);
    if (!measure) return measure;
    log::info(kLogTarget, "[Probe] {} -> {}x{}, fps={}, duration={:.1f}s, frames={}, audio={}",
              text::path_display(input), measure->width, measure->height, measure->fps, measure->duration_secs,
              measure->total_frames, measure->has_audio);
    return measure;
}

// The exit status is deliberately not checked: with an input but no output file FFmpeg describes
// the input on standard error and then exits with an error. Success is judged by whether a size
// could be read.
Result<MediaMeasure> ffmpeg_measure(const std::filesystem::path& ffmpeg, const std::filesystem::path& input) {
    auto run = run_capture_registered(ffmpeg, {"-i", platform::path_arg(input), "-hide_banner"});
    if (!run) {
        if (platform::is_not_found(run.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::system("Failed to run FFmpeg probe: " + platform::os_error_text(run.error())));
    }
    MediaMeasure m = read_ffmpeg_description(text::utf8_lossy(run->stderr_bytes));
    if (m.width == 0 || m.height == 0) return fail(resolution_error(input));
    return m;
}

Result<MediaInfo> probe_media(const std::filesystem::path& input, const AppSettings& settings) {
    const std::filesystem::path ffmpeg = find_ffmpeg(settings);
    const std::filesystem::path ffprobe = ffprobe_beside(ffmpeg);
    std::string file_name = text::utf8_lossy(text::file_name(input).value_or("unknown"));
    // Opened, not only looked at, so that a missing permission says so; a FIFO or device would
    // hold ffprobe until a writer comes: such a path is never handed on.
    auto opened = platform::open_regular_file(input);
    if (!opened) {
        // A system error code is passed on as an I/O error; with code 0 the refusal has only its
        // reason text, which becomes the message.
        if (opened.error().os_error != 0) return fail(AppError::io_errno(opened.error().os_error));
        return fail(AppError::system(std::move(opened.error().reason)));
    }
    const std::uint64_t file_size = opened->size;
    // Closed before the external programs run, as they open the path themselves; only the size is
    // kept.
    opened->fd.reset();
    // Checked before any program is started, so an unsupported input costs no probe run.
    std::optional<InputFormat> kind = input_format_from_path(input);
    if (!kind) {
        return fail(AppError::job("Unsupported input format: " +
                                  text::utf8_lossy(text::extension(input).value_or("unknown"))));
    }
    // Any ffprobe failure leads to the fallback, including a missing ffprobe. If FFmpeg fails as
    // well, its error is the one returned and ffprobe's appears only in the log.
    auto measure = ffprobe_measure(ffprobe, input);
    if (!measure) {
        log::warn(kLogTarget, "[Probe] ffprobe failed for {}: {}. Falling back to ffmpeg -i", text::path_display(input),
                  measure.error().to_string());
        measure = ffmpeg_measure(ffmpeg, input);
        if (!measure) return fail(measure.error());
    }
    MediaInfo info;
    // Each probe creates a new id, so probing the same file twice gives two different ids.
    info.id = new_uuid_v4();
    info.file_path = input;
    info.file_name = std::move(file_name);
    // Moved out of the measure, so measure->codec_name must not be read after this. After the
    // fallback it holds no codec, because FFmpeg's text is not searched for one.
    info.codec_name = std::move(measure->codec_name);
    info.file_size = file_size;
    info.fps = measure->fps;
    info.duration_secs = measure->duration_secs;
    info.width = measure->width;
    info.height = measure->height;
    info.total_frames = measure->total_frames;
    info.has_audio = measure->has_audio;
    info.input_format = *kind;
    return info;
}

SwfInfo swf_info_from_media_info(const MediaInfo& info) {
    SwfInfo out;
    out.id = info.id;
    out.file_path = info.file_path;
    out.file_name = info.file_name;
    out.file_size = info.file_size;
    out.width = info.width;
    out.height = info.height;
    out.fps = info.fps;
    out.total_frames = info.total_frames;
    // MediaInfo supplies no value for this field, so it is set to 0; the codec name and input
    // format have no counterpart filled in here.
    out.version = 0;
    out.has_audio = info.has_audio;
    out.duration_secs = info.duration_secs;
    return out;
}

}  // namespace kavriconverter_lib::engine
