#include "engine/media/hw_encoder.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"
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

bool probe_hw_encoder(const std::filesystem::path& ffmpeg, std::string_view encoder) {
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
    auto run = platform::run_capture(ffmpeg, args);
    if (!run) {
        log::warn(kLogTarget, "[Encoder] {} probe error: {}", encoder, platform::os_error_text(run.error()));
        return false;
    }
    if (!run->status.success()) {
        log::warn(kLogTarget, "[Encoder] {} probe failed — will not use this session: {}", encoder,
                  text::trim(text::utf8_lossy(run->stderr_bytes)));
        return false;
    }
    return true;
}

HwEncoderCaps detect_hw_encoders(const std::filesystem::path& ffmpeg) {
    HwEncoderCaps caps;
    auto run = platform::run_capture(ffmpeg, {"-encoders"});
    if (!run) return caps;
    const std::string listing = text::utf8_lossy(run->stdout_bytes);
    auto passes = [&](std::string_view name) { return listing.contains(name) && probe_hw_encoder(ffmpeg, name); };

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

    if (listing.contains("vp9_qsv")) caps.vp9_qsv = probe_hw_encoder(ffmpeg, "vp9_qsv");
    if (listing.contains("mpeg2_qsv")) caps.mpeg2_qsv = probe_hw_encoder(ffmpeg, "mpeg2_qsv");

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
