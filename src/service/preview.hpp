// The preview service: one thread ("swf-preview") owns the previewed file, an SWF rendered by the
// render engine or a media file decoded by two FFmpeg processes (pictures and sound), and answers
// requests sent through copies of a PreviewHandle, one at a time in arrival order.
//
//   auto preview = service::spawn_preview_thread();        // once, at start-up
//   auto info = service::load_preview_file(*preview, path);
//   auto frame = preview->advance();                        // picture and its sound chunk
//   std::string json = service::preview_frame_to_json(*frame);
//
// Every handle operation blocks until its reply arrives. The thread ends when the last handle
// is gone; it then stops its FFmpeg processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/document/swf_runtime.hpp"
#include "engine/media/media_probe.hpp"
#include "error.hpp"
#include "job.hpp"
#include "platform/child_process.hpp"

namespace kavriconverter_lib::service {

// ---- frames and requests ---------------------------------------------------------------------

struct PreviewFrame {
    std::vector<std::uint8_t> rgba;       // width * height * 4, RGBA, rows top to bottom
    std::vector<std::int16_t> audio_pcm;  // interleaved by channel; may be empty
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame = 0;  // source frame shown, 0 first
    std::uint32_t audio_sample_rate = 0;
    std::uint16_t audio_channels = 0;
    bool operator==(const PreviewFrame&) const = default;
};

// Compact JSON: width, height, frame, rgba, audio_pcm (left out when empty), audio_sample_rate,
// audio_channels; the numbers as plain decimal integers.
std::string preview_frame_to_json(const PreviewFrame& frame);

enum class PreviewRequestKind { LoadSwf, LoadMedia, GetFrame, Advance, Seek, Unload };

// One request's payload: `path` for the loads, `frame` for Seek.
struct PreviewRequest {
    PreviewRequestKind kind = PreviewRequestKind::Unload;
    std::string path;
    std::uint32_t frame = 0;
};

// Nothing (Seek, Unload), the loaded file (the loads) or a frame (GetFrame, Advance).
using PreviewReply = Result<std::variant<std::monostate, SwfInfo, PreviewFrame>>;

// ---- the handle and the thread ---------------------------------------------------------------

inline constexpr std::size_t kPreviewQueueCapacity = 8;

class PreviewHandle;
namespace preview_testing {
std::size_t waiting_requests(const PreviewHandle& handle);
}

// The sending side of the preview thread's request queue; copies feed the same thread.
// Errors of its own (SwfRuntime): "Preview thread unavailable" once the thread has ended,
// "Preview thread did not respond" when it ended holding the request.
class PreviewHandle {
public:
    Result<SwfInfo> load_swf(std::string path) const;
    Result<SwfInfo> load_media(std::string path) const;
    Result<PreviewFrame> get_frame() const;
    Result<PreviewFrame> advance() const;
    Status seek(std::uint32_t frame) const;
    Status unload() const;

    struct Sender;

private:
    friend PreviewHandle make_preview_handle(std::shared_ptr<Sender> sender);
    friend std::size_t preview_testing::waiting_requests(const PreviewHandle& handle);
    explicit PreviewHandle(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
    PreviewReply request(PreviewRequest request) const;

    std::shared_ptr<Sender> sender_;
};

// Starts the preview thread (never joined). System "failed to spawn preview thread: ..." when
// the system refuses a thread.
Result<PreviewHandle> spawn_preview_thread();

// Sends the file to the SWF loader for the extensions "swf" and "exe" (any case), else to the
// media loader.
Result<SwfInfo> load_preview_file(PreviewHandle handle, std::string path);

// What answers a request on the thread in place of the preview sources.
using PreviewHandler = std::function<PreviewReply(const PreviewRequest&)>;

namespace preview_testing {
// A preview thread answering with `handler` (the real sources when it is empty); `on_exit` runs
// on the thread as its last act. An exception from the handler ends the thread.
Result<PreviewHandle> spawn(PreviewHandler handler, std::function<void()> on_exit);
// Requests waiting in the queue (not the one being handled).
std::size_t waiting_requests(const PreviewHandle& handle);
}  // namespace preview_testing

// ---- sizes, rates and FFmpeg command lines ---------------------------------------------------

inline constexpr std::uint32_t kPreviewMaxSide = 1280;
// A stage or video larger than this on a side is refused before anything is allocated.
inline constexpr std::uint32_t kPreviewSourceMaxSide = 8192;
inline constexpr std::uint32_t kPreviewSampleRate = 48000;
inline constexpr std::uint16_t kPreviewChannels = 2;

struct PreviewSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PreviewSize&) const = default;
};

// At most 1280 on the longer side (each side at least 1); a scaled size is made even.
PreviewSize preview_size(std::uint32_t width, std::uint32_t height);
// The probed rate clamped to 1..24; 12 for a rate that is not finite and above 0.
double preview_rate(double probed_fps);
// Sample frames in the sound chunk of one preview frame at `fps`.
std::size_t audio_chunk_frames(double fps);

std::vector<std::string> video_preview_args(const std::vector<std::string>& hw_args,
                                            const std::filesystem::path& input, PreviewSize size, double fps,
                                            double start_secs);
std::vector<std::string> audio_preview_args(const std::filesystem::path& input, double start_secs);

// Nearest-neighbour resampling of an RGBA picture; source pixels beyond `source` stay zero.
std::vector<std::uint8_t> sample_nearest(const std::vector<std::uint8_t>& source, std::uint32_t source_width,
                                         std::uint32_t source_height, PreviewSize target);

SwfInfo build_swf_info(const engine::LoadedSwf& swf, std::string id, std::string path, std::uint64_t file_size);

// ---- FFmpeg preview processes ----------------------------------------------------------------

// A running FFmpeg child with the read end of its standard output, registered in the process
// registry. Stopping (also on destruction): kill, unregister, reap, close.
class PreviewProcess {
public:
    PreviewProcess(platform::ChildProcess child, platform::UniqueFd output, std::uint32_t frame_bytes);
    // The moved-from process is left stopped (it owns nothing).
    PreviewProcess(PreviewProcess&& other) noexcept;
    // Stops this process, then takes the other.
    PreviewProcess& operator=(PreviewProcess&& other) noexcept;
    ~PreviewProcess() { stop(); }

    void stop() noexcept;
    int output_fd() const { return output_.get(); }
    std::uint32_t frame_bytes() const { return frame_bytes_; }
    std::uint32_t id() const { return child_ ? child_->id() : 0; }

private:
    std::optional<platform::ChildProcess> child_;
    platform::UniqueFd output_;
    std::uint32_t frame_bytes_ = 0;  // picture size of a video process
};

Result<PreviewProcess> start_video_preview(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                           const std::vector<std::string>& hw_args, PreviewSize size, double fps,
                                           double start_secs);
// Started, then one chunk read and dropped so that the next chunk belongs to the next frame.
Result<PreviewProcess> start_audio_preview(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                           double start_secs, double fps);
Result<std::vector<std::uint8_t>> read_preview_frame(const PreviewProcess& video);
// A chunk cut short by the end of the output is shorter, possibly empty.
Result<std::vector<std::int16_t>> read_audio_chunk(const PreviewProcess& audio, double fps);

}  // namespace kavriconverter_lib::service
