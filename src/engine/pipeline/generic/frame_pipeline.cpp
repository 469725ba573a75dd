// The frame pipeline: decode, edit and encode every frame, with the decoder's frames read ahead
// on a thread of their own.
#include "engine/pipeline/generic_decoder.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/media/encoder.hpp"
#include "engine/pipeline/generic/frame_loop.hpp"
#include "engine/pipeline/generic/run_support.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

using namespace generic;

namespace {

// Frames read ahead at the most: 3, fewer for large frames, never below 2.
constexpr std::size_t kReadAheadBytes = 64 * 1024 * 1024;
// A 1920x1080 frame (8,294,400 bytes) would fit 8 times and is held to 3; a 3840x2160 one
// (33,177,600 bytes) fits twice and gets 2; larger ones still get 2, beyond the byte budget. The
// inner max avoids dividing by zero.
std::size_t read_ahead_slots(std::size_t frame_bytes) {
    return std::clamp<std::size_t>(kReadAheadBytes / std::max<std::size_t>(frame_bytes, 1), 2, 3);
}

// Reads the decoder's frames on a thread of its own into a few buffers, in order, so that FFmpeg
// goes on decoding while the pipeline thread edits and encodes the frame before.
class FrameReadAhead {
public:
    // Allocates all slots at once; they are never resized, so the spans that next() returns stay
    // valid. No reading happens until start().
    FrameReadAhead(int fd, std::size_t frame_bytes)
        : reader_(fd, kFrameReadBuffer),
          slots_(read_ahead_slots(frame_bytes), std::vector<std::uint8_t>(frame_bytes)) {}
    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;
    ~FrameReadAhead() { stop(); }

    Status start() {
        try {
            thread_ = std::thread([this] { run(); });
            return {};
        } catch (const std::exception& e) {
            return fail(AppError::encoder(fmt::format("Failed to start the frame reader: {}", e.what())));
        }
    }

    // The next frame, which stays the caller's until the next call; once the frames are used up,
    // the read error that ended them.
    Result<std::span<std::uint8_t>> next() {
        std::unique_lock lock(mutex_);
        // Asking for the next frame is what gives the previous one back: only now may the reader
        // thread overwrite that slot.
        if (holding_) {
            holding_ = false;
            head_ = (head_ + 1) % slots_.size();
            --filled_;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return filled_ > 0 || end_.has_value(); });
        // `filled_` is tested before the error, so frames read before the stream ended are still
        // delivered. end_ stays set, and further calls return the same error.
        if (filled_ == 0) return fail(*end_);
        holding_ = true;
        return std::span<std::uint8_t>(slots_[head_]);
    }

    // Ends the thread; a read it is in finishes first (FFmpeg writes on or closes its output).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that the reader cannot miss it between testing its condition
            // and going to sleep.
            stopping_ = true;
        }
        changed_.notify_all();
        // The joinable test lets stop() run twice, once from the pipeline and once from the
        // destructor, or without a started thread.
        if (thread_.joinable()) thread_.join();
    }

private:
    // An exception leaving a thread terminates the program, and without end_ next() would wait
    // forever; so every failure is turned into an end_ value.
    void run() {
        try {
            read_frames();
        } catch (const std::exception& e) {
            end_with(AppError::encoder(fmt::format("Decoder read error: {}", e.what())));
        } catch (...) {
            end_with(AppError::encoder("Decoder read error"));
        }
    }

    // `tail` belongs to this thread and always equals (head_ + filled_) % slots_.size(), the first
    // free slot.
    void read_frames() {
        for (std::size_t tail = 0;; tail = (tail + 1) % slots_.size()) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || filled_ < slots_.size(); });
                if (stopping_) return;
            }
            // Reads without the lock, so next() is not held up by a slow decoder. That is sound
            // because slot `tail` is not yet counted in filled_ and the caller never sees it
            // before it is.
            if (auto read = read_decoded_frame(reader_, slots_[tail]); !read) return end_with(read.error());
            {
                std::lock_guard lock(mutex_);
                ++filled_;
            }
            changed_.notify_all();
        }
    }

    void end_with(AppError error) {
        {
            std::lock_guard lock(mutex_);
            end_ = std::move(error);
        }
        changed_.notify_all();
    }

    BufferedReader reader_;
    std::vector<std::vector<std::uint8_t>> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t head_ = 0;    // the oldest filled slot
    std::size_t filled_ = 0;  // filled slots, the one the caller holds included
    bool holding_ = false;
    bool stopping_ = false;
    std::optional<AppError> end_;
    std::thread thread_;
};

}  // namespace

// Decodes, edits and encodes until the frames run out, then returns the output path. Whatever
// ended the loop, the reader is stopped and the decoder closed before the result is sorted into
// cancelled, failed or finished.
PipelineResult run_frame_pipeline(const std::shared_ptr<ConversionControl>& control, const FramePipelineRequest& request,
                                  TempFile audio, const AppSettings& app_settings, const ProgressReporter& reporter) {
    const DecoderRequest& decoding = request.decoder;
    const EncoderConfig& encoding = request.encoder;
    if (auto ok = check_frame_sizes(decoding, encoding); !ok) return fail(ok.error());
    auto started = start_decoder(request.ffmpeg, request.input, decoding);
    if (!started) return fail(started.error());
    DecoderProcess& decoder = **started;
    auto created = Encoder::create(encoding, app_settings);
    if (!created) {
        (void)decoder.close();
        return fail(created.error());
    }
    Encoder& encoder = **created;
    log::info(kLogTarget, "[Generic Pipeline] Encoder initialized, waiting for decoded frames...");
    if (decoder.frames() < 0) return fail(decoder_stdout_error());

    // Declared after `started` and so destroyed before it: on an early way out the reader thread
    // is joined while the decoder's descriptor is still open.
    FrameReadAhead frames(decoder.frames(), rgba_bytes(decoding.width, decoding.height));
    if (auto started_reading = frames.start(); !started_reading) {
        encoder.abort();
        (void)decoder.close();
        return fail(started_reading.error());
    }
    std::vector<std::uint8_t> scratch;
    std::uint32_t frames_read = 0;
    std::optional<AppError> encode_error;
    const LoopOutcome outcome = decode_frames(*control, [&] { return frames.next(); }, [&](std::span<std::uint8_t> decoded) {
        // Counted before encoding, so the error message below names the failing frame starting
        // from 1.
        ++frames_read;
        std::span<const std::uint8_t> out =
            edit_frame(decoded, decoding.width, decoding.height, request.edits, encoding.width, encoding.height, scratch);
        if (auto ok = encoder.write_frame(out); !ok) {
            log::error(kLogTarget, "[Generic Pipeline] Encode error at frame {}: {}", frames_read, ok.error().to_string());
            encode_error = std::move(ok.error());
            return false;
        }
        report_frame(*control, frames_read, request.progress_total, reporter);
        return true;
    });
    if (outcome.end == LoopEnd::Cancelled) {
        log::info(kLogTarget, "[Generic Pipeline] Cancelled after {} frames", frames_read);
    } else if (outcome.end == LoopEnd::DecoderEnded) {
        log::info(kLogTarget, "[Generic Pipeline] Decoder finished: {} frames read ({})", frames_read, outcome.detail);
    }
    frames.stop();  // before the decoder's output is closed under it
    (void)decoder.close();

    // Asks the flag and not `outcome`, so a cancel that came after the last frame is honoured as
    // well.
    if (control->cancel_requested()) {
        encoder.abort();
        audio.remove();
        return stop_cancelled(*control);
    }
    if (encode_error) {
        encoder.abort();
        remove_incomplete_output(encoding.output_path);
        audio.remove();
        return fail(std::move(*encode_error));
    }
    log::info(kLogTarget, "[Generic Pipeline] Finalizing FFmpeg (muxing)...");
    // Frames are all in but the file is not finished; complete_run follows only after the output
    // has been checked.
    control->progress->store(99);
    if (auto ok = encoder.finish(); !ok) return fail(ok.error());

    std::error_code ec;
    const std::uintmax_t length = std::filesystem::file_size(encoding.output_path, ec);
    // file_size reports failure through `ec` and returns the largest possible value, so a test for
    // 0 alone would take a missing file for a full one.
    if (ec || length == 0) {
        return fail(AppError::encoder(
            fmt::format("FFmpeg produced empty output: {}", text::path_display(encoding.output_path))));
    }
    log::info(kLogTarget, "[Generic Pipeline] Output ready: {} ({} bytes)", text::path_display(encoding.output_path),
              length);
    // The sidecar is made from the temporary audio file, so it has to be written before that file
    // is removed.
    if (audio.path() && request.sidecar) write_sidecar(*audio.path(), encoding.output_path, app_settings);
    audio.remove();
    complete_run(*control);
    return encoding.output_path;
}

}  // namespace kavriconverter_lib::engine
