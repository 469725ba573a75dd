/*
 * Turns an input path into a running conversion. The extension picks the route; the SWF is read or
 * the media probed on the calling thread, and a pipeline thread is spawned only once that has
 * succeeded. Each route packs what its thread needs into a struct moved into the thread's
 * function, so the parameters of the starting call may go away while it runs. Failures before the
 * spawn are the error of the returned Result, while the pipeline's own outcome is the thread's
 * PipelineResult.
 */
#include "engine/pipeline/conversion_router.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/document/swf_runtime.hpp"
#include "engine/media/media_probe.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::conversion_router";

// What the generic pipeline thread takes over.
struct GenericThreadArgs {
    // Shared with the caller, who steers the run through the same object; the shared pointer keeps
    // it alive for whichever side ends last.
    std::shared_ptr<ConversionControl> control;
    std::filesystem::path input;
    MediaInfo media;
    ConvertSettings settings;
    // A clone, because the start functions receive only a reference, which need not outlast the
    // thread.
    AppSettings app_settings;
    std::optional<std::filesystem::path> output;
    ProgressReporter reporter;
};

// What the SWF pipeline thread takes over: the file's bytes and its stem, not its path.
struct SwfThreadArgs {
    std::shared_ptr<ConversionControl> control;
    std::vector<std::uint8_t> bytes;
    std::string stem;
    ConvertSettings settings;
    AppSettings app_settings;
    std::optional<std::filesystem::path> output;
    ProgressReporter reporter;
};

AppError unsupported_input(std::string_view extension) {
    return AppError::job(fmt::format("Unsupported input format: {}", extension));
}

std::string extension_text(const std::filesystem::path& input) {
    // A path without an extension is reported as "Unsupported input format: unknown".
    return text::utf8_lossy(text::extension(input).value_or("unknown"));
}

// The values go with the thread's end, before its result is collected.
PipelineResult generic_pipeline_thread(GenericThreadArgs args) {
    // All but the settings are passed as they stand in args, which lives until the run returns, so
    // references to them hold for the whole run.
    return run_generic_pipeline(args.control, args.input, args.media, std::move(args.settings), args.app_settings,
                                args.output, args.reporter);
}

PipelineResult swf_pipeline_thread(SwfThreadArgs args) {
    return run_swf_pipeline(std::move(args.control), std::move(args.bytes), std::move(args.stem),
                            std::move(args.settings), std::move(args.app_settings), std::move(args.output),
                            std::move(args.reporter));
}

// The SWF's bytes through the shared SWF reader (no FIFO or device is waited on, no file beyond
// the SWF cap is read); its refusal as AppError::Io.
Result<std::vector<std::uint8_t>> read_input_bytes(const std::filesystem::path& path) {
    auto file = read_swf_file_bytes(path);
    if (!file) return fail(AppError::io_text(std::move(file.error())));
    return std::move(file->bytes);
}

Result<ConversionStart> start_generic(InputFormat kind, const std::filesystem::path& input, ConvertSettings settings,
                                      const AppSettings& app_settings, std::optional<std::filesystem::path> output,
                                      ProgressReporter reporter, std::shared_ptr<ConversionControl> control) {
    log::info(kLogTarget, "[Router] {} file detected, using generic pipeline: {}", kind, text::path_display(input));
    // The probe uses input and app_settings before the struct is filled; when it fails, its own
    // error is returned and no thread is started.
    auto media = probe_media(input, app_settings);
    if (!media) return fail(media.error());
    GenericThreadArgs args{std::move(control), input, std::move(*media), std::move(settings), app_settings.clone(),
                           std::move(output), std::move(reporter)};
    // The lambda is mutable because its captured args would otherwise be const and could not be
    // moved on; having given them away, it can run only once.
    auto thread = PipelineThread::spawn({}, [args = std::move(args)]() mutable {
        return generic_pipeline_thread(std::move(args));
    });
    return ConversionStart{PipelineKind::Generic, std::move(thread)};
}

Result<ConversionStart> start_swf(const std::filesystem::path& input, ConvertSettings settings,
                                  const AppSettings& app_settings, std::optional<std::filesystem::path> output,
                                  ProgressReporter reporter, std::shared_ptr<ConversionControl> control) {
    log::info(kLogTarget, "[Router] SWF file detected, using SWF pipeline: {}", text::path_display(input));
    auto bytes = read_input_bytes(input);
    if (!bytes) return fail(bytes.error());
    // Only the name goes to the pipeline: "clips/intro.swf" gives "intro", and "output" stands in
    // when the path has no stem.
    std::string stem = text::utf8_lossy(text::file_stem(input).value_or("output"));
    SwfThreadArgs args{std::move(control),   std::move(*bytes), std::move(stem),    std::move(settings),
                       app_settings.clone(), std::move(output), std::move(reporter)};
    auto thread = PipelineThread::spawn({}, [args = std::move(args)]() mutable {
        return swf_pipeline_thread(std::move(args));
    });
    return ConversionStart{PipelineKind::Swf, std::move(thread)};
}

}  // namespace

Result<ConversionStart> start_conversion(const std::filesystem::path& input, ConvertSettings settings,
                                         const AppSettings& app_settings,
                                         std::optional<std::filesystem::path> output, ProgressReporter reporter,
                                         std::shared_ptr<ConversionControl> control) {
    const std::optional<InputFormat> kind = input_format_from_path(input);
    if (!kind) return fail(unsupported_input(extension_text(input)));
    if (output) {
        // A Status is true on success, so !refused is the case in which the path was refused.
        if (auto refused = check_output_path(input, *output); !refused) return fail(refused.error());
    }
    // Both routes run inside the try, so a std::exception from reading, probing or spawning
    // becomes an error Result; the message names the thread even when memory for the bytes ran
    // out.
    try {
        if (*kind == InputFormat::Swf) {
            return start_swf(input, std::move(settings), app_settings, std::move(output), std::move(reporter),
                             std::move(control));
        }
        return start_generic(*kind, input, std::move(settings), app_settings, std::move(output), std::move(reporter),
                             std::move(control));
    } catch (const std::exception& e) {
        // The thread could not be created, or the input's bytes not held.
        return fail(AppError::pipeline(fmt::format("Failed to start the conversion thread: {}", e.what())));
    }
}

}  // namespace kavriconverter_lib::engine
