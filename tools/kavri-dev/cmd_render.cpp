// kavri-dev render FILE [--frames A-B] [--size WxH] [--cpu] --out DIR: the composed frames of an
// SWF as PNG files (frame_00000.png ...), with the renderer used and the frames per second of
// preparation and composition.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.hpp"
#include "engine/document/swf_runtime.hpp"
#include "engine/image/image_encode.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"

namespace {

namespace eng = kavriconverter_lib::engine;
namespace fs = std::filesystem;

constexpr const char* kUsage = "render FILE [--frames A-B] [--size WxH] [--cpu] --out DIR";

int run(const std::vector<std::string>& args) {
    std::optional<fs::path> input, out_dir;
    std::optional<std::pair<uint32_t, uint32_t>> range, size;
    bool cpu = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        uint32_t x = 0, y = 0;
        if (arg == "--cpu") {
            cpu = true;
        } else if (arg == "--out" && has_value) {
            out_dir = args[++i];
        } else if (arg == "--frames" && has_value) {
            // Both ends are included, so 5-5 asks for a single frame and 7-5 is a usage error. The
            // upper end is checked against the movie only after loading.
            if (!kavri_dev::parse_pair(args[++i], '-', x, y) || x > y) return kavri_dev::usage_error(kUsage);
            range = {x, y};
        } else if (arg == "--size" && has_value) {
            // A zero side is refused here because both numbers go straight to the renderer's
            // constructor as its pixel size.
            if (!kavri_dev::parse_pair(args[++i], 'x', x, y) || x == 0 || y == 0) return kavri_dev::usage_error(kUsage);
            size = {x, y};
        } else if (!arg.starts_with("--") && !input) {
            // Only the first plain argument becomes the input. A second one falls through to the
            // usage error, as does --out, --frames or --size standing last without its value.
            input = arg;
        } else {
            return kavri_dev::usage_error(kUsage);
        }
    }
    if (!input || !out_dir) return kavri_dev::usage_error(kUsage);

    const auto read = kavri_dev::read_swf_input("render", *input);
    if (!read) return 1;
    const std::vector<uint8_t>& bytes = *read;

    // Without --size the stage rectangle of the header decides. The file is decompressed here just
    // to read that header; the engine later gets the original bytes. An empty side ends the
    // command, since the renderer needs a real size.
    if (!size) {
        auto file = eng::swf::decompress(bytes);
        if (!file) {
            fmt::print(stderr, "{}: SWF decompression failed: {}\n", input->string(), file.error());
            return 1;
        }
        const auto& r = file->header.frame_size;
        size = {eng::stage_pixels(r.x_min, r.x_max), eng::stage_pixels(r.y_min, r.y_max)};
        if (size->first == 0 || size->second == 0) {
            fmt::print(stderr, "{}: the stage is empty; give --size\n", input->string());
            return 1;
        }
    }

    eng::RenderEngine engine = cpu ? eng::RenderEngine(std::make_unique<eng::CpuRenderer>(size->first, size->second))
                                   : eng::RenderEngine::create(size->first, size->second);
    // Without --cpu the choice of renderer is left to create(), so the object in use is inspected
    // rather than the option. The line printed below then tells the truth in both cases.
    const bool is_cpu = dynamic_cast<eng::CpuRenderer*>(&engine.renderer()) != nullptr;
    if (auto loaded = engine.load_swf(bytes); !loaded) {
        fmt::print(stderr, "{}: {}\n", input->string(), loaded.error().to_string());
        return 1;
    }
    // Must come before the subtraction below: with zero frames, last would wrap to 4294967295 and
    // the loop would run over frames that do not exist.
    if (engine.total_frames() == 0) {
        fmt::print(stderr, "{}: the movie has no frames\n", input->string());
        return 1;
    }
    uint32_t first = 0, last = engine.total_frames() - 1;
    if (range) {
        first = range->first;
        // The end of the range is cut to the movie, the start is not. In a movie of 10 frames,
        // 5-20 becomes 5-9, while 12-20 leaves first 12 above last 9 and is reported as an error.
        last = std::min(range->second, last);
        if (first > last) {
            fmt::print(stderr, "frames {}-{} are outside the movie's {} frames\n", range->first, range->second,
                       engine.total_frames());
            return 1;
        }
    }

    std::error_code ec;
    fs::create_directories(*out_dir, ec);
    if (ec) {
        fmt::print(stderr, "cannot create {}: {}\n", out_dir->string(), ec.message());
        return 1;
    }

    fmt::print("renderer: {}\n", is_cpu ? "CPU" : "GPU");
    fmt::print("size: {}x{}, frames {}-{} of {}\n", size->first, size->second, first, last, engine.total_frames());
    // Sums preparation and composition of the frames inside the range. Earlier frames leave the
    // loop before their time is added, and PNG writing comes after the clock is read, so neither
    // lowers the printed rate.
    std::chrono::steady_clock::duration busy{};
    // Frames before the range are prepared too: tag replay needs every earlier frame.
    for (uint32_t n = 0; n <= last; ++n) {
        const auto start = std::chrono::steady_clock::now();
        if (auto prepared = engine.prepare_frame(n); !prepared) {
            fmt::print(stderr, "frame {}: {}\n", n, prepared.error().to_string());
            return 1;
        }
        // Equals the number of frames prepared so far. It is set before the skip below, so it also
        // advances over frames that are prepared but not composed.
        engine.set_current_frame(n + 1);
        if (n < first) continue;
        auto frame = engine.compose_frame(n);
        busy += std::chrono::steady_clock::now() - start;
        if (!frame) {
            fmt::print(stderr, "frame {}: {}\n", n, frame.error().to_string());
            return 1;
        }
        // The name carries the movie's frame number, not the position in the range: --frames 5-7
        // writes frame_00005.png to frame_00007.png.
        const fs::path path = *out_dir / fmt::format("frame_{:05}.png", n);
        if (auto written = eng::write_png_file(path, frame->data, frame->width, frame->height); !written) {
            fmt::print(stderr, "{}: {}\n", path.string(), written.error().to_string());
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(busy).count();
    // Both ends count, so frames 5 to 7 give 3. The division in the next line is guarded against a
    // measured time of zero.
    const uint32_t count = last - first + 1;
    fmt::print("rendered {} frames, {:.1f} fps\n", count, seconds > 0 ? count / seconds : 0.0);
    return 0;
}

kavri_dev::Registration reg("render", "compose the frames of an SWF into PNG files", run);

}  // namespace
