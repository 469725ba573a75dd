// The frame encoder: one FFmpeg process that reads raw RGBA frames on its standard input and
// writes the output file, with the fall-back from a failing hardware encoder to software.
//
//   auto encoder = Encoder::create(config, settings);
//   for (...) if (auto ok = (*encoder)->write_frame(frame); !ok) return ok;
//   return (*encoder)->finish();   // or abort(); dropping an unfinished encoder aborts it
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/media/encoder_command.hpp"
#include "error.hpp"
#include "platform/child_process.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

class Encoder {
public:
    // Frames kept for a software restart until FFmpeg has proven to encode.
    static constexpr std::size_t kReplayFrames = 32;
    static constexpr std::size_t kReplayBytes = 256u << 20;

    // Finds FFmpeg (the configured path first) and starts it.
    static Result<std::unique_ptr<Encoder>> create(EncoderConfig config, const AppSettings& settings);
    // Starts the given FFmpeg executable.
    static Result<std::unique_ptr<Encoder>> create_with(EncoderConfig config, std::filesystem::path ffmpeg);

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    // Aborts, unless finish() returned success.
    ~Encoder();

    // One frame of exactly width * height * 4 bytes.
    Status write_frame(std::span<const std::uint8_t> frame);
    // Closes FFmpeg's input, waits for it and validates the output.
    Status finish();
    // Kills FFmpeg and removes a small partial output. Never fails.
    void abort();

    // The FFmpeg arguments of the next start.
    std::vector<std::string> build_args() const;

    const EncoderConfig& config() const { return config_; }
    const std::filesystem::path& ffmpeg_path() const { return ffmpeg_path_; }
    const std::string& video_encoder() const { return video_encoder_; }
    std::uint64_t frames_written() const { return frames_written_; }
    bool force_software() const { return force_software_; }

private:
    Encoder(EncoderConfig config, std::filesystem::path ffmpeg);

    Status start();
    Status write_raw(std::span<const std::uint8_t> frame);
    // Both readers joined; standard error as kept by collect_stderr when it ran before.
    std::pair<std::string, std::string> join_readers();
    // Drains FFmpeg's standard error to its end into `stderr_text_`.
    void collect_stderr();
    // FFmpeg's standard error once the child has ended (waited for briefly); empty while it runs.
    std::string stderr_after_end();
    void stop_child();
    bool can_fall_back() const;
    bool child_was_cancelled() const;
    Status restart_with_software();
    void remember_frame(std::span<const std::uint8_t> frame);

    std::optional<platform::ChildProcess> child_;
    EncoderConfig config_;
    std::filesystem::path ffmpeg_path_;
    std::string video_encoder_;
    std::uint64_t frames_written_ = 0;
    std::optional<platform::PipeDrain> stderr_reader_;
    std::optional<platform::PipeDrain> stdout_reader_;
    std::string stderr_text_;  // standard error drained before join_readers
    bool force_software_ = false;
    bool process_started_ = false;  // some process was started for the output path
    bool finished_ok_ = false;
    // Every frame written since the start while `replay_complete_`; dropped once it overflows.
    std::vector<std::vector<std::uint8_t>> replay_;
    std::size_t replay_bytes_ = 0;
    bool replay_complete_ = true;
};

// Decodes the first video frame of the output; a missing, empty or undecodable output is
// removed (when small) and reported.
Status validate_output_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& output);

// Deletes a file under 1024 bytes; a larger partial output stays. Never fails.
void remove_incomplete_output(const std::filesystem::path& path);

// The last 12 non-blank lines of FFmpeg's standard error, at most 2000 characters.
std::string stderr_summary(std::string_view text);

// The last non-blank line of FFmpeg's standard error (trimmed, at most 2000 characters); empty when none.
std::string last_stderr_line(std::string_view text);

// `message`, then "; FFmpeg: " and FFmpeg's last line of standard error when it has one.
std::string with_ffmpeg_last_line(std::string message, std::string_view stderr_text);

}  // namespace kavriconverter_lib::engine
