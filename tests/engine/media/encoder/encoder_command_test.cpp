/*
 * Checks the FFmpeg argument lists that encoder_args builds for the output formats, without
 * starting FFmpeg. config_for makes a configuration with quality 80 and a fixed output path,
 * encoder_args turns it and a capability set into arguments, and middle cuts off the fixed input
 * part and the path, so that the tables hold only the options under test. Capabilities are passed
 * in by hand, so no hardware is needed. Disabled hardware families are state shared by the whole
 * process, which is why the fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include "encoder_fixtures.hpp"

#include <string>
#include <vector>

#include "engine/media/encoder_command.hpp"
#include "engine/media/hw_encoder.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using Args = std::vector<std::string>;

class EncoderCommand : public ::testing::Test {
protected:
    // A family still disabled by earlier code would make rows that expect a hardware encoder fall
    // through to the next choice.
    void SetUp() override { hw_encoder_testing::reset_hw_encoder_state(); }
    // Needed after the test as well: DisabledFamiliesAreSkipped ends with NVENC, QSV and AMF all
    // switched off.
    void TearDown() override { hw_encoder_testing::reset_hw_encoder_state(); }
};

// The path ends in .bin for every format, so the expected options can only come from the format
// field. Quality 80 comes from make_config and explains the CRF 21 and qscale 7 found throughout
// the tables.
EncoderConfig config_for(OutputFormat format, VideoCodec codec = VideoCodec::H264, std::uint32_t w = 640,
                         std::uint32_t h = 360, bool alpha = false) {
    return encoder_test::make_config("/out/video.bin", format, codec, w, h, alpha, 30.0);
}

// The arguments between the raw-video input part and the output path.
Args middle(const Args& args, bool audio = false) {
    // The raw-video part is 13 arguments, from -y at index 0 to pipe:0 at index 12. An audio file
    // adds -i and its path at 13 and 14, so the options then start at 15. A change to the input
    // part must be followed here.
    const std::size_t start = audio ? 15 : 13;
    // Stops one short of the end to drop the output path. The list must hold at least one argument
    // after the start, or the range would be reversed.
    return Args(args.begin() + static_cast<std::ptrdiff_t>(start), args.end() - 1);
}

// The flags are set by position. A field appended to HwEncoderCaps would keep its default here,
// and the rows that use this set would not cover it.
HwEncoderCaps all_caps() { return {true, true, true, true, true, true, true, true}; }

// The rows agree with two straight lines rounded to the nearest integer: CRF runs from 51 at
// quality 0 to 14 at 100, qscale from 31 to 1. Quality 80 gives 51 - 29.6 = 21.4, so 21, and 31 -
// 24 = 7.
TEST_F(EncoderCommand, QualityMappings) {
    struct Row {
        // Kept as int so that a failure prints a number; a std::uint8_t would be streamed as a
        // character. The cast happens at the call.
        int quality;
        std::uint32_t crf, qs;
    };
    // Quality 255 must give the same result as 100: input above the range is clamped, since
    // following the line further would push CRF below 14 and qscale below 1.
    for (Row row : {Row{0, 51, 31}, Row{1, 51, 31}, Row{50, 33, 16}, Row{75, 23, 9}, Row{80, 21, 7}, Row{100, 14, 1},
                    Row{255, 14, 1}}) {
        EXPECT_EQ(crf_value(static_cast<std::uint8_t>(row.quality)), row.crf) << row.quality;
        EXPECT_EQ(qscale_value(static_cast<std::uint8_t>(row.quality)), row.qs) << row.quality;
    }
}

// Levels follow from 16 x 16 macroblocks per frame and per second, with partial blocks rounded up.
// 1920 x 1080 is 120 x 68 = 8160 blocks, at 30 fps 244800 per second, just inside the 245760 of
// level 4.1; 60 fps doubles that and needs 4.2.
TEST_F(EncoderCommand, H264Levels) {
    EXPECT_EQ(h264_level(1920, 1080, 30), "4.1");
    EXPECT_EQ(h264_level(1920, 1080, 60), "4.2");
    EXPECT_EQ(h264_level(3840, 2160, 30), "5.1");
    EXPECT_EQ(h264_level(3840, 2160, 60), "5.2");
    // 480 x 270 = 129600 macroblocks per frame: the frame size alone already rules out the 5.x
    // levels, and the frame rate then decides between 6.0 and 6.2.
    EXPECT_EQ(h264_level(7680, 4320, 30), "6.0");
    EXPECT_EQ(h264_level(7680, 4320, 120), "6.2");
    // 1024 x 1024 = 1048576 macroblocks. The highest level is the fallback, so the caller still
    // gets a usable string.
    EXPECT_EQ(h264_level(16384, 16384, 1), "6.2");  // more macroblocks than any row allows
    // A frame rate of 0 counts as 1.
    EXPECT_EQ(h264_level(1920, 1080, 0), h264_level(1920, 1080, 1));
    // One macroblock would fit far lower levels, so this pins 4.1 as the lowest level handed out.
    EXPECT_EQ(h264_level(16, 16, 0), "4.1");
}

// One side longer than 4096 is enough, and the area plays no part: 4096 x 4096 is not 8K, while
// 4097 x 100 is, with about a fortieth of the pixels.
TEST_F(EncoderCommand, EightKThreshold) {
    EXPECT_FALSE(is_8k_frame(4096, 2160));
    EXPECT_FALSE(is_8k_frame(4096, 4096));
    EXPECT_TRUE(is_8k_frame(4097, 100));
    EXPECT_TRUE(is_8k_frame(100, 4097));
}

TEST_F(EncoderCommand, InputPartAndOutputLast) {
    auto c = config_for(OutputFormat::Mp4);
    c.fps = 29.97;
    Args args = encoder_args(c, {});
    // Compared as one block because FFmpeg applies options to the next input or output: the raw
    // format, size and rate must all stand before -i pipe:0.
    Args input(args.begin(), args.begin() + 13);
    EXPECT_EQ(input, (Args{"-y", "-loglevel", "warning", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "640x360", "-r",
                           "29.97", "-i", "pipe:0"}));
    EXPECT_EQ(args.back(), "/out/video.bin");

    c.fps = 30.0;
    // Index 10 is the value after -r. A whole rate is written without a decimal part.
    EXPECT_EQ(encoder_args(c, {})[10], "30");
    c.fps = 24000.0 / 1001.0;
    // The rate keeps enough digits to read back as the same double. Rounding to six decimals would
    // give 23.976024, a slightly different rate.
    EXPECT_EQ(encoder_args(c, {})[10], "23.976023976023978");
}

// FFmpeg reads text before a colon as a protocol name, so a relative x:y.mp4 would not be opened
// as a file. Made absolute, it starts with a slash and is taken as a path.
TEST_F(EncoderCommand, PathsAreAbsoluteNativeBytes) {
    auto c = config_for(OutputFormat::Mp4);
    c.output_path = "x:y.mp4";
    // The byte 0xFF never occurs in UTF-8, so any conversion of the path on its way to the
    // argument would alter it or fail.
    c.audio_path = std::string("sound\xff.wav");
    Args args = encoder_args(c, {});
    ASSERT_EQ(args[13], "-i");
    // Compares native() strings, which hold the raw bytes of the path.
    EXPECT_EQ(args[14], (std::filesystem::current_path() / std::string("sound\xff.wav")).native());
    EXPECT_EQ(args.back(), (std::filesystem::current_path() / "x:y.mp4").native());
}

// The one complete list with sound: audio options come after all the video options, directly
// before the output path. Level 4.1 follows from 1920 x 1080 at the 30 fps of config_for.
TEST_F(EncoderCommand, Mp4ExampleWithAudio) {
    auto c = config_for(OutputFormat::Mp4, VideoCodec::H264, 1920, 1080);
    c.audio_path = "/in/sound.wav";
    Args args = encoder_args(c, {});
    EXPECT_EQ(args[14], "/in/sound.wav");
    EXPECT_EQ(middle(args, true),
              (Args{"-c:v", "libx264", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p", "-profile:v", "high",
                    "-level", "4.1", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "192k"}));
}

// One row per choice of the video tables: format, codec, size, alpha, capabilities, video args.
struct VideoRow {
    // Printed on a mismatch, as the only sign of which row failed.
    const char* name;
    OutputFormat format;
    VideoCodec codec;
    std::uint32_t width, height;
    bool alpha;
    HwEncoderCaps caps;
    // Options between the inputs and the output path, as middle returns them; empty when the
    // format adds none.
    Args expected;
};

TEST_F(EncoderCommand, VideoArgumentTable) {
    const HwEncoderCaps none{};
    // Each set gets a single encoder. A row using it shows that this encoder is taken when those
    // preferred to it are missing, while the all_caps rows show which one wins when everything is
    // there.
    HwEncoderCaps nv{}, qsv{}, amf{}, hnv{}, hqsv{}, hamf{};
    nv.h264_nvenc = true;
    qsv.h264_qsv = true;
    amf.h264_amf = true;
    hnv.hevc_nvenc = true;
    hqsv.hevc_qsv = true;
    hamf.hevc_amf = true;
    HwEncoderCaps vp9q{}, m2q{};
    vp9q.vp9_qsv = true;
    m2q.mpeg2_qsv = true;
    // Holds for 1920 x 1080 at 30 fps only, because the level is part of it. The 8K row spells out
    // its own tail with level 6.0.
    const Args tail_h264_1080 = {"-pix_fmt", "yuv420p", "-profile:v", "high", "-level", "4.1", "-movflags", "+faststart"};
    // Takes head by value, so appending to it leaves shared lists such as vp9_sw unchanged for
    // later rows.
    auto with = [](Args head, const Args& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Args hevc_tail = {"-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-movflags", "+faststart"};
    // With libvpx, -b:v 0 is what turns -crf into pure constant quality; with another bitrate, CRF
    // would only be a limit on quality.
    const Args vp9_sw = {"-c:v", "libvpx-vp9", "-crf", "21", "-b:v", "0", "-deadline", "good", "-cpu-used", "2",
                         "-row-mt", "1", "-auto-alt-ref", "1", "-lag-in-frames", "25"};
    // The 8K variant trades compression for speed and memory: a faster -cpu-used, and no
    // look-ahead or alternate reference frames, which would hold many huge frames at once.
    // -tile-columns is a base-2 logarithm, so 3 asks for up to 8 columns.
    const Args vp9_8k = {"-c:v", "libvpx-vp9", "-crf", "21", "-b:v", "0", "-deadline", "good", "-cpu-used", "6",
                         "-row-mt", "1", "-auto-alt-ref", "0", "-lag-in-frames", "0", "-tile-columns", "3",
                         "-threads", "4"};
    // Left out of the MKV and WebM rows with alpha, because yuv420p has no alpha plane and would
    // drop the transparency.
    const Args yuv = {"-pix_fmt", "yuv420p"};

    // Some rows carry capabilities that must not count: "mp4 hevc sw" has only H.264 NVENC and
    // "mpeg sw" only H.264 QSV, and both stay in software. HEVC NVENC at 8K uses preset p2 when it
    // replaces H.264, but p4 when HEVC itself was asked for; the low-latency options are the same
    // in both.
    const std::vector<VideoRow> rows = {
        // mp4, H.264, normal frame: NVENC > QSV > AMF > libx264.
        {"mp4 h264 sw", OutputFormat::Mp4, VideoCodec::H264, 1920, 1080, false, none,
         with({"-c:v", "libx264", "-preset", "fast", "-crf", "21"}, tail_h264_1080)},
        {"mp4 h264 nvenc", OutputFormat::Mp4, VideoCodec::H264, 1920, 1080, false, all_caps(),
         with({"-c:v", "h264_nvenc", "-preset", "p4", "-cq", "21", "-gpu", "0"}, tail_h264_1080)},
        {"mp4 h264 qsv", OutputFormat::Mp4, VideoCodec::H264, 1920, 1080, false, qsv,
         with({"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "21"}, tail_h264_1080)},
        {"mp4 h264 amf", OutputFormat::Mp4, VideoCodec::H264, 1920, 1080, false, amf,
         with({"-c:v", "h264_amf", "-quality", "balanced", "-rc", "qvbr", "-qvbr_quality_level", "21"},
              tail_h264_1080)},
        // H.264 caps do not count at 8K; HEVC hardware does.
        {"mp4 h264 8k sw", OutputFormat::Mp4, VideoCodec::H264, 7680, 4320, false, nv,
         {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "21", "-pix_fmt", "yuv420p", "-profile:v", "high",
          "-level", "6.0", "-movflags", "+faststart", "-tune", "zerolatency", "-threads", "4"}},
        {"mp4 h264 8k hevc_nvenc", OutputFormat::Mp4, VideoCodec::H264, 7680, 4320, false, all_caps(),
         {"-c:v", "hevc_nvenc", "-preset", "p2", "-cq", "21", "-gpu", "0", "-tune", "ll", "-rc-lookahead", "0",
          "-multipass", "disabled", "-surfaces", "4", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-movflags",
          "+faststart"}},
        {"mp4 h264 8k hevc_qsv", OutputFormat::Mp4, VideoCodec::H264, 4097, 100, false, hqsv,
         with({"-c:v", "hevc_qsv", "-preset", "fast", "-global_quality", "21"}, hevc_tail)},
        {"mp4 h264 8k hevc_amf", OutputFormat::Mp4, VideoCodec::H264, 100, 4097, false, hamf,
         with({"-c:v", "hevc_amf", "-quality", "speed", "-rc", "qvbr", "-qvbr_quality_level", "21"}, hevc_tail)},
        // HEVC at any size.
        {"mp4 hevc sw", OutputFormat::Mp4, VideoCodec::Hevc, 640, 360, false, nv,
         with({"-c:v", "libx265", "-preset", "fast", "-crf", "21"}, hevc_tail)},
        {"mp4 hevc nvenc", OutputFormat::Mp4, VideoCodec::Hevc, 640, 360, false, hnv,
         with({"-c:v", "hevc_nvenc", "-preset", "p4", "-cq", "21", "-gpu", "0"}, hevc_tail)},
        {"mp4 hevc nvenc 8k", OutputFormat::Mp4, VideoCodec::Hevc, 7680, 4320, false, hnv,
         with({"-c:v", "hevc_nvenc", "-preset", "p4", "-cq", "21", "-gpu", "0", "-tune", "ll", "-rc-lookahead", "0",
               "-multipass", "disabled", "-surfaces", "4"},
              hevc_tail)},
        {"mp4 hevc qsv", OutputFormat::Mp4, VideoCodec::Hevc, 640, 360, false, hqsv,
         with({"-c:v", "hevc_qsv", "-preset", "medium", "-global_quality", "21"}, hevc_tail)},
        {"mp4 hevc amf", OutputFormat::Mp4, VideoCodec::Hevc, 640, 360, false, hamf,
         with({"-c:v", "hevc_amf", "-quality", "balanced", "-rc", "qvbr", "-qvbr_quality_level", "21"}, hevc_tail)},
        // Software-only codecs: no profile, no tag, never hardware.
        {"mp4 vp9", OutputFormat::Mp4, VideoCodec::Vp9, 640, 360, false, all_caps(),
         {"-c:v", "libvpx-vp9", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}},
        {"mp4 prores", OutputFormat::Mp4, VideoCodec::ProRes, 640, 360, false, all_caps(),
         {"-c:v", "prores_ks", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}},
        {"mp4 xvid 8k", OutputFormat::Mp4, VideoCodec::Xvid, 7680, 4320, false, all_caps(),
         {"-c:v", "mpeg4", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}},
        // Fixed formats.
        {"avi", OutputFormat::Avi, VideoCodec::Hevc, 640, 360, true, all_caps(),
         {"-c:v", "mpeg4", "-qscale:v", "7", "-pix_fmt", "yuv420p"}},
        {"avi_alpha", OutputFormat::AviAlpha, VideoCodec::H264, 640, 360, true, all_caps(),
         {"-c:v", "rawvideo", "-pix_fmt", "rgba"}},
        {"mov", OutputFormat::Mov, VideoCodec::H264, 640, 360, false, all_caps(),
         {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"}},
        {"wmv", OutputFormat::Wmv, VideoCodec::H264, 640, 360, false, all_caps(),
         {"-c:v", "msmpeg4v3", "-qscale:v", "7", "-pix_fmt", "yuv420p"}},
        {"gif", OutputFormat::Gif, VideoCodec::H264, 640, 360, true, all_caps(),
         {"-vf",
          "split[s0][s1];[s0]palettegen=stats_mode=single:max_colors=256[p];[s1][p]paletteuse=new=1:dither=bayer:"
          "bayer_scale=5",
          "-loop", "0"}},
        {"png_seq", OutputFormat::PngSeq, VideoCodec::H264, 640, 360, false, none, {"-compression_level", "3"}},
        {"bmp_seq", OutputFormat::BmpSeq, VideoCodec::H264, 640, 360, false, none, {"-compression_level", "3"}},
        {"jpg_seq", OutputFormat::JpgSeq, VideoCodec::H264, 640, 360, false, all_caps(), {}},
        {"tiff_seq", OutputFormat::TiffSeq, VideoCodec::H264, 640, 360, false, none, {}},
        {"mp3", OutputFormat::Mp3, VideoCodec::H264, 640, 360, false, all_caps(), {}},
        {"wav", OutputFormat::Wav, VideoCodec::H264, 640, 360, false, none, {}},
        // flv and 3gp: H.264 selection without a size test.
        {"flv sw", OutputFormat::Flv, VideoCodec::Hevc, 7680, 4320, false, none,
         {"-c:v", "libx264", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p", "-profile:v", "high", "-level",
          "6.0"}},
        {"flv nvenc", OutputFormat::Flv, VideoCodec::H264, 1920, 1080, false, nv,
         {"-c:v", "h264_nvenc", "-preset", "p4", "-cq", "21", "-gpu", "0", "-pix_fmt", "yuv420p", "-profile:v",
          "high", "-level", "4.1"}},
        {"3gp qsv", OutputFormat::ThreeGp, VideoCodec::H264, 640, 360, false, qsv,
         {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "21", "-pix_fmt", "yuv420p", "-profile:v",
          "baseline", "-f", "3gp"}},
        {"3gp amf", OutputFormat::ThreeGp, VideoCodec::H264, 640, 360, false, amf,
         {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "qvbr", "-qvbr_quality_level", "21", "-pix_fmt",
          "yuv420p", "-profile:v", "baseline", "-f", "3gp"}},
        {"3gp sw", OutputFormat::ThreeGp, VideoCodec::H264, 640, 360, false, none,
         {"-c:v", "libx264", "-preset", "fast", "-crf", "21", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-f",
          "3gp"}},
        // VP9 for mkv and webm, alpha decides the pixel format.
        {"mkv", OutputFormat::Mkv, VideoCodec::H264, 640, 360, false, none, with(vp9_sw, yuv)},
        {"mkv alpha", OutputFormat::Mkv, VideoCodec::H264, 640, 360, true, none, vp9_sw},
        {"mkv 8k", OutputFormat::Mkv, VideoCodec::H264, 7680, 4320, false, none, with(vp9_8k, yuv)},
        {"mkv vp9_qsv", OutputFormat::Mkv, VideoCodec::H264, 640, 360, false, vp9q,
         {"-c:v", "vp9_qsv", "-preset", "medium", "-global_quality", "21", "-pix_fmt", "yuv420p"}},
        {"webm", OutputFormat::WebM, VideoCodec::H264, 640, 360, false, none, with(with(vp9_sw, yuv), {"-f", "webm"})},
        {"webm alpha", OutputFormat::WebM, VideoCodec::H264, 640, 360, true, none, with(vp9_sw, {"-f", "webm"})},
        {"webm alpha vp9_qsv", OutputFormat::WebM, VideoCodec::H264, 640, 360, true, vp9q,
         {"-c:v", "vp9_qsv", "-preset", "medium", "-global_quality", "21", "-f", "webm"}},
        // MPEG-2.
        {"mpeg sw", OutputFormat::Mpeg, VideoCodec::H264, 720, 576, false, qsv,
         {"-c:v", "mpeg2video", "-qscale:v", "7", "-pix_fmt", "yuv420p"}},
        {"mpeg qsv", OutputFormat::Mpeg, VideoCodec::H264, 720, 576, false, m2q,
         {"-c:v", "mpeg2_qsv", "-preset", "medium", "-global_quality", "7", "-pix_fmt", "yuv420p"}},
    };
    // Frame rate and quality are equal for all rows, so a difference between two rows comes from
    // the fields of VideoRow alone.
    for (const VideoRow& row : rows) {
        auto c = config_for(row.format, row.codec, row.width, row.height, row.alpha);
        EXPECT_EQ(middle(encoder_args(c, row.caps)), row.expected) << row.name;
    }
}

// Sweeps 17 formats, 5 codecs, both alpha values and two capability sets, 340 combinations, and
// compares lists with each other instead of with fixed text. A format that begins to read a
// setting it used to ignore fails here even if the table above has no row for it.
TEST_F(EncoderCommand, CodecAndAlphaMatterOnlyWhereUsed) {
    // Written out by hand, so a new format is covered only once it is added here.
    const OutputFormat formats[] = {OutputFormat::Mp4,    OutputFormat::Avi,    OutputFormat::AviAlpha,
                                    OutputFormat::Mov,    OutputFormat::Flv,    OutputFormat::Wmv,
                                    OutputFormat::Mkv,    OutputFormat::Gif,    OutputFormat::WebM,
                                    OutputFormat::PngSeq, OutputFormat::BmpSeq, OutputFormat::JpgSeq,
                                    OutputFormat::TiffSeq, OutputFormat::Mp3,   OutputFormat::Wav,
                                    OutputFormat::Mpeg,   OutputFormat::ThreeGp};
    const VideoCodec codecs[] = {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Vp9, VideoCodec::ProRes,
                                 VideoCodec::Xvid};
    for (OutputFormat f : formats) {
        for (VideoCodec codec : codecs) {
            for (bool alpha : {false, true}) {
                for (const HwEncoderCaps& caps : {HwEncoderCaps{}, all_caps()}) {
                    Args args = encoder_args(config_for(f, codec, 640, 360, alpha), caps);
                    // 13 input arguments plus the output path is the minimum, reached by formats
                    // such as JpgSeq that add no options. The assertion also protects the index
                    // below.
                    ASSERT_GE(args.size(), 14u);
                    EXPECT_EQ(args[12], "pipe:0");
                    EXPECT_EQ(args.back(), "/out/video.bin");
                    // Only MP4 lets the codec setting choose the encoder; elsewhere the result
                    // must equal the one for H.264.
                    if (f != OutputFormat::Mp4) {
                        EXPECT_EQ(args, encoder_args(config_for(f, VideoCodec::H264, 640, 360, alpha), caps));
                    }
                    // Only MKV and WebM look at alpha. AviAlpha is not excepted: it writes rgba
                    // whatever the flag says.
                    if (f != OutputFormat::Mkv && f != OutputFormat::WebM) {
                        EXPECT_EQ(args, encoder_args(config_for(f, codec, 640, 360, false), caps));
                    }
                }
            }
        }
    }
}

TEST_F(EncoderCommand, AudioArgumentTable) {
    struct Row {
        OutputFormat format;
        Args audio;
    };
    // An empty list means that the sound is ignored. WebM fixes the rate at 48000 because Opus
    // does not accept 44100, while FLV and MPEG are resampled to 44100.
    const std::vector<Row> rows = {
        {OutputFormat::Gif, {}},
        {OutputFormat::PngSeq, {}},
        {OutputFormat::BmpSeq, {}},
        {OutputFormat::JpgSeq, {}},
        {OutputFormat::TiffSeq, {}},
        {OutputFormat::WebM, {"-c:a", "libopus", "-b:a", "128k", "-ar", "48000"}},
        {OutputFormat::Avi, {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {OutputFormat::Flv, {"-c:a", "libmp3lame", "-b:a", "192k", "-ar", "44100"}},
        {OutputFormat::AviAlpha, {"-c:a", "pcm_s16le"}},
        {OutputFormat::Wmv, {"-c:a", "wmav2", "-b:a", "192k"}},
        {OutputFormat::Mpeg, {"-c:a", "mp2", "-b:a", "192k", "-ar", "44100"}},
        {OutputFormat::ThreeGp, {"-c:a", "aac", "-b:a", "64k"}},
        {OutputFormat::Mp4, {"-c:a", "aac", "-b:a", "192k"}},
        {OutputFormat::Mov, {"-c:a", "aac", "-b:a", "192k"}},
        {OutputFormat::Mkv, {"-c:a", "aac", "-b:a", "192k"}},
        {OutputFormat::Mp3, {"-c:a", "aac", "-b:a", "192k"}},
        {OutputFormat::Wav, {"-c:a", "aac", "-b:a", "192k"}},
    };
    for (const Row& row : rows) {
        auto c = config_for(row.format);
        // The list without sound is the baseline; adding a file may only append to it.
        Args silent = middle(encoder_args(c, {}));
        c.audio_path = "/in/a.wav";
        Args with_audio = encoder_args(c, {});
        // The second input is present even for GIF and the image sequences, which then use none of
        // it.
        EXPECT_EQ(with_audio[13], "-i");
        EXPECT_EQ(with_audio[14], "/in/a.wav");
        Args mid = middle(with_audio, true);
        // Must hold before the iterators below step silent.size() places into mid.
        ASSERT_GE(mid.size(), silent.size());
        EXPECT_EQ(Args(mid.begin(), mid.begin() + static_cast<std::ptrdiff_t>(silent.size())), silent);
        // What is left after the video options is the audio part. For GIF, both lists hold the
        // same four arguments and nothing remains.
        EXPECT_EQ(Args(mid.begin() + static_cast<std::ptrdiff_t>(silent.size()), mid.end()), row.audio)
            << static_cast<int>(row.format);
    }
}

// An encoder name from the other codec, even a hardware one, gets the generic -crf form.
TEST_F(EncoderCommand, QualityArgsKnowOnlyTheirOwnFamily) {
    Args a;
    h264_quality_args(a, "hevc_nvenc", 80);
    EXPECT_EQ(a, (Args{"-crf", "21"}));
    // Emptied between calls so that each expectation sees the options of one call.
    a.clear();
    hevc_quality_args(a, "h264_qsv", 80);
    EXPECT_EQ(a, (Args{"-crf", "21"}));
    a.clear();
    // Quality 50 maps to 33, the same CRF scale as in QualityMappings, here passed as the QVBR
    // level.
    hevc_quality_args(a, "hevc_amf", 50);
    EXPECT_EQ(a, (Args{"-rc", "qvbr", "-qvbr_quality_level", "33"}));
}

// The calls add up: each one removes a further family while all_caps still reports every encoder,
// so the choice moves from NVENC to QSV to AMF and then to software.
TEST_F(EncoderCommand, DisabledFamiliesAreSkipped) {
    disable_hw_family("h264_nvenc");
    auto c = config_for(OutputFormat::Mp4, VideoCodec::H264, 1920, 1080);
    EXPECT_EQ(video_encoder_of(encoder_args(c, all_caps())), "h264_qsv");
    disable_hw_family("hevc_qsv");  // the whole QSV family
    EXPECT_EQ(video_encoder_of(encoder_args(c, all_caps())), "h264_amf");
    // MPEG-2 and VP9 have QSV as their only hardware choice in these tables, so losing that family
    // sends them straight to software.
    EXPECT_EQ(video_encoder_of(encoder_args(config_for(OutputFormat::Mpeg), all_caps())), "mpeg2video");
    EXPECT_EQ(video_encoder_of(encoder_args(config_for(OutputFormat::WebM), all_caps())), "libvpx-vp9");
    disable_hw_family("h264_amf");
    EXPECT_EQ(video_encoder_of(encoder_args(config_for(OutputFormat::Flv), all_caps())), "libx264");
    // Disabling by H.264 or HEVC name acts on the family, so HEVC has no hardware left either.
    EXPECT_EQ(video_encoder_of(encoder_args(config_for(OutputFormat::Mp4, VideoCodec::Hevc), all_caps())), "libx265");
}

// Leaves video_codec untouched, which is what makes video_codec_for fall back to the default of
// the format.
ConvertSettings settings_of(OutputFormat format) {
    ConvertSettings settings;
    settings.output_format = format;
    return settings;
}

TEST(VideoCodecFor, SettingsCodecElseTheFormatsDefault) {
    const std::pair<OutputFormat, VideoCodec> cases[] = {
        {OutputFormat::Avi, VideoCodec::Xvid}, {OutputFormat::AviAlpha, VideoCodec::Xvid},
        {OutputFormat::Mov, VideoCodec::ProRes}, {OutputFormat::Mkv, VideoCodec::Vp9},
        {OutputFormat::WebM, VideoCodec::Vp9},  {OutputFormat::Mp4, VideoCodec::H264},
        {OutputFormat::Gif, VideoCodec::H264},  {OutputFormat::ThreeGp, VideoCodec::H264},
    };
    for (auto [format, codec] : cases) EXPECT_EQ(video_codec_for(settings_of(format)), codec);
    // An explicit codec wins over the default, Xvid for AVI. encoder_args ignores it for that
    // format all the same, as the sweep above shows.
    ConvertSettings chosen = settings_of(OutputFormat::Avi);
    chosen.video_codec = VideoCodec::Hevc;
    EXPECT_EQ(video_codec_for(chosen), VideoCodec::Hevc);
}

TEST_F(EncoderCommand, VideoEncoderOfNeverTakesTheLastArgument) {
    // The first -c:v counts, not the later one.
    EXPECT_EQ(video_encoder_of({"-i", "x", "-c:v", "libx264", "-c:v", "mpeg4", "out"}), "libx264");
    // A flag in last place has no value after it; the result is empty instead of a read past the
    // end.
    EXPECT_EQ(video_encoder_of({"-i", "x", "-c:v"}), "");
    // GIF is made with a filter and has no -c:v at all, so callers must expect an empty name.
    EXPECT_EQ(video_encoder_of(encoder_args(config_for(OutputFormat::Gif), {})), "");
}

}  // namespace
