// The one entry through which a conversion starts: it checks the output path, reads or probes the
// input and starts the route that fits on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/pipeline/run_control.hpp"
#include "error.hpp"
#include "job.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

enum class PipelineKind : std::uint8_t { Swf, Generic };

struct ConversionStart {
    PipelineKind kind;
    PipelineThread thread;
};

// Classifies `input` by its extension, refuses an explicit `output` that check_output_path
// refuses (the input itself, a device, FIFO or socket) before anything is read or probed, reads the
// SWF (regular files within the SWF size cap only) or probes the video on the calling thread and
// starts the matching pipeline on a thread of its own, steered by `control`; returns without
// waiting for it. The caller makes the control before the start, so that a cancel or pause set
// while the input is read or probed reaches the run.
Result<ConversionStart> start_conversion(const std::filesystem::path& input, ConvertSettings settings,
                                         const AppSettings& app_settings,
                                         std::optional<std::filesystem::path> output, ProgressReporter reporter,
                                         std::shared_ptr<ConversionControl> control);

}  // namespace kavriconverter_lib::engine
