/*
 * Creates the shared cells of a conversion, moves them through pause, cancellation and completion,
 * and vets an output path before anything is written to it. The path checks return an empty Status
 * on success and a Job error on refusal. The functions that change a run only store into its
 * cells, so a thread that watches the run learns of the change by loading them.
 */
#include "engine/pipeline/run_control.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/regular_file.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr auto kPauseSleep = std::chrono::milliseconds(100);

// The system's comparison counts whenever it gives an answer. Otherwise, as for an output not yet
// created, the paths are compared as text, so "out/../a.swf" matches "a.swf" but links are not
// resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ignored;
    if (const bool equivalent = std::filesystem::equivalent(a, b, ignored); !ignored) return equivalent;
    return std::filesystem::absolute(a, ignored).lexically_normal() ==
           std::filesystem::absolute(b, ignored).lexically_normal();
}

}  // namespace

std::shared_ptr<ConversionControl> ConversionControl::create() {
    auto control = std::make_shared<ConversionControl>();
    control->status = std::make_shared<std::atomic<std::uint8_t>>(control_status::kCreated);
    control->progress = std::make_shared<std::atomic<std::uint32_t>>(0);
    control->current_frame = std::make_shared<std::atomic<std::uint32_t>>(0);
    control->cancel = std::make_shared<std::atomic<bool>>(false);
    control->pause = std::make_shared<std::atomic<bool>>(false);
    return control;
}

// Polls every 100 ms, so a resume or a cancel can be noticed that much later. Cancel ends the wait
// even while pause stays set.
bool hold_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel) {
    while (pause.load() && !cancel.load()) std::this_thread::sleep_for(kPauseSleep);
    return cancel.load();
}

AppError cancelled_error() { return AppError::job("Cancelled by user"); }

std::unexpected<AppError> stop_cancelled(const ConversionControl& control) {
    control.status->store(control_status::kCancelled);
    return fail(cancelled_error());
}

void complete_run(const ConversionControl& control) {
    control.status->store(control_status::kCompleted);
    control.progress->store(100);
}

Status refuse_output_over_input(const std::filesystem::path& input, const std::filesystem::path& output) {
    if (!same_file(input, output)) return {};
    return fail(AppError::job(fmt::format("The output path is the input file: {}", text::path_display(output))));
}

Status refuse_special_output(const std::filesystem::path& output) {
    const std::optional<std::string_view> kind = platform::special_file_kind(output);
    if (!kind) return {};
    return fail(AppError::job(
        fmt::format("The output path is {}, not a regular file: {}", *kind, text::path_display(output))));
}

// The first refusal wins: an output that is the input is reported as such, whatever kind of file
// it is.
Status check_output_path(const std::filesystem::path& input, const std::filesystem::path& output) {
    if (auto refused = refuse_output_over_input(input, output); !refused) return refused;
    return refuse_special_output(output);
}

}  // namespace kavriconverter_lib::engine
