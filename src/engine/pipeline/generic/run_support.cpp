/*
 * Small shared steps for the routes: time text, ending a child, progress, and a sidecar MP3 whose
 * error is logged rather than returned, so callers cannot react to it.
 */
#include "engine/pipeline/generic/run_support.hpp"

#include <fmt/format.h>

#include "engine/pipeline/audio.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine::generic {

// Fixed notation keeps small values out of exponent form: 0.00001 gives "0.000010".
std::string seconds_text(double seconds) { return fmt::format("{:.6f}", seconds); }

platform::SysResult<platform::ExitStatus> end_registered(platform::ChildProcess& child, bool kill_first) {
    // Three arguments select the header's template, so this does not recurse; the empty step lets
    // unregistering directly follow the exit wait.
    return end_registered(child, kill_first, [] {});
}

void report_frame(ConversionControl& control, std::uint32_t frame, std::uint32_t total_frames,
                  const ProgressReporter& reporter) {
    // Both pointers in the control must be set, as they are dereferenced unchecked.
    control.current_frame->store(frame);
    control.progress->store(progress_percent(frame, total_frames));
    reporter.report(frame, total_frames);
}

void write_sidecar(const std::filesystem::path& wav, const std::filesystem::path& output, const AppSettings& settings) {
    auto mp3 = write_sidecar_mp3(wav, output, settings);
    if (mp3) {
        log::info(kLogTarget, "[Generic Pipeline] Sidecar MP3 written: {}", text::path_display(*mp3));
    } else {
        log::warn(kLogTarget, "[Generic Pipeline] Sidecar MP3 failed: {}", mp3.error().to_string());
    }
}

}  // namespace kavriconverter_lib::engine::generic
