/*
 * Finds FFmpeg input options that decode a given video in hardware, by trying them on the real
 * file. select_hw_decode is the entry point: it looks in a process-wide cache, and on a miss
 * builds a list of candidates, runs FFmpeg on one frame for each until one succeeds, and stores
 * the outcome. An empty option list stands for software decoding and is cached like any other
 * answer.
 */
#include "engine/media/hw_accel.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "log.hpp"
#include "engine/media/process_registry.hpp"
#include "platform/child_process.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::hw_accel";
constexpr std::uint32_t kNormalLimit = 4096;

std::string trimmed_lower(std::string_view text) { return text::to_lower_ascii(text::trim(text)); }

// A side of exactly 4096 still counts as normal, so 4096x2160 is normal and 7680x4320 is 8K.
bool is_8k(std::uint32_t width, std::uint32_t height) { return width > kNormalLimit || height > kNormalLimit; }

// Gives the stem of FFmpeg's decoder names, such as "mpeg2" for mpeg2_cuvid and mpeg2_qsv. The
// comparison is exact, so callers pass the name through trimmed_lower first.
std::optional<std::string_view> decoder_base(std::string_view codec) {
    if (codec == "h264") return "h264";
    if (codec == "hevc" || codec == "h265") return "hevc";
    if (codec == "av1") return "av1";
    if (codec == "vp9") return "vp9";
    if (codec == "vc1") return "vc1";
    if (codec == "mpeg2video") return "mpeg2";
    return std::nullopt;
}

// The process-wide answers. The lock is never held during a probe.
struct HwDecodeCache {
    std::mutex mutex;
    std::map<std::string, HwDecodeOptions> entries;
};

HwDecodeCache& cache() {
    // Built on first use; the language guarantees that this happens once even when several threads
    // arrive together.
    static HwDecodeCache instance;
    return instance;
}

// A candidate that names no decoder of its own relies on a generic hwaccel.
std::optional<std::string> generic_hwaccel(const HwDecodeOptions& candidate) {
    // {"-hwaccel", "vaapi"} yields "vaapi", while the CUDA and QSV candidates name their decoder
    // after "-c:v" and yield nothing.
    if (std::find(candidate.begin(), candidate.end(), "-c:v") != candidate.end()) return std::nullopt;
    auto it = std::find(candidate.begin(), candidate.end(), "-hwaccel");
    if (it == candidate.end() || std::next(it) == candidate.end()) return std::nullopt;
    return *std::next(it);
}

}  // namespace

// For example, " HEVC " at 7680x4320 becomes "hevc:8k". The input path is not part of the key, so
// later files of the same codec and size class reuse the first answer.
std::string hw_decode_cache_key(std::string_view codec_name, std::uint32_t width, std::uint32_t height) {
    return fmt::format("{}:{}", trimmed_lower(codec_name), is_8k(width, height) ? "8k" : "normal");
}

// The order is the order of preference, as the first working candidate wins. VAAPI is added for
// every codec, so the list is never empty.
std::vector<HwDecodeOptions> hw_decode_candidates(std::string_view codec_name, bool eight_k) {
    std::vector<HwDecodeOptions> candidates;
    std::string codec = trimmed_lower(codec_name);
    if (auto base = decoder_base(codec)) {
        HwDecodeOptions cuda{"-hwaccel", "cuda", "-c:v", fmt::format("{}_cuvid", *base)};
        if (eight_k) {
            cuda.push_back("-surfaces");
            cuda.push_back("12");
        }
        candidates.push_back(std::move(cuda));
        candidates.push_back({"-hwaccel", "qsv", "-c:v", fmt::format("{}_qsv", *base)});
    }
    candidates.push_back({"-hwaccel", "vaapi"});
    return candidates;
}

// Decodes one frame of the first video stream and discards it. The candidate's options must stand
// before "-i" to apply to the input.
std::vector<std::string> hw_decode_probe_args(const std::filesystem::path& input, const HwDecodeOptions& candidate) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), candidate.begin(), candidate.end());
    auto generic = generic_hwaccel(candidate);
    // Keep the frames on the device so that a silent software fall-back fails at hwdownload.
    if (generic) {
        args.push_back("-hwaccel_output_format");
        args.push_back(*generic);
    }
    args.push_back("-i");
    args.push_back(platform::path_arg(input));
    for (const char* arg : {"-map", "0:v:0", "-frames:v", "1"}) args.push_back(arg);
    if (generic) {
        args.push_back("-vf");
        // hwdownload accepts only frames held on a device, and the format filter names the layout
        // in which they are copied back.
        args.push_back("hwdownload,format=nv12");
    }
    for (const char* arg : {"-f", "null", "-"}) args.push_back(arg);
    return args;
}

bool probe_hw_decode(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                     const HwDecodeOptions& candidate) {
    auto run = run_capture_registered(ffmpeg, hw_decode_probe_args(input, candidate));
    // A run that yields no result counts as a failed candidate, just like a non-zero exit, so the
    // search moves on.
    return run && run->status.success();
}

std::optional<HwDecodeOptions> first_working_hw_decode(const std::vector<HwDecodeOptions>& candidates,
                                                       const std::filesystem::path& ffmpeg,
                                                       const std::filesystem::path& input) {
    for (const HwDecodeOptions& candidate : candidates)
        if (probe_hw_decode(ffmpeg, input, candidate)) return candidate;
    return std::nullopt;
}

HwDecodeOptions select_hw_decode(std::string_view codec_name, const std::filesystem::path& ffmpeg,
                                 const std::filesystem::path& input, std::uint32_t width, std::uint32_t height) {
    // Without a codec name there is nothing to key on, so software decoding is returned without a
    // probe or a cache entry.
    if (trimmed_lower(codec_name).empty()) return {};
    const std::string key = hw_decode_cache_key(codec_name, width, height);
    {
        std::lock_guard lock(cache().mutex);
        auto it = cache().entries.find(key);
        // The copy is made before the lock is released, so the caller never holds a reference into
        // the shared map.
        if (it != cache().entries.end()) return it->second;
    }
    std::optional<HwDecodeOptions> found =
        first_working_hw_decode(hw_decode_candidates(codec_name, is_8k(width, height)), ffmpeg, input);
    HwDecodeOptions result = found.value_or(HwDecodeOptions{});
    if (found) log::info(kLogTarget, "[HW Decode] {} selected: {}", key, fmt::join(result, " "));
    else log::info(kLogTarget, "[HW Decode] {} uses software decoding", key);
    {
        // Two threads that miss on the same key may both probe; the later one simply overwrites
        // the entry.
        std::lock_guard lock(cache().mutex);
        cache().entries[key] = result;
    }
    return result;
}

}  // namespace kavriconverter_lib::engine
