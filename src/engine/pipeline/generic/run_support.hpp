// What the routes of the generic pipeline share: the log target, the poll interval, progress
// reports into the run control, the sidecar MP3, and the one safe order in which a registered
// FFmpeg child ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/media/process_registry.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "error.hpp"
#include "platform/child_process.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine::generic {

inline constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::generic_decoder";
inline constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Seconds as FFmpeg's "-ss" and "-t" take them: six decimals.
std::string seconds_text(double seconds);

// Ends a registered child in the one safe order: optionally kill it, learn of its exit without
// reaping, run `before_unregister` (stop whatever may still signal the id), unregister, reap.
// The result is that of the exit wait.
template <class BeforeUnregister>
platform::SysResult<platform::ExitStatus> end_registered(platform::ChildProcess& child, bool kill_first,
                                                         BeforeUnregister&& before_unregister) {
    if (kill_first) (void)child.kill();
    auto exited = child.wait_exit();
    before_unregister();
    unregister_pid(child.id());
    (void)child.wait();
    return exited;
}

platform::SysResult<platform::ExitStatus> end_registered(platform::ChildProcess& child, bool kill_first);

// Frame `frame` of `total_frames` done, into the control and the job record.
void report_frame(ConversionControl& control, std::uint32_t frame, std::uint32_t total_frames,
                  const ProgressReporter& reporter);

// The sidecar MP3 beside `output`, logged either way.
void write_sidecar(const std::filesystem::path& wav, const std::filesystem::path& output, const AppSettings& settings);

}  // namespace kavriconverter_lib::engine::generic
