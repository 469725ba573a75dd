// kavri-dev watermark: blends an image and/or a text watermark into a still frame and writes it as
// PNG, the image watermark first, as the pipelines do.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "engine/image/image_decode.hpp"
#include "engine/image/image_encode.hpp"
#include "engine/pipeline/watermark.hpp"
#include "log.hpp"
#include "settings.hpp"

namespace {

using namespace kavriconverter_lib;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "watermark --in FRAME.png --out OUT.png [--text T --font-size N --color #RRGGBB] [--image LOGO.png --scale S] "
    "[--position top_left|top_right|bottom_left|bottom_right|center] [--opacity O]";

// Only the input, the output and one kind of watermark must be given; the remaining fields have
// usable defaults. Position and opacity are shared by the image and the text.
struct Options {
    std::optional<fs::path> input, output, image;
    std::optional<std::string> text;
    WatermarkPosition position = WatermarkPosition::BottomRight;
    float opacity = 1.0f;
    float scale = 1.0f;
    std::uint32_t font_size = 32;
    std::string color{kDefaultTextWatermarkColor};
};

std::optional<WatermarkPosition> parse_position(std::string_view text) {
    const auto at = std::find(kWatermarkPositionIds.begin(), kWatermarkPositionIds.end(), text);
    if (at == kWatermarkPositionIds.end()) return std::nullopt;
    // The index in the id table is used as the enumerator's value, so the table and
    // WatermarkPosition must keep the same order: the id at index 2 becomes the enumerator with
    // value 2.
    return static_cast<WatermarkPosition>(at - kWatermarkPositionIds.begin());
}

std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Every option takes a value, so arguments are read in pairs and a name left alone at the
        // end is an error. There are no plain arguments.
        if (i + 1 >= args.size()) return std::nullopt;
        // Taken as it stands, even with leading dashes, so --text can be given a text that looks
        // like an option.
        const std::string& value = args[++i];
        bool ok = true;
        if (arg == "--in") o.input = value;
        else if (arg == "--out") o.output = value;
        else if (arg == "--image") o.image = value;
        else if (arg == "--text") o.text = value;
        else if (arg == "--color") o.color = value;
        else if (arg == "--font-size") ok = kavri_dev::parse_number(value, o.font_size);
        else if (arg == "--scale") ok = kavri_dev::parse_number(value, o.scale);
        else if (arg == "--opacity") ok = kavri_dev::parse_number(value, o.opacity);
        else if (arg == "--position") {
            auto position = parse_position(value);
            ok = position.has_value();
            if (ok) o.position = *position;
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    // At least one of image and text is required, as otherwise there would be nothing to blend.
    if (!o.input || !o.output || (!o.image && !o.text)) return std::nullopt;
    return o;
}

int run(const std::vector<std::string>& args) {
    const auto options = parse_options(args);
    if (!options) return kavri_dev::usage_error(kUsage);
    log::ScopedSink sink(std::make_shared<log::StderrSink>(log::Level::Info));

    std::ifstream in(*options->input, std::ios::binary);
    // These iterators read from the stream's buffer directly, so reaching the end of the file does
    // not put the stream into a failed state, and the test of in below does not trip on a normal
    // read.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto frame = engine::decode_image(bytes);
    if (!in || !frame) {
        fmt::print(stderr, "{}: {}\n", options->input->string(), frame ? "cannot read the file" : frame.error());
        return 1;
    }

    // The order of insertion is the order of blending, so the image block has to stay ahead of the
    // text block for the text to lie on top. Both marks are prepared before the frame is touched,
    // and a failure in either ends the command without an output file.
    std::vector<engine::PreparedWatermark> marks;
    if (options->image) {
        // Prepared for the frame's own width and height; apply below is called with the same two
        // values.
        auto mark = engine::prepare_image_watermark(
            WatermarkConfig{*options->image, options->position, options->opacity, options->scale}, frame->width,
            frame->height);
        if (!mark) {
            fmt::print(stderr, "{}\n", mark.error().to_string());
            return 1;
        }
        marks.push_back(std::move(*mark));
    }
    if (options->text) {
        TextWatermarkConfig config;
        config.text = *options->text;
        config.position = options->position;
        config.opacity = options->opacity;
        config.font_size = options->font_size;
        config.color = options->color;
        auto mark = engine::prepare_text_watermark(config, frame->width, frame->height);
        if (!mark) {
            fmt::print(stderr, "{}\n", mark.error().to_string());
            return 1;
        }
        marks.push_back(std::move(*mark));
    }
    // Each mark changes the frame's pixels in place, so the second one blends over the result of
    // the first and not over the original frame.
    for (const auto& mark : marks) mark.apply(frame->rgba, frame->width, frame->height);
    // The output keeps the size of the input frame, and its path is printed only once the write
    // has succeeded.
    if (auto written = engine::write_png_file(*options->output, frame->rgba, frame->width, frame->height); !written) {
        fmt::print(stderr, "{}: {}\n", options->output->string(), written.error().to_string());
        return 1;
    }
    fmt::print("{}\n", options->output->string());
    return 0;
}

kavri_dev::Registration reg("watermark", "blend an image and/or text watermark into a PNG frame", run);

}  // namespace
