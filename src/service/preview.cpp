/*
 * Answers preview requests one at a time on a dedicated detached thread, so the render engine and
 * the FFmpeg processes have a single user and need no lock of their own. A handle call wraps its
 * request with a one-shot reply slot, puts it on a bounded queue and blocks until the slot closes.
 * The thread's session holds one source, an SWF engine or a pair of FFmpeg pipes, plus the current
 * frame number; a load must succeed before frames, advances or seeks do. Pictures are reduced to
 * the preview size, and a separate writer turns a frame into JSON for the front end.
 */
#include "service/preview.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/media/hw_accel.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/render/swf_render_engine.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "platform/bounded_channel.hpp"
#include "platform/regular_file.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::service {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::service::preview";
// Upper limit of the rate FFmpeg is asked to deliver; faster sources are thinned out to it by the
// fps filter.
constexpr double kMaxPreviewFps = 24.0;
// Stands in when the probe gives a rate that is zero, negative or not finite.
constexpr double kFallbackPreviewFps = 12.0;

// The answer of every frame, advance and seek request while the session holds no source.
AppError no_source() { return AppError::swf_runtime("No file loaded for preview"); }

// ---- one-shot replies ------------------------------------------------------------------------

struct ReplySlot {
    // Guards `reply` and `closed`, which the preview thread writes while the caller waits.
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<PreviewReply> reply;
    bool closed = false;  // the reply side is gone, with or without a reply

    // Waits on `closed` and not on `reply`, so that a request dropped unanswered wakes its caller
    // with an error instead of leaving it blocked. A reply that arrives before the wait starts is
    // found by the first test of the condition. The reply is moved out, so a slot serves one wait.
    PreviewReply wait() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return closed; });
        if (!reply) return fail(AppError::swf_runtime("Preview thread did not respond"));
        return std::move(*reply);
    }
};

// The reply side of one request: used once; going away unused closes the slot without a reply.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    // The move leaves `slot_` null, so the emptied sender's destructor does nothing. An envelope
    // is moved on its way through the queue, and without this the first temporary to go would
    // close the slot.
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) = delete;
    ~ReplySender() { close({}); }

    void send(PreviewReply reply) { close(std::move(reply)); }

private:
    // The first call wins: it gives up `slot_`, so the destructor that runs after send() returns
    // at once and does not overwrite the reply with an empty one.
    void close(std::optional<PreviewReply> reply) {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->reply = std::move(reply);
            slot_->closed = true;
        }
        slot_->ready.notify_all();
        slot_.reset();
    }

    std::shared_ptr<ReplySlot> slot_;
};

// A request travelling with its reply side. Destroying an envelope at any point, in the queue or
// in the thread's hand, closes the slot and so releases the caller.
struct Envelope {
    PreviewRequest request;
    ReplySender reply;
};

}  // namespace

// ---- the request queue -----------------------------------------------------------------------

// Shared by every copy of a handle; the last copy going away closes the sending side.
struct PreviewHandle::Sender {
    explicit Sender(platform::ChannelSender<Envelope> tx) : channel(std::move(tx)) {}
    platform::ChannelSender<Envelope> channel;
};

PreviewHandle make_preview_handle(std::shared_ptr<PreviewHandle::Sender> sender) {
    return PreviewHandle(std::move(sender));
}

// Runs on the caller's thread and blocks it until the request is answered or dropped; there is no
// time limit. The slot is shared between this call and the envelope, so it outlives whichever side
// finishes first.
PreviewReply PreviewHandle::request(PreviewRequest request) const {
    auto slot = std::make_shared<ReplySlot>();
    // A true result here means the queue did not take the request.
    if (sender_->channel.send(Envelope{std::move(request), ReplySender(slot)}))
        return fail(AppError::swf_runtime("Preview thread unavailable"));
    return slot->wait();
}

namespace {

// Unpacks the one alternative the request is expected to produce. A reply holding another
// alternative becomes an error, where a plain std::get would throw on the caller's thread.
template <class T>
Result<T> reply_as(PreviewReply reply) {
    if (!reply) return fail(std::move(reply.error()));
    if (T* value = std::get_if<T>(&*reply)) return std::move(*value);
    return fail(AppError::other("Preview thread sent an unexpected reply"));
}

// For requests whose success carries no value: only the error is looked at, and whatever the reply
// holds is dropped.
Status reply_as_status(PreviewReply reply) {
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

}  // namespace

Result<SwfInfo> PreviewHandle::load_swf(std::string path) const {
    return reply_as<SwfInfo>(request({PreviewRequestKind::LoadSwf, std::move(path), 0}));
}
Result<SwfInfo> PreviewHandle::load_media(std::string path) const {
    return reply_as<SwfInfo>(request({PreviewRequestKind::LoadMedia, std::move(path), 0}));
}
Result<PreviewFrame> PreviewHandle::get_frame() const {
    return reply_as<PreviewFrame>(request({PreviewRequestKind::GetFrame, {}, 0}));
}
Result<PreviewFrame> PreviewHandle::advance() const {
    return reply_as<PreviewFrame>(request({PreviewRequestKind::Advance, {}, 0}));
}
// A frame beyond the end is not an error, since the session limits it to the last one. The frame
// reached can also lie before the one asked for; the next get_frame reports its number.
Status PreviewHandle::seek(std::uint32_t frame) const {
    return reply_as_status(request({PreviewRequestKind::Seek, {}, frame}));
}
Status PreviewHandle::unload() const { return reply_as_status(request({PreviewRequestKind::Unload, {}, 0})); }

// Chooses the loader from the path's format: Swf goes to the render engine, everything else to
// FFmpeg.
Result<SwfInfo> load_preview_file(PreviewHandle handle, std::string path) {
    if (input_format_from_path(path) == InputFormat::Swf) return handle.load_swf(std::move(path));
    return handle.load_media(std::move(path));
}

// ---- sizes, rates, pictures ------------------------------------------------------------------

PreviewSize preview_size(std::uint32_t width, std::uint32_t height) {
    // A side of 0 counts as 1, which keeps the divisor of the scale below above zero.
    const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
    const std::uint32_t longer = std::max(w, h);
    // A picture that fits keeps its exact size, odd sides included; only reduced sizes are made
    // even.
    if (longer <= kPreviewMaxSide) return {w, h};
    const double scale = static_cast<double>(kPreviewMaxSide) / longer;
    // Rounds to the nearest whole pixel, then clears the lowest bit to get an even side: 337.4
    // becomes 337 and then 336, while 338 stays 338.
    auto scaled = [&](std::uint32_t side) {
        return saturating_cast<std::uint32_t>(round_half_away(side * scale)) & ~std::uint32_t{1};
    };
    return {scaled(w), scaled(h)};
}

double preview_rate(double probed_fps) {
    // Tested before the clamp, because std::clamp would let a NaN through. Usable rates are held
    // between 1 and 24: 60 becomes 24, 0.5 becomes 1, and 23.976 stays as it is.
    if (!std::isfinite(probed_fps) || probed_fps <= 0) return kFallbackPreviewFps;
    return std::clamp(probed_fps, 1.0, kMaxPreviewFps);
}

// Sample frames, each one sample per channel, that belong to one preview picture: the sample rate
// divided by the picture rate. Rates below 1 count as 1, so a chunk covers at most about one
// second of sound.
std::size_t audio_chunk_frames(double fps) {
    const double frames = round_half_away(kPreviewSampleRate / fmax_of(fps, 1.0));
    return saturating_cast<std::size_t>(std::fmax(frames, 0.0));
}

std::vector<std::uint8_t> sample_nearest(const std::vector<std::uint8_t>& source, std::uint32_t source_width,
                                         std::uint32_t source_height, PreviewSize target) {
    // Four bytes per RGBA pixel, all zero at first, so a pixel with no source data stays
    // transparent black. The product starts as std::size_t so that it is not worked out in 32
    // bits.
    std::vector<std::uint8_t> out(std::size_t{target.width} * target.height * 4, 0);
    // Returning here also keeps the divisions below away from a zero target side.
    if (target.width == 0 || target.height == 0) return out;
    // The source column for each target column, worked out once because it is the same for every
    // row. From 8 columns to 4, the targets 0, 1, 2, 3 read columns 0, 2, 4, 6.
    std::vector<std::uint64_t> source_x(target.width);
    for (std::uint64_t x = 0; x < target.width; ++x) source_x[x] = x * source_width / target.width;
    for (std::uint64_t y = 0; y < target.height; ++y) {
        // Index of the first pixel of the chosen source row, in pixels; the factor 4 comes in when
        // the column is added.
        const std::uint64_t row = (y * source_height / target.height) * source_width;
        std::uint8_t* dst = out.data() + y * target.width * 4;
        for (std::uint32_t x = 0; x < target.width; ++x, dst += 4) {
            const std::uint64_t at = (row + source_x[x]) * 4;
            // The buffer's real length decides, not the stated width and height, so a source
            // shorter than its dimensions is not read past its end.
            if (at + 4 <= source.size()) std::memcpy(dst, source.data() + at, 4);
        }
    }
    return out;
}

namespace {

// The source's picture reduced to the preview size (copied when it already fits).
PreviewFrame capped_frame(engine::RgbaFrame composed) {
    // A 0x0 picture without data gets the size 1x1 here, differs from its own size below, and so
    // comes out of the sampler as one zero pixel.
    const PreviewSize size = preview_size(composed.width, composed.height);
    PreviewFrame frame;
    frame.width = size.width;
    frame.height = size.height;
    frame.frame = composed.frame_number;
    if (size == PreviewSize{composed.width, composed.height}) {
        frame.rgba = std::move(composed.data);
        // Cuts or zero-fills the moved data so that its length matches the width and height
        // reported beside it.
        frame.rgba.resize(std::size_t{size.width} * size.height * 4, 0);
    } else {
        frame.rgba = sample_nearest(composed.data, composed.width, composed.height, size);
    }
    return frame;
}

// A FIFO, device or folder (links followed) is refused before FFmpeg could wait on it; a path
// that cannot be looked at is left to the probe to report.
Status refuse_unreadable_kind(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    if (auto reason = platform::not_regular_file_reason(status)) {
        return fail(AppError::system(fmt::format("Failed to read preview file: {}", *reason)));
    }
    return {};
}

// `what` is put directly before the size, so it must end in its own space. A side exactly at the
// limit passes. Both loaders call this before they create an engine or start FFmpeg at that size.
Status check_source_size(std::string_view what, std::uint32_t width, std::uint32_t height) {
    if (width <= kPreviewSourceMaxSide && height <= kPreviewSourceMaxSide) return {};
    return fail(AppError::render(
        fmt::format("{}{}x{} exceeds {} pixels on a side", what, width, height, kPreviewSourceMaxSide)));
}

}  // namespace

SwfInfo build_swf_info(const engine::LoadedSwf& swf, std::string id, std::string path, std::uint64_t file_size) {
    SwfInfo info;
    info.id = std::move(id);
    info.file_path = std::filesystem::path(path);
    // A path without a file name gives an empty name, and bytes that are not valid UTF-8 are
    // converted with loss.
    info.file_name = text::utf8_lossy(text::file_name(info.file_path).value_or(std::string()));
    info.file_size = file_size;
    info.width = swf.width;
    info.height = swf.height;
    info.fps = swf.frame_rate;
    info.total_frames = swf.frame_count;
    info.version = swf.version;
    info.has_audio = swf.has_audio;
    // 240 frames at a rate of 24 give 10 seconds; a rate of 0 or less gives 0 instead of a
    // division by zero.
    info.duration_secs = swf.frame_rate > 0 ? swf.frame_count / swf.frame_rate : 0.0;
    return info;
}

// ---- JSON ------------------------------------------------------------------------------------

namespace {

// "0," ... "255,": the decimal text of a byte with its separator.
struct ByteText {
    // Room for three digits and the comma, without a terminator; `length` tells how much of it
    // counts.
    std::array<char, 4> text{};
    std::uint8_t length = 0;
};

// Built on the first call and shared from then on; the language makes the initialisation of a
// local static run once even with several threads calling.
const std::array<ByteText, 256>& byte_texts() {
    static const std::array<ByteText, 256> table = [] {
        std::array<ByteText, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
            // The limit of three characters leaves the fourth for the comma: 7 becomes "7," with
            // length 2, and 255 becomes "255," with length 4.
            char* end = std::to_chars(t[v].text.data(), t[v].text.data() + 3, v).ptr;
            *end++ = ',';
            t[v].length = static_cast<std::uint8_t>(end - t[v].text.data());
        }
        return t;
    }();
    return table;
}

// Copies without a terminator and without a bounds check; the caller's buffer must have room.
// Returns the position after the text, as the other writers here do, so that calls can be chained.
char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// The 24 characters are a limit on the number's text, more than a 64-bit integer needs, so the
// conversion does not fail. They say nothing of the space left in the buffer, which the caller
// must have reserved.
template <class Int>
char* put_number(char* out, Int value) {
    return std::to_chars(out, out + 24, value).ptr;
}

// "[...]" from elements each written with its trailing comma; the last comma becomes "]".
template <class Write>
char* put_array(char* out, std::size_t count, Write write_elements) {
    *out++ = '[';
    out = write_elements(out);
    // Steps back onto the last comma, so "[1,2," turns into "[1,2]". With no elements there is no
    // comma, and stepping back would overwrite the opening bracket.
    if (count > 0) --out;
    *out++ = ']';
    return out;
}

}  // namespace

// Writes the text by hand into one buffer sized for the worst case, because a picture holds four
// numbers per pixel. Nothing checks the remaining space along the way, so a new key or scalar must
// fit into the bound.
std::string preview_frame_to_json(const PreviewFrame& frame) {
    // The keys, brackets and braces take 93 characters with the sound included, which leaves 99
    // for the five numbers.
    constexpr std::size_t kFixedPart = 192;  // keys, brackets and the five scalars
    // The longest byte is "255," with 4 characters and the longest sample "-32768," with 7.
    const std::size_t bound = kFixedPart + frame.rgba.size() * 4 + frame.audio_pcm.size() * 7;
    std::string json;
    // Hands out the storage without filling it first; the length returned by the lambda then cuts
    // the string to what was written.
    json.resize_and_overwrite(bound, [&](char* begin, std::size_t) {
        char* out = put(begin, "{\"width\":");
        out = put_number(out, frame.width);
        out = put(out, ",\"height\":");
        out = put_number(out, frame.height);
        out = put(out, ",\"frame\":");
        out = put_number(out, frame.frame);
        out = put(out, ",\"rgba\":");
        out = put_array(out, frame.rgba.size(), [&](char* p) {
            const auto& texts = byte_texts();
            for (std::uint8_t byte : frame.rgba) {
                // Copies a fixed four bytes whatever the length and moves on by the real one, so
                // the next write covers the surplus. Each element has four bytes in the bound, so
                // the last copy stays inside the buffer too.
                std::memcpy(p, texts[byte].text.data(), 4);
                p += texts[byte].length;
            }
            return p;
        });
        // The key is left out when there is no sound, as in get_frame replies, while the sample
        // rate and channel keys are written in both cases.
        if (!frame.audio_pcm.empty()) {
            out = put(out, ",\"audio_pcm\":");
            out = put_array(out, frame.audio_pcm.size(), [&](char* p) {
                for (std::int16_t sample : frame.audio_pcm) {
                    p = put_number(p, sample);
                    *p++ = ',';
                }
                return p;
            });
        }
        out = put(out, ",\"audio_sample_rate\":");
        out = put_number(out, frame.audio_sample_rate);
        out = put(out, ",\"audio_channels\":");
        out = put_number(out, frame.audio_channels);
        *out++ = '}';
        return static_cast<std::size_t>(out - begin);
    });
    return json;
}

// ---- FFmpeg preview processes ----------------------------------------------------------------

PreviewProcess::PreviewProcess(platform::ChildProcess child, platform::UniqueFd output, std::uint32_t frame_bytes)
    : child_(std::move(child)), output_(std::move(output)), frame_bytes_(frame_bytes) {}

// Moving from a std::optional leaves it holding a moved-from value, so the child is exchanged for
// nullopt. An empty `child_` is what stop() takes to mean that there is nothing left to kill or
// unregister.
PreviewProcess::PreviewProcess(PreviewProcess&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      output_(std::move(other.output_)),
      frame_bytes_(other.frame_bytes_) {}

// Stops the process held so far before taking over the other one. The self-test keeps an
// assignment to itself from stopping its own process.
PreviewProcess& PreviewProcess::operator=(PreviewProcess&& other) noexcept {
    if (this != &other) {
        stop();
        child_ = std::exchange(other.child_, std::nullopt);
        output_ = std::move(other.output_);
        frame_bytes_ = other.frame_bytes_;
    }
    return *this;
}

// Ends the process and gives back its pipe; a second call finds no child and returns. The kill has
// to come before the wait, since an FFmpeg blocked on a full pipe would not finish while the read
// end is still open here.
void PreviewProcess::stop() noexcept {
    if (!child_) return;
    const std::uint32_t pid = child_->id();
    (void)child_->kill();
    // Done before the wait: once the child is reaped the system may give its pid to another
    // process, and a later kill of all registered pids would hit that one.
    engine::unregister_pid(pid);
    (void)child_->wait();
    child_.reset();
    output_.reset();
}

namespace {

// "-ss" and the start in milliseconds; nothing for a start at 0, which some demuxers (AVI, FLV
// with B-frames) answer with no picture or the wrong one when asked to seek there.
void add_start(std::vector<std::string>& args, double start_secs) {
    // The comparison is made on the rounded text, so a start below half a millisecond, such as
    // 0.0004, counts as 0 as well.
    std::string start = fmt::format("{:.3f}", start_secs);
    if (start != "0.000") args.insert(args.end(), {"-ss", std::move(start)});
}

}  // namespace

// The hardware options and the start are input options to FFmpeg and must stand before -i. The
// output is bare RGBA without headers, so each picture is exactly width x height x 4 bytes, and
// the reader finds picture borders by counting alone.
std::vector<std::string> video_preview_args(const std::vector<std::string>& hw_args,
                                            const std::filesystem::path& input, PreviewSize size, double fps,
                                            double start_secs) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), hw_args.begin(), hw_args.end());
    add_start(args, start_secs);
    args.insert(args.end(),
                {"-i", platform::path_arg(input), "-an", "-sn", "-dn", "-vf",
                 fmt::format("fps={:.3f},scale={}:{}:flags=fast_bilinear", fps, size.width, size.height), "-f",
                 "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
    return args;
}

// Produces bare interleaved 16-bit little-endian samples, the layout that read_audio_chunk
// decodes; a change of codec, rate or channel count has to be made on both sides.
std::vector<std::string> audio_preview_args(const std::filesystem::path& input, double start_secs) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
    add_start(args, start_secs);
    args.insert(args.end(), {"-i", platform::path_arg(input), "-vn", "-sn", "-dn", "-acodec", "pcm_s16le", "-ar",
                             std::to_string(kPreviewSampleRate), "-ac", std::to_string(kPreviewChannels), "-f",
                             "s16le", "pipe:1"});
    return args;
}

namespace {

// Spawns FFmpeg with standard output piped, registers it. `start_error` describes a failed start.
Result<PreviewProcess> start_preview_process(const std::filesystem::path& ffmpeg,
                                             const std::vector<std::string>& args, std::uint32_t frame_bytes,
                                             const std::function<AppError(std::error_code)>& start_error,
                                             std::string_view no_output_text) {
    auto child = platform::ChildProcess::spawn(ffmpeg, args, {.stdout_mode = platform::Stdio::Pipe});
    if (!child) return fail(start_error(child.error()));
    platform::UniqueFd output = child->take_stdout();
    if (!output) return fail(AppError::system(std::string(no_output_text)));  // the child is reaped here
    // Registered only once the pipe is in hand, so that each registered pid here passes to a
    // PreviewProcess, whose stop() takes it out again.
    engine::register_pid(child->id());
    return PreviewProcess(std::move(*child), std::move(output), frame_bytes);
}

}  // namespace

// Succeeds as soon as the process runs. An input that FFmpeg cannot decode shows up later, as an
// output that ends before the first picture.
Result<PreviewProcess> start_video_preview(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                           const std::vector<std::string>& hw_args, PreviewSize size, double fps,
                                           double start_secs) {
    // Must match the size and the rgba format in the arguments, since it is the number of bytes
    // read per picture.
    const std::uint32_t frame_bytes = size.width * size.height * 4;
    return start_preview_process(
        ffmpeg, video_preview_args(hw_args, input, size, fps, start_secs), frame_bytes,
        [](std::error_code code) {
            // A missing program gets its own error here, while a failed sound start is reported
            // with the system's text in both cases.
            if (platform::is_not_found(code)) return AppError::ffmpeg_not_found();
            return AppError::system("Failed to start FFmpeg preview: " + platform::os_error_text(code));
        },
        "FFmpeg preview stdout unavailable");
}

Result<PreviewProcess> start_audio_preview(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                           double start_secs, double fps) {
    // The frame size is 0 because sound is read by chunk length and not by picture.
    auto process = start_preview_process(
        ffmpeg, audio_preview_args(input, start_secs), 0,
        [](std::error_code code) {
            return AppError::system("Failed to start preview audio: " + platform::os_error_text(code));
        },
        "FFmpeg preview audio stdout unavailable");
    if (!process) return process;
    // The chunk is dropped: it covers the time of the first picture, which the video side has
    // already read as well. A read error makes the start fail, but a stream that ends at once does
    // not, since that gives an empty chunk.
    if (auto first = read_audio_chunk(*process, fps); !first) return fail(std::move(first.error()));
    return process;
}

namespace {

AppError stream_ended(std::string_view why) { return AppError::render(fmt::format("FFmpeg preview stream ended: {}", why)); }
constexpr std::string_view kShortRead = "failed to fill whole buffer";

// The next picture, or none when the output ended before a whole picture came.
Result<std::optional<std::vector<std::uint8_t>>> next_picture(const PreviewProcess& video) {
    // Three outcomes are kept apart: a read error, an output that ended, and a picture. Callers
    // that can restart or look further back need the second one as something other than an error.
    std::vector<std::uint8_t> picture(video.frame_bytes());
    // A picture of zero bytes is returned as present without reading, so it is not mistaken for
    // the end of the stream.
    if (picture.empty()) return std::optional(std::move(picture));
    auto read = platform::read_full(video.output_fd(), picture);
    if (!read) return fail(stream_ended(platform::os_error_text(read.error())));
    // A picture cut off in the middle is dropped along with the end of the stream.
    if (*read < picture.size()) return std::nullopt;
    return std::optional(std::move(picture));
}

}  // namespace

// For loading, where the first picture has to exist: the end of the output becomes an error here.
Result<std::vector<std::uint8_t>> read_preview_frame(const PreviewProcess& video) {
    auto picture = next_picture(video);
    if (!picture) return fail(std::move(picture.error()));
    if (!*picture) return fail(stream_ended(kShortRead));
    return std::move(**picture);
}

Result<std::vector<std::int16_t>> read_audio_chunk(const PreviewProcess& audio, double fps) {
    // Bytes for one preview picture's worth of sound: sample frames x channels x 2.
    std::vector<std::uint8_t> bytes(audio_chunk_frames(fps) * kPreviewChannels * sizeof(std::int16_t));
    auto read = platform::read_full(audio.output_fd(), bytes);
    if (!read)
        return fail(AppError::render("FFmpeg preview audio stream failed: " + platform::os_error_text(read.error())));
    // At the end of the sound the read is short and the chunk with it, down to empty; an odd last
    // byte is dropped, so 7 bytes give 3 samples.
    std::vector<std::int16_t> samples(*read / 2);
    // Low byte first: the bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF gives 65535, which the cast
    // turns into -1.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// ---- the sources -----------------------------------------------------------------------------

namespace {

struct SwfSource {
    engine::RenderEngine engine;
};

struct MediaSource {
    // Declared before `video` so that dropping the source stops the video process first.
    std::optional<PreviewProcess> audio;
    PreviewProcess video;
    // The picture on show. It is kept so that get_frame can repeat it without reading from the
    // pipe, which would move the video on.
    std::vector<std::uint8_t> last_frame;
    std::filesystem::path input_path;
    std::filesystem::path ffmpeg_path;
    std::vector<std::string> hw_args;
    // The probed rate, used to convert between times and frame numbers; frames are numbered at
    // this rate even when the preview shows fewer of them.
    double source_fps = 0;
    // The rate at which FFmpeg delivers pictures, and so the time step of one advance.
    double preview_fps = 0;
    // Time of `last_frame` in the file, in seconds.
    double position_secs = 0;
    PreviewSize size;
    std::uint32_t total_frames = 0;  // the preview's end (preview_end)
    bool has_audio = false;
};

// Frames the preview runs through: the probed count, or the duration at the probed rate when that
// is more (a variable-rate file can count fewer frames than its duration holds at that rate).
std::uint32_t preview_end(const engine::MediaInfo& media) {
    // A file counted at 100 frames but lasting 10 seconds at 25 gives 250, and the larger number
    // is used. Without a usable rate or duration the probed count stands.
    const double frames = media.fps > 0 && media.duration_secs > 0 ? media.duration_secs * media.fps : 0.0;
    return std::max(media.total_frames, saturating_cast<std::uint32_t>(round_half_away(frames)));
}

// All preview state; lives on the preview thread and is used only there.
class PreviewSession {
public:
    PreviewReply handle(const PreviewRequest& request) {
        switch (request.kind) {
            case PreviewRequestKind::LoadSwf: return wrap(load_swf(request.path));
            case PreviewRequestKind::LoadMedia: return wrap(load_media(request.path));
            case PreviewRequestKind::GetFrame: return wrap(render_frame());
            case PreviewRequestKind::Advance: return wrap(advance());
            case PreviewRequestKind::Seek: return wrap(seek(request.frame));
            case PreviewRequestKind::Unload: unload(); return PreviewReply{};
        }
        return PreviewReply{};
    }

private:
    template <class T>
    static PreviewReply wrap(Result<T> result) {
        if (!result) return fail(std::move(result.error()));
        return std::move(*result);
    }
    static PreviewReply wrap(Status status) {
        if (!status) return fail(std::move(status.error()));
        return PreviewReply{};
    }

    // Called as the last step of a load, once the new source is complete, so a load that fails
    // leaves the previous source and its frame number untouched.
    template <class Source>
    void install(Source source) {
        source_.emplace<std::monostate>();  // the previous source goes first, as a whole
        source_ = std::move(source);
        frame_ = 0;
    }

    void unload() {
        source_.emplace<std::monostate>();
        frame_ = 0;
    }

    // Parses the file, checks the stage size and only then creates an engine of that size. The
    // engine is filled before it is installed.
    Result<SwfInfo> load_swf(const std::string& path) {
        auto file = engine::read_swf_file_bytes(path);
        if (!file) return fail(AppError::swf_parse("Failed to read preview file: " + file.error()));
        auto swf = engine::load_swf_bytes(std::move(file->bytes));
        if (!swf) return fail(std::move(swf.error()));
        // Each load gives the info a new id, even for the same path.
        SwfInfo info = build_swf_info(*swf, new_uuid_v4(), path, swf->bytes.size());
        if (auto fits = check_source_size("Preview render engine failed: stage size ", swf->width, swf->height); !fits)
            return fail(std::move(fits.error()));
        SwfSource source{engine::RenderEngine::create(swf->width, swf->height)};
        if (auto loaded = source.engine.load_swf(swf->bytes); !loaded) return fail(std::move(loaded.error()));
        install(std::move(source));
        return info;
    }

    Result<SwfInfo> load_media(const std::string& path) {
        if (auto refused = refuse_unreadable_kind(path); !refused) return fail(std::move(refused.error()));
        // The probe and the search for FFmpeg use the default settings, not the user's record.
        const AppSettings defaults = AppSettings::defaults();
        auto media = engine::probe_media(path, defaults);
        if (!media) return fail(std::move(media.error()));
        if (auto fits = check_source_size("Preview video size ", media->width, media->height); !fits)
            return fail(std::move(fits.error()));
        const std::filesystem::path input(path);
        const std::filesystem::path ffmpeg = find_ffmpeg(defaults);
        const PreviewSize size = preview_size(media->width, media->height);
        const double fps = preview_rate(media->fps);
        // Chosen once per load and kept in the source, so that every restart decodes in the same
        // way.
        std::vector<std::string> hw_args =
            engine::select_hw_decode(media->codec_name, ffmpeg, input, media->width, media->height);
        auto video = start_video_preview(ffmpeg, input, hw_args, size, fps, 0.0);
        if (!video) return fail(std::move(video.error()));
        // Reading a picture before installing proves that the video decodes; otherwise the load
        // fails here and the local process goes with it.
        auto first = read_preview_frame(*video);
        if (!first) return fail(std::move(first.error()));
        MediaSource source{.audio = std::nullopt,
                           .video = std::move(*video),
                           .last_frame = std::move(*first),
                           .input_path = input,
                           .ffmpeg_path = ffmpeg,
                           .hw_args = std::move(hw_args),
                           .source_fps = media->fps,
                           .preview_fps = fps,
                           .position_secs = 0,
                           .size = size,
                           .total_frames = preview_end(*media),
                           .has_audio = media->has_audio};
        if (source.has_audio) {
            // Sound is optional: a failure is logged and the preview runs silent. `has_audio`
            // stays true, so the next seek or restart tries again.
            auto audio = start_audio_preview(ffmpeg, input, 0.0, fps);
            if (audio)
                source.audio = std::move(*audio);
            else
                log::warn(kLogTarget, "[Preview] Audio preview unavailable: {}", audio.error().to_string());
        }
        SwfInfo info = engine::swf_info_from_media_info(*media);
        info.total_frames = source.total_frames;  // the frames the preview runs and seeks through
        install(std::move(source));
        return info;
    }

    // Shows the current frame without moving on. An SWF frame is composed anew, while a video
    // repeats its stored picture with no sound, rate 0 and 0 channels.
    Result<PreviewFrame> render_frame() {
        if (auto* swf = std::get_if<SwfSource>(&source_)) {
            auto composed = swf->engine.compose_frame(frame_);
            if (!composed) return fail(std::move(composed.error()));
            return capped_frame(std::move(*composed));
        }
        if (auto* media = std::get_if<MediaSource>(&source_)) return media_frame(*media, {}, 0, 0);
        return fail(no_source());
    }

    // Copies the stored picture, which must stay for later get_frame calls. The number reported is
    // `frame_`, so callers update it first.
    PreviewFrame media_frame(const MediaSource& media, std::vector<std::int16_t> chunk, std::uint32_t rate,
                             std::uint16_t channels) const {
        return PreviewFrame{.rgba = media.last_frame,
                            .audio_pcm = std::move(chunk),
                            .width = media.size.width,
                            .height = media.size.height,
                            .frame = frame_,
                            .audio_sample_rate = rate,
                            .audio_channels = channels};
    }

    Result<PreviewFrame> advance() {
        if (auto* swf = std::get_if<SwfSource>(&source_)) return advance_swf(swf->engine);
        if (auto* media = std::get_if<MediaSource>(&source_)) return advance_media(*media);
        return fail(no_source());
    }

    // The display commands applied are those of the frame being left (the cursor follows the
    // frame number); past the last frame the movie starts again at frame 0.
    Result<PreviewFrame> advance_swf(engine::RenderEngine& engine) {
        const std::uint32_t total = engine.total_frames();
        if (total == 0) return render_frame();
        // The sum is made in 64 bits so that it cannot wrap to 0. With 10 frames, frame 8 moves on
        // to 9, and from 9 the movie starts again.
        if (std::uint64_t{frame_} + 1 < total) {
            if (const std::uint32_t cursor = engine.current_frame(); cursor < total) {
                if (auto prepared = engine.prepare_frame(cursor); !prepared) return fail(std::move(prepared.error()));
                engine.set_current_frame(cursor + 1);
            }
            ++frame_;
            return render_frame();
        }
        // The engine is reset before frame 0 is prepared, so that nothing from the end of the
        // movie carries over to its start.
        engine.reset();
        if (auto prepared = engine.prepare_frame(0); !prepared) return fail(std::move(prepared.error()));
        engine.set_current_frame(0);
        frame_ = 0;
        return render_frame();
    }

    // Past the last frame, or where the stream ends before it (the probed frame count can run
    // beyond the pictures FFmpeg delivers), the preview starts again at frame 0.
    Result<PreviewFrame> advance_media(MediaSource& media) {
        if (media.total_frames == 0) return render_frame();
        // Kept local until a picture has arrived, so a failed read leaves the position and the
        // frame number as they were.
        const double t = media.position_secs + 1.0 / fmax_of(media.preview_fps, 1.0);
        // The source frame shown at time `t`. A 48 fps source previewed at 24 counts 2, 4, 6 and
        // so on; one at 12 fps counts every frame.
        const auto k = saturating_cast<std::uint32_t>(round_half_away(fmax_of(media.source_fps, 1.0) * t));
        bool at_end = k >= media.total_frames;
        if (!at_end) {
            auto picture = next_picture(media.video);
            if (!picture) return fail(std::move(picture.error()));
            // The pipe can end before the probed count is reached; both ends lead to the same
            // restart.
            at_end = !*picture;
            if (!at_end) {
                media.last_frame = std::move(**picture);
                media.position_secs = t;
                frame_ = k;
            }
        }
        if (at_end) {
            // Starts new processes at time 0 and puts the first picture into `last_frame`, so the
            // frame returned below is already the restarted one.
            auto restarted = restart_media(media, 0);
            if (!restarted) return fail(std::move(restarted.error()));
            frame_ = *restarted;
        }
        std::vector<std::int16_t> chunk;
        // One chunk is read for each advance, which keeps the sound in step with the pictures. A
        // failed read is logged and the picture still goes out without sound; a sound track that
        // has ended gives an empty chunk and no warning.
        if (media.audio) {
            auto read = read_audio_chunk(*media.audio, media.preview_fps);
            if (read)
                chunk = std::move(*read);
            else
                log::warn(kLogTarget, "[Preview] Audio chunk unavailable: {}", read.error().to_string());
        }
        return media_frame(media, std::move(chunk), kPreviewSampleRate, kPreviewChannels);
    }

    // A video process started at the time of `frame` with its first picture; none when FFmpeg
    // delivers no picture from there.
    struct StartedVideo {
        PreviewProcess process;
        std::vector<std::uint8_t> first;
    };
    static Result<std::optional<StartedVideo>> start_video_at(const MediaSource& media, std::uint32_t frame) {
        auto video = start_video_preview(media.ffmpeg_path, media.input_path, media.hw_args, media.size,
                                         media.preview_fps, frame_time(media, frame));
        if (!video) return fail(std::move(video.error()));
        auto first = next_picture(*video);
        if (!first) return fail(std::move(first.error()));
        // The local process goes out of scope here, so an attempt without a picture leaves nothing
        // running.
        if (!*first) return std::nullopt;
        return std::optional(StartedVideo{std::move(*video), std::move(**first)});
    }

    // Frame 150 at 25 fps lies at 6 seconds. Rates below 1 count as 1, as in advance_media, so
    // both number the frames alike.
    static double frame_time(const MediaSource& media, std::uint32_t frame) {
        return frame / fmax_of(media.source_fps, 1.0);
    }

    // New processes at the time of `frame`: the new video delivers its first picture before the
    // old one stops, then the new sound process (silently none when it fails) replaces the old one.
    // Where no picture comes from there (past the video's end when the sound or the container
    // lasts longer, or near the end with the start rounded to milliseconds and the rate filter
    // applied), it looks back one source frame, then two, four, ... down to the file's start, and
    // then bisects between the last start without a picture and the first with one, so that it
    // reaches the last frame that gives a picture. Returns the frame reached; position_secs
    // becomes its time.
    static Result<std::uint32_t> restart_media(MediaSource& media, std::uint32_t frame) {
        auto started = start_video_at(media, frame);
        if (!started) return fail(std::move(started.error()));
        // From here on, once a picture has been found, `reached` is a start that gave one and
        // `empty` one that did not. They are equal when the first attempt succeeds, and then
        // neither loop runs.
        std::uint32_t reached = frame, empty = frame;
        // Asked for frame 100 with pictures up to 93, this tries 99, 98 and 96 without result and
        // finds one at 92, with `empty` at 96.
        for (std::uint64_t back = 1; !*started; back *= 2) {
            // Even the file's start gave no picture. The source still has its old processes,
            // because they are replaced only at the very end.
            if (reached == 0) return fail(stream_ended(kShortRead));
            empty = reached;
            // `back` is held to `frame`, so the subtraction stops at 0 and does not wrap.
            reached = static_cast<std::uint32_t>(frame - std::min<std::uint64_t>(back, frame));
            started = start_video_at(media, reached);
            if (!started) return fail(std::move(started.error()));
        }
        // Continues the example between 92 and 96: 94 gives nothing, 93 gives a picture, and the
        // two are then neighbours, so 93 is the result.
        while (empty - reached > 1) {
            const std::uint32_t middle = reached + (empty - reached) / 2;
            auto later = start_video_at(media, middle);
            if (!later) return fail(std::move(later.error()));
            if (*later) {
                started = std::move(later);  // the earlier process stops here
                reached = middle;
            } else {
                empty = middle;
            }
        }
        replace_processes(media, std::move((*started)->process), std::move((*started)->first),
                          frame_time(media, reached));
        return reached;
    }

    // The new sound starts at the time of the picture reached, not the one asked for, so that both
    // begin together.
    static void replace_processes(MediaSource& media, PreviewProcess video, std::vector<std::uint8_t> first,
                                  double start_secs) {
        media.last_frame = std::move(first);
        media.video = std::move(video);
        std::optional<PreviewProcess> audio;
        // Tests whether the file has sound and not whether a sound process is running, so sound
        // that failed earlier gets another try.
        if (media.has_audio) {
            if (auto started = start_audio_preview(media.ffmpeg_path, media.input_path, start_secs, media.preview_fps))
                audio = std::move(*started);
        }
        media.audio = std::move(audio);
        media.position_secs = start_secs;
    }

    // Moves the position without returning a picture; get_frame fetches it. `frame_` changes only
    // after the new position has been prepared.
    Status seek(std::uint32_t frame) {
        if (auto* swf = std::get_if<SwfSource>(&source_)) {
            engine::RenderEngine& engine = swf->engine;
            engine.reset();
            // With 10 frames a seek to 50 goes to 9. With none the target is 0, which also avoids
            // subtracting 1 from an unsigned 0.
            const std::uint32_t target = std::min(frame, engine.total_frames() == 0 ? 0 : engine.total_frames() - 1);
            if (auto prepared = engine.prepare_frame(target); !prepared) return fail(std::move(prepared.error()));
            engine.set_current_frame(target);
            frame_ = target;
            return {};
        }
        if (auto* media = std::get_if<MediaSource>(&source_)) {
            const std::uint32_t target = std::min(frame, media->total_frames == 0 ? 0 : media->total_frames - 1);
            auto reached = restart_media(*media, target);
            if (!reached) return fail(std::move(reached.error()));
            // Takes the frame actually reached, which lies before the target when FFmpeg gave no
            // picture there.
            frame_ = *reached;
            return {};
        }
        return fail(no_source());
    }

    // Number of the frame on show, counted in the source's own frames; it is 0 after each load and
    // unload.
    std::uint32_t frame_ = 0;
    std::variant<std::monostate, SwfSource, MediaSource> source_;
};

}  // namespace


// ---- the thread ------------------------------------------------------------------------------

namespace {

void preview_loop(platform::ChannelReceiver<Envelope>& requests, const PreviewHandler& handler) {
    // Handles requests strictly in the order received; the loop ends when receive() gives none.
    while (std::optional<Envelope> envelope = requests.receive()) {
        PreviewReply reply;
        try {
            reply = handler(envelope->request);
        } catch (...) {
            // Refuse new requests before the one in hand is dropped unanswered.
            requests.close();
            throw;
        }
        envelope->reply.send(std::move(reply));
    }
}

// The thread's body: the handler (or the sources, made here so that they live and die on this
// thread) answers until every handle is gone. Anything thrown ends the thread; the request in
// hand and those still waiting are then dropped unanswered.
void preview_thread_main(platform::ChannelReceiver<Envelope> requests, PreviewHandler handler,
                         std::function<void()> on_exit) {
    // Linux allows 15 characters for a thread name; this one has 11.
    pthread_setname_np(pthread_self(), "swf-preview");
    try {
        if (handler) {
            preview_loop(requests, handler);
        } else {
            // Lives inside the block, so the sources are gone before `on_exit` runs, whether the
            // loop ended or threw.
            PreviewSession session;
            preview_loop(requests, [&session](const PreviewRequest& request) { return session.handle(request); });
        }
    } catch (const std::exception& e) {
        log::error(kLogTarget, "[Preview] Preview thread failed: {}", e.what());
    } catch (...) {
        log::error(kLogTarget, "[Preview] Preview thread failed");
    }
    // Reached after a normal end and after an exception alike, so that callers are refused from
    // here on instead of waiting for a thread that is ending.
    requests.close();
    if (on_exit) {
        try {
            // An exception leaving a thread's function would end the whole program, so one from
            // the callback is swallowed.
            on_exit();
        } catch (...) {
        }
    }
}

}  // namespace

namespace preview_testing {

Result<PreviewHandle> spawn(PreviewHandler handler, std::function<void()> on_exit) {
    auto [tx, rx] = platform::make_bounded_channel<Envelope>({kPreviewQueueCapacity});
    try {
        // Detached, so nobody joins it; the thread ends once the last handle has gone. The
        // constructor throws when the system cannot create a thread, and that is turned into an
        // error.
        std::thread(preview_thread_main, std::move(rx), std::move(handler), std::move(on_exit)).detach();
    } catch (const std::exception& e) {
        return fail(AppError::system(fmt::format("failed to spawn preview thread: {}", e.what())));
    }
    return make_preview_handle(std::make_shared<PreviewHandle::Sender>(std::move(tx)));
}

std::size_t waiting_requests(const PreviewHandle& handle) { return handle.sender_->channel.queued(); }

}  // namespace preview_testing

// The empty handler makes the thread create its own session, and the empty callback is skipped at
// its end.
Result<PreviewHandle> spawn_preview_thread() { return preview_testing::spawn({}, {}); }

}  // namespace kavriconverter_lib::service
