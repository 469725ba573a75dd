/*
 * Answers the preview commands by turning each into a call on the preview handle kept in AppState,
 * and the result into a JSON reply or an error text. Dispatch goes by name through the table near
 * the end, which preview_commands() hands out as a span. Except for unloading, the handle calls
 * run inside preview_task, so an exception becomes an error value and does not leave the command.
 * The two frame commands share preview_frame, which also serves callers that want the frame before
 * its JSON form.
 */
#include "commands/preview_commands.hpp"

#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// Runs one preview request as the command's blocking task on a copy of the handle: whatever
// escapes it is the task's failure, a System error "{failed}: {why}".
template <class Request>
auto preview_task(std::string_view failed, const service::PreviewHandle& preview, Request request)
    -> decltype(request(preview)) {
    try {
        // The temporary lives until the request returns, so a lambda may take it by value and move
        // it on, as load_preview does, or bind it by const reference. The handle in AppState is
        // untouched either way.
        return request(service::PreviewHandle(preview));
    } catch (const std::exception& error) {
        // Only exceptions get the prefix: an error that the request returns as a value passes
        // through unchanged.
        return fail(AppError::system(fmt::format("{}: {}", failed, error.what())));
    } catch (...) {
        return fail(AppError::system(fmt::format("{}: unknown failure", failed)));
    }
}

// The error is already a finished text from preview_frame, so it is returned directly and not
// through error_reply, which the other commands use for AppError values.
Reply frame_reply(std::expected<service::PreviewFrame, std::string> frame) {
    if (!frame) return std::unexpected(std::move(frame.error()));
    return service::preview_frame_to_json(*frame);
}

Reply load_preview(AppState& state, const CommandArgs& args) {
    auto path = args.text("path");
    if (!path) return std::unexpected(path.error());
    // Capturing path by reference and moving from it works because preview_task runs the lambda
    // before it returns, and path is not read again.
    auto info = preview_task("Preview load failed", state.preview, [&](service::PreviewHandle handle) {
        return service::load_preview_file(std::move(handle), std::move(*path));
    });
    if (!info) return error_reply(info.error());
    return swf_info_to_response(*info);
}

Reply get_preview_frame(AppState& state, const CommandArgs&) {
    return frame_reply(preview_frame(state, PreviewStep::Current));
}

Reply advance_preview_frame(AppState& state, const CommandArgs&) {
    return frame_reply(preview_frame(state, PreviewStep::Next));
}

Reply seek_preview(AppState& state, const CommandArgs& args) {
    auto frame = args.u32("frame");
    if (!frame) return std::unexpected(frame.error());
    return status_reply(preview_task("Preview seek failed", state.preview,
                                     [&](const service::PreviewHandle& handle) { return handle.seek(*frame); }));
}

// The current frame's number and size; the source's frame count and rate are not looked up.
Reply get_preview_info(AppState& state, const CommandArgs&) {
    auto frame = preview_task("Preview info failed", state.preview,
                              [](const service::PreviewHandle& handle) { return handle.get_frame(); });
    if (!frame) return error_reply(frame.error());
    // Built only with a frame in hand, so "loaded" is true in every reply from here; a failed
    // get_frame is answered as an error above.
    nlohmann::json info = {
        {"loaded", true},
        {"current_frame", frame->frame},
        {"total_frames", nullptr},
        {"dimensions", {frame->width, frame->height}},
        {"fps", nullptr},
    };
    return free_json_text(info);
}

// Waits on the command's own worker, without a blocking task.
Reply unload_preview(AppState& state, const CommandArgs&) { return status_reply(state.preview.unload()); }

// A command can be reached only through its entry here, and the name must match the caller's text.
constexpr CommandEntry kCommands[] = {
    {"load_preview", load_preview},
    {"get_preview_frame", get_preview_frame},
    {"advance_preview_frame", advance_preview_frame},
    {"seek_preview", seek_preview},
    {"get_preview_info", get_preview_info},
    {"unload_preview", unload_preview},
};

}  // namespace

std::span<const CommandEntry> preview_commands() { return kCommands; }

std::expected<service::PreviewFrame, std::string> preview_frame(AppState& state, PreviewStep step) {
    // Both branches must give the same result type for the conditional to compile; they differ in
    // the handle call and in the failure prefix.
    auto frame = step == PreviewStep::Current
                     ? preview_task("Preview frame failed", state.preview,
                                    [](const service::PreviewHandle& handle) { return handle.get_frame(); })
                     : preview_task("Preview advance failed", state.preview,
                                    [](const service::PreviewHandle& handle) { return handle.advance(); });
    if (!frame) return std::unexpected(frame.error().to_string());
    return std::move(*frame);
}

}  // namespace kavriconverter_lib::commands
