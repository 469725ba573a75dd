// kavri-dev remux [--ffmpeg PATH] INPUT OUTPUT: every stream of INPUT copied into OUTPUT's
// container without decoding.
#include <fmt/format.h>

#include <atomic>

#include "commands.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "ffmpeg_locator.hpp"
#include "log.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"

namespace {

namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;

constexpr const char* kUsage = "remux [--ffmpeg PATH] INPUT OUTPUT";

int run_remux(const std::vector<std::string>& args) {
    std::optional<std::filesystem::path> ffmpeg_path;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ffmpeg" && i + 1 < args.size()) ffmpeg_path = std::filesystem::path(args[++i]);
        else if (!args[i].starts_with("--")) files.emplace_back(args[i]);
        else return kavri_dev::usage_error(kUsage);
    }
    if (files.size() != 2) return kavri_dev::usage_error(kUsage);

    // The input is handed to FFmpeg only once it opened as a regular file: a FIFO would hold it.
    if (auto input = kavriconverter_lib::platform::open_regular_file(files[0]); !input) {
        fmt::print(stderr, "remux: cannot read {}: {}\n", kavriconverter_lib::text::path_display(files[0]),
                   input.error().reason);
        return 1;
    }
    if (!kavri_dev::output_allowed("remux", files[0], files[1])) return 1;
    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(klog::Level::Info));
    const std::atomic<bool> cancel{false};
    auto result = engine::stream_copy_remux(kavriconverter_lib::find_ffmpeg(ffmpeg_path), files[0], files[1], cancel);
    if (!result) {
        fmt::print(stderr, "remux failed: {}\n", result.error().to_string());
        return 1;
    }
    fmt::print("remuxed into {}\n", files[1].native());
    return 0;
}

kavri_dev::Registration reg("remux", "copy every stream of a video into another container", run_remux);

}  // namespace
