// kavri-dev preview FILE [--seek F] [--advance N] --png DIR: drives the preview service on a file
// (SWF or media): loads it, seeks when asked, takes the current frame and N advanced frames, and
// writes each as DIR/preview_0000.png ... with one line per frame (number, size, sound, JSON size).
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "engine/image/image_encode.hpp"
#include "job.hpp"
#include "service/preview.hpp"

namespace {

namespace service = kavriconverter_lib::service;
namespace fs = std::filesystem;

// Drives the preview service through one fixed sequence: start it, load the file, seek if asked,
// take the current frame, then advance step by step. Every frame passes through one helper that
// writes the PNG and prints a summary line, and the first failure ends the run with exit code 1.
// The order matters, because the seek decides which frame the first image shows.
constexpr const char* kUsage = "preview FILE [--seek F] [--advance N] --png DIR";

// Writes the frame as the index-th PNG and prints its line.
bool save_frame(const service::PreviewFrame& frame, const fs::path& dir, std::uint32_t index) {
    // The number is padded to four digits, so index 7 becomes preview_0007.png and the files sort
    // by name up to 9999. It counts saved steps and is separate from the frame number printed
    // below.
    const fs::path path = dir / fmt::format("preview_{:04}.png", index);
    // A frame without pixels writes no PNG but still counts as success, and its line is printed
    // with the zero size.
    if (frame.width > 0 && frame.height > 0) {
        if (auto written = kavriconverter_lib::engine::write_png_file(path, frame.rgba, frame.width, frame.height);
            !written) {
            fmt::print(stderr, "{}: {}\n", path.string(), written.error().to_string());
            return false;
        }
    }
    // The JSON is built only to measure its length; the text itself is dropped.
    fmt::print("{}: frame {}, {}x{}, {} samples at {} Hz x {}, JSON {} bytes\n", path.filename().string(), frame.frame,
               frame.width, frame.height, frame.audio_pcm.size(), frame.audio_sample_rate, frame.audio_channels,
               service::preview_frame_to_json(frame).size());
    return true;
}

int fail_with(const kavriconverter_lib::AppError& error) {
    fmt::print(stderr, "{}\n", error.to_string());
    return 1;
}

int run(const std::vector<std::string>& args) {
    std::optional<std::string> input;
    std::optional<fs::path> png_dir;
    std::optional<std::uint32_t> seek;
    std::uint32_t advance = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        std::uint32_t number = 0;
        // An option whose value is missing or not a number matches no branch, since its leading
        // dashes also keep it from being taken as the input, and ends as a usage error. The index
        // moves past a value only after that value was accepted.
        if (arg == "--png" && has_value) {
            png_dir = args[++i];
        } else if (arg == "--seek" && has_value && kavri_dev::parse_number(args[i + 1], number)) {
            seek = number;
            ++i;
        } else if (arg == "--advance" && has_value && kavri_dev::parse_number(args[i + 1], number)) {
            advance = number;
            ++i;
        } else if (!arg.starts_with("--") && !input) {
            input = arg;
        } else {
            return kavri_dev::usage_error(kUsage);
        }
    }
    if (!input || !png_dir) return kavri_dev::usage_error(kUsage);

    std::error_code ec;
    // The error_code overload reports failure without throwing. The test is on ec and not on the
    // return value, which is false for a folder that already exists.
    fs::create_directories(*png_dir, ec);
    if (ec) {
        fmt::print(stderr, "cannot create {}: {}\n", png_dir->string(), ec.message());
        return 1;
    }
    auto preview = service::spawn_preview_thread();
    if (!preview) return fail_with(preview.error());
    auto info = service::load_preview_file(*preview, *input);
    if (!info) return fail_with(info.error());
    // The file information is extra output: if it cannot be turned into JSON, the line is left out
    // and the run goes on.
    if (auto json = kavriconverter_lib::swf_info_to_json(*info)) fmt::print("{}\n", *json);
    if (seek) {
        if (auto sought = preview->seek(*seek); !sought) return fail_with(sought.error());
    }
    auto frame = preview->get_frame();
    if (!frame) return fail_with(frame.error());
    if (!save_frame(*frame, *png_dir, 0)) return 1;
    // Starts at 1 because index 0 was the current frame, so --advance 3 leaves four images,
    // preview_0000 to preview_0003.
    for (std::uint32_t step = 1; step <= advance; ++step) {
        frame = preview->advance();
        if (!frame) return fail_with(frame.error());
        if (!save_frame(*frame, *png_dir, step)) return 1;
    }
    preview->unload();
    return 0;
}

kavri_dev::Registration reg("preview", "drive the preview service on a file and write its frames as PNG", run);

}  // namespace
