// The run control through which the job manager steers and watches a conversion, the rules every
// route follows with it (pause, cancel, completion), and the checks an output path passes before
// a run writes to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "platform/thread_handle.hpp"

namespace kavriconverter_lib::engine {

// Values of ConversionControl::status.
namespace control_status {
inline constexpr std::uint8_t kCreated = 0;
inline constexpr std::uint8_t kRunning = 1;
inline constexpr std::uint8_t kPaused = 2;
inline constexpr std::uint8_t kCancelled = 3;
inline constexpr std::uint8_t kCompleted = 4;
}  // namespace control_status

// The run control of one conversion. Each cell is shared on its own so that a thread can hold
// only the cells it needs. Every access is a plain sequentially consistent load or store; no cell
// is ever updated by read-modify-write.
struct ConversionControl {
    std::shared_ptr<std::atomic<std::uint8_t>> status;
    std::shared_ptr<std::atomic<std::uint32_t>> progress;
    std::shared_ptr<std::atomic<std::uint32_t>> current_frame;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<bool>> pause;

    // Five new cells, all zero. A control is never reused for a second run.
    static std::shared_ptr<ConversionControl> create();

    bool cancel_requested() const { return cancel->load(); }
    bool pause_requested() const { return pause->load(); }
};

// The result a pipeline thread yields: the finished output (a file, or a folder for image sequences).
using PipelineResult = Result<std::filesystem::path>;
using PipelineThread = platform::ThreadHandle<PipelineResult>;

// Sleeps while `pause` is set and `cancel` is not; true when the run is cancelled.
bool hold_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel);

// Job "Cancelled by user".
AppError cancelled_error();

// Marks the run as stopped by its cancel flag: status cancelled, Job "Cancelled by user".
std::unexpected<AppError> stop_cancelled(const ConversionControl& control);

// Status completed, progress 100.
void complete_run(const ConversionControl& control);

// AppError::Job when `output` would replace the input file: both name one file (device and inode),
// or, when one of them does not exist, their absolute paths are the same once normalised.
Status refuse_output_over_input(const std::filesystem::path& input, const std::filesystem::path& output);

// AppError::Job naming the path when a device, FIFO or socket stands at `output` (links not
// followed): a run never writes over one, nor removes it.
Status refuse_special_output(const std::filesystem::path& output);

// What an output path must pass before anything runs: refuse_output_over_input, then
// refuse_special_output. A previous output that passes is removed with
// platform::remove_file_or_link.
Status check_output_path(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace kavriconverter_lib::engine
