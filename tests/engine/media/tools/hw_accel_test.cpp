/*
 * Checks how a hardware decoder is chosen for a codec, from the helpers that build cache keys,
 * candidate options and probe arguments up to select_hw_decode, which tries the candidates in
 * order and remembers the outcome. The helper tests compare plain values, while the selection
 * tests run a real or fake ffmpeg and count its calls. A count of zero on a repeated request is
 * the evidence that the cache answered. Log lines are collected by a sink installed before the
 * call under test.
 */
#include "engine/media/hw_accel.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "media_fixtures.hpp"
#include "support/fake_ffmpeg.hpp"

namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;
using Options = engine::HwDecodeOptions;

// The cache lives for the process: every test below uses keys of its own.

TEST(HwDecode, KeysAndCandidates) {
    // The key is the trimmed, lower-cased codec plus a size class. Either side above 4096 makes it
    // 8k: a height of 4320 or a width of 4097 does, while 4096x4096 is still normal.
    EXPECT_EQ(engine::hw_decode_cache_key(" H264 ", 1920, 1080), "h264:normal");
    EXPECT_EQ(engine::hw_decode_cache_key("h264", 3840, 4320), "h264:8k");
    EXPECT_EQ(engine::hw_decode_cache_key("h264", 4096, 4096), "h264:normal");
    EXPECT_EQ(engine::hw_decode_cache_key("h264", 4097, 100), "h264:8k");

    // Order matters, as the first candidate that passes its probe wins: cuda, then qsv, then
    // vaapi. The 8k flag adds "-surfaces 12" to the cuda entry alone.
    auto h264_8k = engine::hw_decode_candidates(" H264 ", true);
    ASSERT_EQ(h264_8k.size(), 3u);
    EXPECT_EQ(h264_8k[0], (Options{"-hwaccel", "cuda", "-c:v", "h264_cuvid", "-surfaces", "12"}));
    EXPECT_EQ(h264_8k[1], (Options{"-hwaccel", "qsv", "-c:v", "h264_qsv"}));
    EXPECT_EQ(h264_8k[2], (Options{"-hwaccel", "vaapi"}));
    // Codec names are mapped to the decoder's own spelling: h265 becomes hevc_cuvid, and
    // mpeg2video becomes mpeg2_qsv.
    EXPECT_EQ(engine::hw_decode_candidates("h265", false)[0], (Options{"-hwaccel", "cuda", "-c:v", "hevc_cuvid"}));
    EXPECT_EQ(engine::hw_decode_candidates("mpeg2video", false)[1], (Options{"-hwaccel", "qsv", "-c:v", "mpeg2_qsv"}));
    // A codec without a cuvid or qsv decoder is left with the generic vaapi entry only.
    EXPECT_EQ(engine::hw_decode_candidates("prores", false), (std::vector<Options>{{"-hwaccel", "vaapi"}}));
}

TEST(HwDecode, ProbeArgumentsProveHardwareFramesForGenericHwaccels) {
    std::filesystem::path input = "/media/in.mp4";
    // A named decoder such as h264_cuvid cannot turn into a software one, so decoding a single
    // frame to the null muxer is proof enough.
    EXPECT_EQ(engine::hw_decode_probe_args(input, {"-hwaccel", "cuda", "-c:v", "h264_cuvid"}),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-hwaccel", "cuda", "-c:v", "h264_cuvid",
                                        "-i", "/media/in.mp4", "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"}));
    // A bare -hwaccel lets ffmpeg fall back to software quietly. Asking for vaapi output frames
    // and passing them through hwdownload makes the probe fail unless the frame really was in
    // hardware memory.
    EXPECT_EQ(engine::hw_decode_probe_args(input, {"-hwaccel", "vaapi"}),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-hwaccel", "vaapi",
                                        "-hwaccel_output_format", "vaapi", "-i", "/media/in.mp4", "-map", "0:v:0",
                                        "-frames:v", "1", "-vf", "hwdownload,format=nv12", "-f", "null", "-"}));
}

TEST(HwDecode, SoftwareFallbackOfAHwaccelIsNoProof) {
    kavri_test::TempDir dir;
    auto input = kavri_test::make_h264_mp4(dir.path());
    auto ffmpeg = kavri_test::require_program("ffmpeg");
    // vulkan and auto end with exit code 0 here while decoding in software.
    EXPECT_FALSE(engine::probe_hw_decode(ffmpeg, input, {"-hwaccel", "vulkan"}));
    EXPECT_FALSE(engine::probe_hw_decode(ffmpeg, input, {"-hwaccel", "auto"}));
    // A program that cannot be started counts as a failed probe, not as an error for the caller.
    EXPECT_FALSE(engine::probe_hw_decode("/nonexistent/ffmpeg", input, {"-hwaccel", "vaapi"}));
}

TEST(HwDecode, RealFfmpegWithoutHardwareChoosesSoftwareAndCachesIt) {
    kavri_test::TempDir dir;
    auto input = kavri_test::make_h264_mp4(dir.path());
    kavri_test::FakeFfmpeg passthrough;  // fakes nothing: counts the calls to the real ffmpeg
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    // h264:normal must not have been selected earlier in this process, or the cache would answer
    // and the count below would be 0. The test also expects a machine where none of the three
    // candidates works.
    EXPECT_EQ(engine::select_hw_decode("h264", passthrough.ffmpeg(), input, 320, 240), Options{});
    // One failed probe each for cuda, qsv and vaapi.
    EXPECT_EQ(passthrough.calls().size(), 3u);
    // Apart from the registry's lines for the probe runs, one line under the module's own target.
    std::vector<klog::Record> own;
    for (const klog::Record& record : cap->records())
        if (record.target != "kavriconverter_lib::engine::process_registry") own.push_back(record);
    std::vector<std::string> info;
    for (const klog::Record& record : own)
        if (record.level == klog::Level::Info) info.push_back(record.message);
    EXPECT_EQ(info, (std::vector<std::string>{"[HW Decode] h264:normal uses software decoding"}));
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0].target, "kavriconverter_lib::engine::hw_accel");

    passthrough.clear_calls();
    cap->clear();
    // " H264" at 1920x1080 gives the same key as "h264" at 320x240, so the software result is
    // reused without a probe or a log line.
    EXPECT_EQ(engine::select_hw_decode(" H264", passthrough.ffmpeg(), input, 1920, 1080), Options{});
    EXPECT_TRUE(passthrough.calls().empty());
    EXPECT_TRUE(cap->messages().empty());

    // A new key probes again, but only once, because vaapi is the sole candidate for prores.
    EXPECT_EQ(engine::select_hw_decode("prores", passthrough.ffmpeg(), input, 320, 240), Options{});
    ASSERT_EQ(passthrough.calls().size(), 1u);
    EXPECT_TRUE(passthrough.calls()[0].find("-hwaccel vaapi") != std::string::npos);
    EXPECT_TRUE(cap->contains("[HW Decode] prores:normal uses software decoding"));
}

TEST(HwDecode, FakeHardwareIsChosenInOrderAndCached) {
    kavri_test::TempDir dir;
    auto input = kavri_test::make_h264_mp4(dir.path());
    kavri_test::FakeFfmpeg fake({.hwaccels = "qsv vaapi"});
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    Options qsv{"-hwaccel", "qsv", "-c:v", "vp9_qsv"};
    EXPECT_EQ(engine::select_hw_decode("vp9", fake.ffmpeg(), input, 320, 240), qsv);
    EXPECT_EQ(fake.calls().size(), 2u);  // CUDA fails for real, QSV "works"
    EXPECT_TRUE(cap->contains("[HW Decode] vp9:normal selected: -hwaccel qsv -c:v vp9_qsv"));
    fake.clear_calls();
    EXPECT_EQ(engine::select_hw_decode("VP9", fake.ffmpeg(), input, 320, 240), qsv);
    EXPECT_TRUE(fake.calls().empty());

    // This fake accepts qsv as well, so getting vaapi shows that no qsv entry comes before it for
    // mjpeg.
    EXPECT_EQ(engine::select_hw_decode("mjpeg", fake.ffmpeg(), input, 320, 240), (Options{"-hwaccel", "vaapi"}));

    kavri_test::FakeFfmpeg both({.hwaccels = "cuda qsv"});
    // A width of 5000 selects the 8k class, hence the surfaces option; cuda passes first, so qsv
    // is never probed.
    EXPECT_EQ(engine::select_hw_decode("av1", both.ffmpeg(), input, 5000, 240),
              (Options{"-hwaccel", "cuda", "-c:v", "av1_cuvid", "-surfaces", "12"}));
    EXPECT_EQ(both.calls().size(), 1u);
}

TEST(HwDecode, EmptyCodecNameMeansSoftwareWithoutProbing) {
    kavri_test::FakeFfmpeg fake({.hwaccels = "cuda qsv vaapi"});
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    // The name is empty once trimmed. All three accelerators would pass here, so any probe would
    // show up in the calls or in the result.
    EXPECT_EQ(engine::select_hw_decode("  ", fake.ffmpeg(), "/nonexistent.mp4", 320, 240), Options{});
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(cap->messages().empty());
}
