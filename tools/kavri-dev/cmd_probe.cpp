// kavri-dev probe [--ffmpeg PATH] [--verbose] FILE: the MediaInfo of a media file and the
// hardware-decoding options chosen for it. With --encoders instead of FILE: the hardware
// encoders that the detection finds usable.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/media/media_probe.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;

// Reports either what a media file contains or which hardware encoders are usable. The arguments
// select exactly one of the two modes, and both share the same settings object, in which only the
// ffmpeg path can be changed from the command line. In file mode the probe comes first, because
// its codec name, path and size are the input for choosing the decoding options.
constexpr const char* kUsage = "probe [--ffmpeg PATH] [--verbose] FILE | --encoders";

int print_encoders(const kavriconverter_lib::AppSettings& settings) {
    const engine::HwEncoderCaps caps = engine::detect_hw_encoders(kavriconverter_lib::find_ffmpeg(settings));
    // Pairs each printed name with its flag, so an encoder added to the capabilities shows up here
    // only when a row is added too.
    const std::pair<const char*, bool> flags[] = {
        {"h264_nvenc", caps.h264_nvenc}, {"h264_qsv", caps.h264_qsv}, {"h264_amf", caps.h264_amf},
        {"hevc_nvenc", caps.hevc_nvenc}, {"hevc_qsv", caps.hevc_qsv}, {"hevc_amf", caps.hevc_amf},
        {"vp9_qsv", caps.vp9_qsv},       {"mpeg2_qsv", caps.mpeg2_qsv}};
    // Names are padded to 14 columns, the same width as the labels of the file report; the flag
    // prints as true or false.
    for (const auto& [name, usable] : flags) fmt::print("{:<14}{}\n", name, usable);
    return 0;
}

int run_probe(const std::vector<std::string>& args) {
    kavriconverter_lib::AppSettings settings;
    std::optional<std::filesystem::path> file;
    bool verbose = false;
    bool encoders = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Without a following value, --ffmpeg falls through to the last branch and gives a usage
        // error, as does a second file name.
        if (args[i] == "--ffmpeg" && i + 1 < args.size()) {
            settings.ffmpeg_path = std::filesystem::path(args[++i]);
        } else if (args[i] == "--verbose") {
            verbose = true;
        } else if (args[i] == "--encoders") {
            encoders = true;
        } else if (!file && !args[i].starts_with("--")) {
            file = std::filesystem::path(args[i]);
        } else {
            return kavri_dev::usage_error(kUsage);
        }
    }
    // Equal values mean that neither or both modes were asked for: no file and no --encoders, or a
    // file together with --encoders. Past this line the file is set whenever encoders is false,
    // which makes the dereference below valid.
    if (file.has_value() == encoders) return kavri_dev::usage_error(kUsage);

    // Installed before either mode starts, so that messages logged during detection or probing
    // reach standard error at the chosen level, apart from the report on standard output.
    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(verbose ? klog::Level::Debug : klog::Level::Warn));
    if (encoders) return print_encoders(settings);
    auto info = engine::probe_media(*file, settings);
    if (!info) {
        fmt::print(stderr, "probe failed: {}\n", info.error().to_string());
        return 1;
    }
    namespace text = kavriconverter_lib::text;
    fmt::print("id            {}\n", info->id);
    fmt::print("file_path     {}\n", text::path_display(info->file_path));
    fmt::print("file_name     {}\n", info->file_name);
    fmt::print("codec_name    {}\n", info->codec_name);
    fmt::print("file_size     {}\n", info->file_size);
    fmt::print("fps           {}\n", info->fps);
    fmt::print("duration_secs {}\n", info->duration_secs);
    fmt::print("width         {}\n", info->width);
    fmt::print("height        {}\n", info->height);
    fmt::print("total_frames  {}\n", info->total_frames);
    fmt::print("has_audio     {}\n", info->has_audio);
    fmt::print("input_format  {}\n", info->input_format);

    // Needs the finished probe, since the choice depends on the codec and the picture size found
    // there.
    auto options = engine::select_hw_decode(info->codec_name, kavriconverter_lib::find_ffmpeg(settings),
                                            info->file_path, info->width, info->height);
    // An empty list means that no hardware option was chosen, which is a normal result and still
    // exits with 0.
    if (options.empty()) fmt::print("decode        software\n");
    else fmt::print("decode        {}\n", fmt::join(options, " "));
    return 0;
}

kavri_dev::Registration reg("probe", "media information and hardware-decoder choice of a file", run_probe);

}  // namespace
