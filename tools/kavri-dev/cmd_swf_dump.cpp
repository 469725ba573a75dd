// kavri-dev swf-dump [--records] FILE: the header and one line per tag, nested sprites indented.
// kavri-dev swf-dump --movie [--level LEVEL] FILE: the document model's statistics, with the parse
// diagnostics written to standard error at LEVEL (error, warn, info, debug, trace; default debug).
#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "commands.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_describe.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/document/display_list.hpp"
#include "engine/document/swf_runtime.hpp"
#include "log.hpp"
#include "text.hpp"

namespace swf = kavriconverter_lib::engine::swf;
namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;

namespace {

// The level's own name is lowered but the argument is compared as typed, so "debug" matches and
// "DEBUG" does not. An unknown name gives nullopt, which the caller turns into a usage error.
std::optional<klog::Level> parse_level(const std::string& name) {
    for (auto level : {klog::Level::Error, klog::Level::Warn, klog::Level::Info, klog::Level::Debug, klog::Level::Trace}) {
        if (kavriconverter_lib::text::to_lower_ascii(klog::level_name(level)) == name) return level;
    }
    return std::nullopt;
}

int dump_movie(const swf::SwfFile& file, const std::vector<swf::Tag>& tags, klog::Level level) {
    // Has to be in place before parse_movie, whose diagnostics would otherwise miss this sink. It
    // writes to standard error, which keeps the statistics on standard output separate.
    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(level));
    const auto& h = file.header;
    // The header gives the stage as a rectangle, so each side is converted from its minimum and
    // maximum into pixels before the model is built.
    engine::SwfMovie movie =
        engine::parse_movie(tags, engine::stage_pixels(h.frame_size.x_min, h.frame_size.x_max),
                            engine::stage_pixels(h.frame_size.y_min, h.frame_size.y_max), h.frame_rate_fps(),
                            h.frame_count);
    std::size_t jpeg_frames = 0;
    for (const auto& b : movie.frame_bitmaps) jpeg_frames += b.has_rgba() ? 1 : 0;
    fmt::print("stage {}x{} at {} fps\n", movie.width, movie.height, movie.frame_rate);
    // The first number is the count of frames held by the model, the second its frame_count field;
    // printed side by side, a difference between them is visible.
    fmt::print("frames {} (frame_count {}), characters {}, video streams {}, video SWF {}\n", movie.frames.size(),
               movie.frame_count, movie.characters.size(), movie.video_frames.size(), movie.is_video_swf);
    fmt::print("frames with a JPEG-family bitmap {}\n", jpeg_frames);
    fmt::print("background {}, {}, {}, {}\n", movie.background[0], movie.background[1], movie.background[2],
               movie.background[3]);
    return 0;
}

}  // namespace

// Stands outside the anonymous namespace, so static is what keeps the name reg local to this file.
static kavri_dev::Registration reg(
    "swf-dump", "print an SWF's header and tags (--records: shape styles and records)",
    [](const std::vector<std::string>& args) {
        const std::string usage = "swf-dump [--records | --movie [--level LEVEL]] FILE";
        bool records = false;
        bool movie = false;
        // Applies when --movie is given without --level. Without --movie the level is parsed and
        // checked but has no effect.
        klog::Level level = klog::Level::Debug;
        std::string path;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const auto& a = args[i];
            if (a == "--records") {
                records = true;
            } else if (a == "--movie") {
                movie = true;
            } else if (a == "--level" && i + 1 < args.size()) {
                auto parsed = parse_level(args[++i]);
                if (!parsed) return kavri_dev::usage_error(usage);
                level = *parsed;
            } else if (path.empty() && !a.starts_with("--")) {
                // Takes the first plain argument only; a second one, an unknown option, or --level
                // without a value ends in the usage error.
                path = a;
            } else {
                return kavri_dev::usage_error(usage);
            }
        }
        if (path.empty()) return kavri_dev::usage_error(usage);
        const auto bytes = kavri_dev::read_swf_input("swf-dump", path);
        if (!bytes) return 1;
        auto file = swf::decompress(*bytes);
        if (!file) {
            fmt::print(stderr, "swf-dump: decompression failed: {}\n", file.error());
            return 1;
        }
        auto tags = swf::parse(*file);
        if (!tags) {
            fmt::print(stderr, "swf-dump: parsing failed: {}\n", tags.error());
            return 1;
        }
        // --movie wins over --records: with both given, only the statistics are printed and the
        // tag dump is never built.
        if (movie) return dump_movie(*file, *tags, level);
        std::string text = swf::dump_swf(*file, *tags, records);
        // Written by its length and not as a format string, so braces and zero bytes in the text
        // go out unchanged.
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    });
