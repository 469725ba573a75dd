#include "commands/output_formats.hpp"

#include <array>
#include <string>

#include "settings.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The menu order differs from the declaration order: webm before gif, mpeg and 3gp before the
// two audio formats.
constexpr std::array<OutputFormat, 17> kMenuOrder = {
    OutputFormat::Mp4,    OutputFormat::Avi,    OutputFormat::AviAlpha, OutputFormat::Mov,    OutputFormat::Flv,
    OutputFormat::Wmv,    OutputFormat::Mkv,    OutputFormat::WebM,     OutputFormat::Gif,    OutputFormat::PngSeq,
    OutputFormat::BmpSeq, OutputFormat::JpgSeq, OutputFormat::TiffSeq,  OutputFormat::Mpeg,   OutputFormat::ThreeGp,
    OutputFormat::Mp3,    OutputFormat::Wav,
};

}  // namespace

std::vector<nlohmann::json> output_formats() {
    std::vector<nlohmann::json> rows;
    rows.reserve(kMenuOrder.size());
    for (OutputFormat format : kMenuOrder) {
        rows.push_back({{"id", std::string(identifier(format))},
                        {"name", std::string(display_name(format))},
                        {"ext", std::string(extension(format))}});
    }
    return rows;
}

}  // namespace kavriconverter_lib::commands
