// Fixtures for the SWF pipeline tests: a scripted render engine and encoder behind the
// pipeline's seams, movies from the SWF test writer, a job list with one running job, and a
// private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/media/encoder.hpp"
#include "engine/media/tools/env_override.hpp"
#include "engine/media/video/video_fixtures.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "job.hpp"
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace pipeline_test {

namespace fs = std::filesystem;
namespace lib = kavriconverter_lib;
namespace eng = kavriconverter_lib::engine;
namespace tsw = kavri_test::swf;
using Bytes = std::vector<std::uint8_t>;

// A movie of `frames` empty frames on a width x height stage at `fps` (8.8 fixed point).
inline Bytes blank_movie(std::uint16_t frames, std::uint32_t width = 64, std::uint32_t height = 48,
                         std::uint16_t fps = 10 << 8) {
    tsw::MovieWriter movie;
    // The stage is given in twips, 20 to a pixel: 64 x 48 pixels become 1280 x 960.
    movie.frame_size = {0, std::int32_t(width * 20), 0, std::int32_t(height * 20)};
    movie.frame_rate = fps;
    // The header's count must agree with the number of ShowFrame tags written below, since
    // ScriptedEngine takes its total from the header.
    movie.frame_count = frames;
    for (std::uint16_t i = 0; i < frames; ++i) movie.show_frame();
    // Uncompressed output, so that header fields can be read or replaced at their byte offsets.
    return movie.end().fws();
}

// A red square sliding right one step a frame over a white stage.
inline Bytes moving_square_movie(std::uint16_t frames, std::uint32_t width = 96, std::uint32_t height = 64) {
    namespace model = kavriconverter_lib::engine::swf;
    tsw::MovieWriter movie;
    movie.frame_size = {0, std::int32_t(width * 20), 0, std::int32_t(height * 20)};
    movie.frame_rate = 10 << 8;
    movie.frame_count = frames;
    movie.add(tsw::encode(model::SetBackgroundColor{{255, 255, 255, 255}}));
    model::DefineShape shape;
    shape.id = 1;
    shape.version = 1;
    // 400 twips are 20 pixels, so the square measures 20 x 20 with its corner at the origin; the
    // placement matrix moves it on the stage.
    shape.shape.bounds = {0, 400, 0, 400};
    model::FillStyle fill;
    fill.color = {220, 20, 20, 255};
    shape.shape.fill_styles = {fill};
    model::StyleChange move;
    move.move_x = 0;
    move.move_y = 0;
    // Fill styles count from 1, where 0 means no fill. Style 1 lies to the right of the drawing
    // direction, which is the inside of the clockwise path below.
    move.fill_style1 = 1;
    // Right, down, left and up by the same length, so the path ends where it began and the fill is
    // closed.
    shape.shape.records = {move, model::StraightEdge{400, 0}, model::StraightEdge{0, 400},
                           model::StraightEdge{-400, 0}, model::StraightEdge{0, -400}};
    movie.add(tsw::encode(shape));
    for (std::uint16_t f = 0; f < frames; ++f) {
        model::PlaceObject place;
        place.version = 2;
        place.depth = 1;
        // Frame 0 places character 1 at depth 1. Later frames only move what is at that depth, so
        // they carry no character id.
        place.is_move = f > 0;
        if (f == 0) place.character_id = 1;
        model::Matrix m;
        // Frame 0 puts the left edge at 4 pixels and frame 5 at 19. On the default 96-pixel stage
        // the square stays wholly visible up to frame 24, so the pictures of shorter movies all
        // differ.
        m.tx = (4 + f * 3) * 20;
        m.ty = 20 * 20;
        place.matrix = m;
        movie.add(tsw::encode(place)).show_frame();
    }
    return movie.end().fws();
}

// What a scripted engine does and what was done to it.
struct EngineScript {
    std::optional<std::uint32_t> total_frames;  // else the load's frame count from the header
    // Compose of this frame returns an error, while throw_at raises an exception instead. If both
    // name the same frame, the exception comes first.
    std::optional<std::uint32_t> fail_compose_at;
    std::optional<std::uint32_t> throw_at;
    // The factory itself fails, but the attempt is still logged as a "create" entry.
    bool fail_create = false;
    // Called at each compose, after it is counted, with the frame number (on the rendering thread).
    std::function<void(std::uint32_t)> on_compose;

    // Guards calls, which the rendering thread appends to while a test may read it. The counter
    // beside it is atomic and can be polled without the lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<std::uint32_t> composed{0};

    // Returns a copy made under the lock, so the caller can compare it while the engine goes on
    // recording.
    std::vector<std::string> call_log() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

// Frames filled with (frame number, prepared frame, 7, 255).
class ScriptedEngine final : public eng::FrameRenderEngine {
public:
    // Shares the script with the test, which can therefore still read the log after the pipeline
    // has destroyed the engine.
    ScriptedEngine(std::shared_ptr<EngineScript> script, std::uint32_t width, std::uint32_t height)
        : script_(std::move(script)), width_(width), height_(height) {}
    lib::Result<std::uint32_t> load_swf(std::vector<std::uint8_t> bytes) override {
        script_->record("load");
        // A scripted total overrides the header, so a test can claim any frame count without
        // building a movie that long.
        total_ = script_->total_frames.value_or(header_frames(bytes));
        return total_;
    }
    void reset() override { script_->record("reset"); }
    lib::Status prepare_frame(std::uint32_t frame) override {
        script_->record("prepare " + std::to_string(frame));
        // A frame past the end is logged but does not change the prepared frame, so the pixels
        // keep showing the last valid one.
        if (frame < total_) prepared_ = frame;
        return {};
    }
    lib::Result<eng::RgbaFrame> compose_frame(std::uint32_t frame) override {
        script_->record("compose " + std::to_string(frame));
        script_->composed.store(script_->composed.load() + 1);
        // Runs before the scripted failures, so a hook also sees the frame that is about to fail.
        if (script_->on_compose) script_->on_compose(frame);
        if (script_->throw_at == frame) throw std::runtime_error("scripted throw");
        if (script_->fail_compose_at == frame) return lib::fail(lib::AppError::render("scripted compose failure"));
        eng::RgbaFrame out;
        out.width = width_;
        out.height = height_;
        out.frame_number = frame;
        out.data.resize(std::size_t(width_) * height_ * 4);
        for (std::size_t i = 0; i < out.data.size(); i += 4) {
            // The frame number is cut to one byte, so frame 256 looks like frame 0; tests that
            // identify frames by this byte need smaller numbers.
            out.data[i] = std::uint8_t(frame);
            // Shows which frame was prepared last. Frame 7 composed after its own prepare gives
            // (7, 7, 7, 255), while a skipped prepare leaves an older number in green.
            out.data[i + 1] = std::uint8_t(prepared_);
            out.data[i + 2] = 7;
            out.data[i + 3] = 255;
        }
        return out;
    }
    std::uint32_t total_frames() const override { return total_; }
    std::uint32_t frame_cursor() const override { return cursor_; }
    void set_frame_cursor(std::uint32_t frame) override { cursor_ = frame; }

private:
    // The frame count of an FWS header (after the stage rectangle and the frame rate).
    static std::uint32_t header_frames(std::span<const std::uint8_t> bytes) {
        // Byte 8 holds the width of the rectangle's fields, so anything shorter has no readable
        // header and counts as 0 frames.
        if (bytes.size() < 9) return 0;
        const unsigned nbits = bytes[8] >> 3;
        const std::size_t rect_bytes = (5 + 4 * nbits + 7) / 8;
        // Skips the 8 fixed bytes, the rectangle rounded up to whole bytes and the 2 bytes of the
        // frame rate. With 15-bit fields the count is at 8 + 9 + 2 = 19.
        const std::size_t at = 8 + rect_bytes + 2;
        // Two bytes, low one first; data that ends before the second gives 0.
        return at + 1 < bytes.size() ? bytes[at] | (bytes[at + 1] << 8) : 0;
    }

    std::shared_ptr<EngineScript> script_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t total_ = 0;
    std::uint32_t cursor_ = 0;
    std::uint32_t prepared_ = 0;
};

// Every engine made by this factory writes to the same script, so a run that creates several
// leaves one log in order, with the requested size in each "create" entry.
inline eng::RenderEngineFactory scripted_engines(std::shared_ptr<EngineScript> script) {
    return [script](std::uint32_t w, std::uint32_t h) -> lib::Result<std::unique_ptr<eng::FrameRenderEngine>> {
        script->record("create " + std::to_string(w) + "x" + std::to_string(h));
        if (script->fail_create) return lib::fail(lib::AppError::render("scripted create failure"));
        return std::make_unique<ScriptedEngine>(script, w, h);
    };
}

// What a scripted encoder does and what was done to it.
struct EncoderScript {
    bool fail_create = false;
    std::optional<std::uint32_t> fail_write_at;  // 1-based number of the write that fails
    std::uint64_t output_bytes = 4096;           // size of the output file after the first write
    // Makes finish return an error and leaves finished false, although the output file may already
    // exist.
    bool fail_finish = false;
    // Called before each write with its 1-based number (on the pipeline thread).
    std::function<void(std::uint32_t)> on_write;

    // Taken when a frame's first byte is stored. The other fields are written without it, so they
    // are best read once the run has returned.
    std::mutex mutex;
    std::optional<eng::EncoderConfig> config;
    std::vector<std::uint32_t> first_bytes;  // byte 0 (the frame number) of each frame written
    std::uint32_t writes = 0;
    bool finished = false;
    bool aborted = false;
};

class ScriptedEncoder final : public eng::FrameEncoder {
public:
    ScriptedEncoder(std::shared_ptr<EncoderScript> script, eng::EncoderConfig config)
        : script_(std::move(script)), config_(std::move(config)) {}
    lib::Status write_frame(std::span<const std::uint8_t> rgba) override {
        // Counts every attempt, including those that fail below, so writes can be larger than the
        // size of first_bytes.
        const std::uint32_t number = ++script_->writes;
        if (script_->on_write) script_->on_write(number);
        // The frame must match the configured size exactly, 4 bytes a pixel: 64 x 48 needs 12288
        // bytes.
        if (rgba.size() != std::size_t(config_.width) * config_.height * 4)
            return lib::fail(lib::AppError::encoder("scripted size mismatch"));
        if (script_->fail_write_at == number) return lib::fail(lib::AppError::encoder("scripted write failure"));
        // The output appears only with a first write that gets this far, so a first write that
        // fails leaves no file behind.
        if (number == 1) video_test::write_bytes(config_.output_path, Bytes(script_->output_bytes, 'x'));
        std::lock_guard lock(script_->mutex);
        script_->first_bytes.push_back(rgba.empty() ? 0 : rgba[0]);
        return {};
    }
    lib::Status finish() override {
        if (script_->fail_finish) return lib::fail(lib::AppError::encoder("scripted finish failure"));
        // A run without a single frame still gets its file here, so finish leaves an output in
        // either case.
        if (script_->writes == 0) video_test::write_bytes(config_.output_path, Bytes(script_->output_bytes, 'x'));
        script_->finished = true;
        return {};
    }
    void abort() override {
        // Marks the abort for the test and then has the partial output cleaned up by the engine's
        // own function.
        script_->aborted = true;
        eng::remove_incomplete_output(config_.output_path);
    }

private:
    std::shared_ptr<EncoderScript> script_;
    eng::EncoderConfig config_;
};

inline eng::EncoderFactory scripted_encoders(std::shared_ptr<EncoderScript> script) {
    return [script](const eng::EncoderConfig& config,
                    const lib::AppSettings&) -> lib::Result<std::unique_ptr<eng::FrameEncoder>> {
        // Stored before the scripted failure, so a test can inspect the config even when the
        // encoder does not start. A second encoder replaces it.
        script->config = config;
        if (script->fail_create) return lib::fail(lib::AppError::encoder("scripted start failure"));
        return std::make_unique<ScriptedEncoder>(script, config);
    };
}

// One run's surroundings: private folders (TMPDIR too), a job list holding one Running job,
// its reporter and a fresh control.
struct RunContext {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    // Uses tmp, so it must be declared after it. Members are destroyed in reverse order, which
    // ends the override before the folder it names goes away.
    kavri_test::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
    lib::SharedJobList jobs = std::make_shared<lib::JobList>();
    std::shared_ptr<eng::ConversionControl> control = eng::ConversionControl::create();
    lib::AppSettings settings;

    RunContext() {
        lib::Job job;
        // The reporter looks for this same id; the two strings must stay equal for progress to
        // reach the entry.
        job.id = "job-1";
        job.status = lib::JobStatus::Running;
        jobs->jobs.push_back(job);
        // A folder below the private one that is not created here, so the run starts without an
        // output directory.
        settings.output_dir = dir.path() / "out";
    }
    lib::ProgressReporter reporter() const { return lib::ProgressReporter("job-1", jobs); }
    lib::Job job() const {
        // Copies the entry under the list's lock, so a test may call this during a run.
        std::lock_guard lock(jobs->mutex);
        return jobs->jobs.front();
    }
    // Runs with the engine and encoder the test supplies. The settings are cloned, so the context
    // keeps its own for later checks such as the output folder.
    eng::PipelineResult run(const eng::PipelineSeams& seams, Bytes swf, lib::ConvertSettings job_settings,
                            std::optional<fs::path> output = std::nullopt, std::string stem = "movie") {
        return eng::run_swf_pipeline_with(seams, control, std::move(swf), std::move(stem), std::move(job_settings),
                                          settings.clone(), std::move(output), reporter());
    }
    // The same run through the public entry, with the default engine and encoder and no explicit
    // output path.
    eng::PipelineResult run_real(Bytes swf, lib::ConvertSettings job_settings, std::string stem = "movie") {
        return eng::run_swf_pipeline(control, std::move(swf), std::move(stem), std::move(job_settings),
                                     settings.clone(), std::nullopt, reporter());
    }
};

// The end frame is exclusive, and an absent bound leaves that side of the range open. Fields not
// set here, such as size and frame rate, keep their defaults for the test to change.
inline lib::ConvertSettings settings_for(lib::OutputFormat format, std::optional<std::uint32_t> start = std::nullopt,
                                         std::optional<std::uint32_t> end = std::nullopt) {
    lib::ConvertSettings s;
    s.output_format = format;
    s.quality = 80;
    s.start_frame = start;
    s.end_frame = end;
    return s;
}

// Files of a folder, sorted by name.
inline std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so without sorting front() would not reliably be
    // the first frame. Name order matches frame order as long as the numbers are padded to equal
    // length.
    std::sort(names.begin(), names.end());
    return names;
}

// Width and height of a PNG file from its header.
inline std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
    Bytes b = video_test::read_bytes(path);
    // Signature, chunk length, chunk type and both sizes take 24 bytes. A shorter file gives {0,
    // 0}, which matches no real picture; the signature itself is not checked.
    if (b.size() < 24) return {0, 0};
    auto be32 = [&](std::size_t at) {
        // PNG stores numbers with the high byte first: 0, 0, 0, 200 reads as 200.
        return (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    };
    // Width and height are the first two fields of the header chunk, after 8 bytes of signature, 4
    // of length and 4 of type.
    return {be32(16), be32(20)};
}

// Blocks a thread until another one opens it.
class Gate {
public:
    // Wakes every waiting thread. There is no way to close the gate again, so one object serves
    // for one event.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The condition covers both a wake-up without cause and a gate opened before the wait
        // began, in which case it returns at once.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace pipeline_test
