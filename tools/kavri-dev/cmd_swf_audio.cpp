// kavri-dev swf-audio FILE.swf OUT.wav|OUT.mp3 [--frames A-B]: the sound of an SWF as a WAV or MP3
// file, extracted through FFmpeg with the native decoder as fall-back, optionally cut to the sound
// of the frames A to B (B excluded) at the SWF's own frame rate.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/audio.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "engine/swf/swf_container.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

namespace lib = kavriconverter_lib;
namespace eng = kavriconverter_lib::engine;
namespace fs = std::filesystem;

constexpr const char* kUsage = "swf-audio FILE.swf OUT.wav|OUT.mp3 [--frames A-B]";

// The sound as the SWF pipeline gets it: FFmpeg first, then the native decoder.
lib::Status extract(const std::vector<std::uint8_t>& swf, const fs::path& wav) {
    auto via_ffmpeg = eng::extract_audio_ffmpeg(swf, wav);
    if (via_ffmpeg) {
        fmt::print("extracted via ffmpeg\n");
        return {};
    }
    // Any FFmpeg failure leads to the native decoder. The FFmpeg error is only printed here; if
    // the native decoder fails as well, its error is the one the caller gets.
    fmt::print("ffmpeg extraction failed ({}), trying native decoder\n", via_ffmpeg.error().to_string());
    auto pcm = eng::extract_pcm_native(swf);
    if (!pcm) return lib::fail(pcm.error());
    fmt::print("native: {} samples, {} Hz, {} channels\n", pcm->samples.size(), pcm->sample_rate, pcm->channels);
    return eng::write_wav(*pcm, wav);
}

int run(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--frames" && i + 1 < args.size()) {
            std::uint32_t first = 0, last = 0;
            if (!kavri_dev::parse_pair(args[++i], '-', first, last)) return kavri_dev::usage_error(kUsage);
            range = std::pair{first, last};
        } else {
            paths.push_back(args[i]);
        }
    }
    if (paths.size() != 2) return kavri_dev::usage_error(kUsage);
    const fs::path input = paths[0];
    const fs::path output = paths[1];
    const auto extension = lib::text::extension(output);
    const bool as_mp3 = extension && lib::text::to_lower_unicode(*extension) == "mp3";
    if (!as_mp3 && !(extension && lib::text::to_lower_unicode(*extension) == "wav")) {
        return kavri_dev::usage_error(kUsage);
    }

    const auto read = kavri_dev::read_swf_input("swf-audio", input);
    if (!read) return 1;
    if (!kavri_dev::output_allowed("swf-audio", input, output)) return 1;
    const std::vector<std::uint8_t>& swf = *read;
    fmt::print("has audio: {}\n", eng::swf_has_audio(swf));
    auto wav = eng::create_temp_file("wav");
    if (!wav) {
        fmt::print(stderr, "{}\n", wav.error().to_string());
        return 1;
    }
    const fs::path& wav_path = *wav->path();
    lib::Status status = extract(swf, wav_path);
    if (status && range) {
        // Frames are placed at the header's rate, or at the run's default rate without one.
        auto file = eng::swf::decompress(swf);
        const double header_fps = file ? file->header.frame_rate_fps() : 0.0;
        const double fps = header_fps > 0 ? header_fps : eng::kFallbackFrameRate;
        status = eng::trim_wav_to_frames(wav_path, range->first, range->second, fps);
        if (status) fmt::print("cut to frames {}-{} at {} fps\n", range->first, range->second, fps);
    }
    if (status) status = eng::export_audio(wav_path, output, as_mp3, lib::AppSettings::defaults());
    wav->remove();
    std::error_code ignored;
    if (!status) {
        fmt::print(stderr, "{}\n", status.error().to_string());
        return 1;
    }
    fmt::print("written {} ({} bytes)\n", lib::text::path_display(output), fs::file_size(output, ignored));
    return 0;
}

kavri_dev::Registration reg("swf-audio", "extract the sound of an SWF into a WAV or MP3 file", run);

}  // namespace
