#include "engine/media/hw_encoder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log.hpp"
#include "engine/media/process_registry.hpp"
#include "platform/child_process.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::encoder";

std::mutex g_caps_mutex;
std::atomic<bool> g_caps_ready{false};
HwEncoderCaps g_caps;  // written once under g_caps_mutex before g_caps_ready is set

std::atomic<bool> g_nvenc_disabled{false};
std::atomic<bool> g_qsv_disabled{false};
std::atomic<bool> g_amf_disabled{false};

std::atomic<bool>* family_flag(std::string_view encoder) {
    if (encoder.contains("nvenc")) return &g_nvenc_disabled;
    if (encoder.contains("qsv")) return &g_qsv_disabled;
    if (encoder.contains("amf")) return &g_amf_disabled;
    return nullptr;
}

}  // namespace

bool is_hw_encoder_name(std::string_view encoder) { return family_flag(encoder) != nullptr; }

bool hw_family_disabled(std::string_view encoder) {
    std::atomic<bool>* flag = family_flag(encoder);
    return flag != nullptr && flag->load();
}

void disable_hw_family(std::string_view encoder) {
    const char* family = nullptr;
    std::atomic<bool>* flag = nullptr;
    if (encoder.contains("nvenc")) {
        family = "NVENC";
        flag = &g_nvenc_disabled;
    } else if (encoder.contains("qsv")) {
        family = "QSV";
        flag = &g_qsv_disabled;
    } else if (encoder.contains("amf")) {
        family = "AMF";
        flag = &g_amf_disabled;
    } else {
        return;
    }
    if (!flag->exchange(true)) {
        log::warn(kLogTarget, "[Encoder] Disabling {} for this session; falling back to software", family);
    }
}

namespace {

// The hardware candidates in the order the detection considers them.
constexpr std::array<std::string_view, 8> kCandidates = {"h264_nvenc", "h264_qsv",  "h264_amf", "hevc_nvenc",
                                                         "hevc_qsv",   "hevc_amf",  "vp9_qsv",  "mpeg2_qsv"};

// One test encode's outcome, not yet reported.
struct EncoderProbe {
    std::optional<std::string> start_error;  // FFmpeg could not be run
    bool passed = false;
    std::string stderr_text;
};

std::vector<std::string> probe_args(std::string_view encoder) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "color=c=black:s=256x256:d=0.04", "-frames:v", "1", "-c:v",
                                     std::string(encoder)};
    if (encoder.contains("nvenc")) {
        args.emplace_back("-gpu");
        args.emplace_back("0");
    }
    args.emplace_back("-f");
    args.emplace_back("null");
    args.emplace_back("-");
    return args;
}

// Encodes one frame with the encoder; its standard error is captured, never shown.
EncoderProbe run_encoder_probe(const std::filesystem::path& ffmpeg, std::string_view encoder) {
    EncoderProbe probe;
    try {
        auto run = run_capture_registered(ffmpeg, probe_args(encoder));
        if (!run) {
            probe.start_error = platform::os_error_text(run.error());
            return probe;
        }
        probe.passed = run->status.success();
        probe.stderr_text = text::utf8_lossy(run->stderr_bytes);
    } catch (const std::exception& e) {
        probe.start_error = e.what();
    }
    return probe;
}

// Logs what the probe found the way a probe run on its own reports it; true when it passed.
bool report_probe(std::string_view encoder, const EncoderProbe& probe) {
    if (probe.start_error) {
        log::warn(kLogTarget, "[Encoder] {} probe error: {}", encoder, *probe.start_error);
        return false;
    }
    if (!probe.stderr_text.empty()) {
        log::debug(kLogTarget, "[Encoder] {} probe output: {}", encoder, probe.stderr_text);
    }
    if (!probe.passed) {
        log::warn(kLogTarget, "[Encoder] {} probe failed — will not use this session: {}", encoder,
                  text::trim(probe.stderr_text));
    }
    return probe.passed;
}

// FFmpeg's encoder list (standard error dropped), or none when FFmpeg cannot be run.
std::optional<std::string> encoder_listing(const std::filesystem::path& ffmpeg) {
    auto run = run_capture_registered(ffmpeg, {"-encoders"});
    if (!run) return std::nullopt;
    return text::utf8_lossy(run->stdout_bytes);
}

// Runs every task on a thread of its own, all at once, and returns when all have ended; a task
// whose thread cannot be started runs here. The tasks do not throw.
void run_side_by_side(const std::vector<std::function<void()>>& tasks) {
    std::vector<std::thread> threads;
    for (const std::function<void()>& task : tasks) {
        try {
            threads.emplace_back(task);
        } catch (const std::system_error&) {
            task();
        }
    }
    for (std::thread& thread : threads) thread.join();
}

struct Detection {
    std::optional<std::string> listing;
    std::array<EncoderProbe, kCandidates.size()> probes;
};

// The encoder listing and every candidate's test encode, all at the same time: the detection
// costs about its slowest run. Only the listed candidates' results are used afterwards.
Detection list_and_probe(const std::filesystem::path& ffmpeg) {
    Detection found;
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] {
        try {
            found.listing = encoder_listing(ffmpeg);
        } catch (const std::exception&) {
            found.listing.reset();
        }
    });
    for (std::size_t i = 0; i < kCandidates.size(); ++i) {
        tasks.emplace_back([&, i] { found.probes[i] = run_encoder_probe(ffmpeg, kCandidates[i]); });
    }
    run_side_by_side(tasks);
    return found;
}

}  // namespace

bool probe_hw_encoder(const std::filesystem::path& ffmpeg, std::string_view encoder) {
    return report_probe(encoder, run_encoder_probe(ffmpeg, encoder));
}

// The results are taken in the family order, so a candidate that an earlier one made
// unnecessary, or that FFmpeg does not list, is neither used nor reported.
HwEncoderCaps detect_hw_encoders(const std::filesystem::path& ffmpeg) {
    HwEncoderCaps caps;
    const Detection found = list_and_probe(ffmpeg);
    if (!found.listing) return caps;
    auto passes = [&](std::string_view name) {
        const auto i = static_cast<std::size_t>(std::find(kCandidates.begin(), kCandidates.end(), name) -
                                                kCandidates.begin());
        return found.listing->contains(name) && report_probe(name, found.probes[i]);
    };

    if (passes("h264_nvenc")) {
        caps.h264_nvenc = true;
        log::info(kLogTarget, "[Encoder] NVENC (h264_nvenc) probed OK — using GPU acceleration");
    } else if (passes("h264_qsv")) {
        caps.h264_qsv = true;
        log::info(kLogTarget, "[Encoder] QSV (h264_qsv) probed OK — using GPU acceleration");
    } else if (passes("h264_amf")) {
        caps.h264_amf = true;
        log::info(kLogTarget, "[Encoder] AMF (h264_amf) probed OK - using GPU acceleration");
    }

    if (passes("hevc_nvenc")) {
        caps.hevc_nvenc = true;
    } else if (passes("hevc_qsv")) {
        caps.hevc_qsv = true;
    } else if (passes("hevc_amf")) {
        caps.hevc_amf = true;
    }
    if (caps.hevc_nvenc || caps.hevc_qsv || caps.hevc_amf) {
        log::info(kLogTarget, "[Encoder] HEVC hardware encoding is available for 8K MP4 output");
    }

    caps.vp9_qsv = passes("vp9_qsv");
    caps.mpeg2_qsv = passes("mpeg2_qsv");

    if (!caps.h264_nvenc && !caps.h264_qsv && !caps.h264_amf) {
        log::info(kLogTarget, "[Encoder] No usable HW encoder, using CPU (libx264)");
    }
    return caps;
}

void hw_encoder_caps_init(const std::filesystem::path& ffmpeg) {
    std::lock_guard lock(g_caps_mutex);
    if (g_caps_ready.load()) return;
    g_caps = detect_hw_encoders(ffmpeg);
    g_caps_ready.store(true);
}

HwEncoderCaps hw_encoder_caps(const std::filesystem::path& ffmpeg) {
    if (!g_caps_ready.load()) hw_encoder_caps_init(ffmpeg);
    return g_caps;
}

namespace hw_encoder_testing {
void reset_hw_encoder_state() {
    std::lock_guard lock(g_caps_mutex);
    g_caps = HwEncoderCaps{};
    g_caps_ready.store(false);
    g_nvenc_disabled.store(false);
    g_qsv_disabled.store(false);
    g_amf_disabled.store(false);
}
}  // namespace hw_encoder_testing

}  // namespace kavriconverter_lib::engine
