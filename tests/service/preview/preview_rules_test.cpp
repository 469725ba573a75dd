// Preview sizes and rates, the FFmpeg command lines, sound chunks and nearest sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "preview_fixtures.hpp"

using namespace preview_test;
using service::PreviewSize;

TEST(PreviewRules, SizeCapKeepsSmallSizesAndScalesLargeOnesToEvenSides) {
    // Only a scaled size is rounded, so 641 x 481 keeps its odd sides. For 1000 x 3000 the longer
    // side sets the factor 1280 / 3000, the width comes to 426.67 and ends as the even 426.
    const std::vector<std::pair<PreviewSize, PreviewSize>> cases = {
        {{1920, 1080}, {1280, 720}}, {{1281, 721}, {1280, 720}}, {{1000, 3000}, {426, 1280}},
        {{641, 481}, {641, 481}},    {{1280, 1280}, {1280, 1280}}, {{0, 0}, {1, 1}},
        {{8192, 1}, {1280, 0}},      {{4294967295u, 4294967295u}, {1280, 1280}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(service::preview_size(in.width, in.height), out) << in.width << "x" << in.height;
}

TEST(PreviewRules, RateIsClampedToOneToTwentyFourAndTwelveWhenUnusable) {
    // Comparisons with NaN are false, so a plain clamp would not catch it. Infinity gives 12 as
    // well, not the upper limit of 24.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases = {{0, 12},   {nan, 12}, {-3, 12},          {inf, 12},
                                                          {60, 24},  {0.5, 1},  {23.976, 23.976}, {24, 24}};
    for (const auto& [probed, rate] : cases) EXPECT_EQ(service::preview_rate(probed), rate) << probed;
}

TEST(PreviewRules, SoundChunkHoldsOneFrameOfSampleFrames) {
    EXPECT_EQ(service::audio_chunk_frames(24), 2000u);
    EXPECT_EQ(service::audio_chunk_frames(12), 4000u);
    // 48000 samples a second / 23.976 is 2002.002, and a chunk holds whole sample frames.
    EXPECT_EQ(service::audio_chunk_frames(23.976), 2002u);
    EXPECT_EQ(service::audio_chunk_frames(0.25), 48000u);  // the rate counts as at least 1
}

TEST(PreviewRules, VideoAndAudioCommandLines) {
    const std::vector<std::string> video =
        service::video_preview_args({"-hwaccel", "vaapi"}, "/media/in.mp4", {1280, 720}, 23.976, 2.0);
    // The whole list is compared because order matters to FFmpeg: options apply to the next file
    // named, so the hardware decoding flags and the seek must stand before -i.
    EXPECT_EQ(video, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-hwaccel", "vaapi", "-ss",
                                               "2.000", "-i", "/media/in.mp4", "-an", "-sn", "-dn", "-vf",
                                               "fps=23.976,scale=1280:720:flags=fast_bilinear", "-f", "rawvideo",
                                               "-pix_fmt", "rgba", "pipe:1"}));
    // One frame at 24 fps in seconds; with three decimals it must round up to 0.042, not be cut to
    // 0.041.
    const std::vector<std::string> audio = service::audio_preview_args("/media/in.mp4", 0.0416666);
    EXPECT_EQ(audio, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss", "0.042", "-i",
                                               "/media/in.mp4", "-vn", "-sn", "-dn", "-acodec", "pcm_s16le", "-ar",
                                               "48000", "-ac", "2", "-f", "s16le", "pipe:1"}));
    // A start at 0 (also one that rounds to 0 ms) asks for no seek.
    for (double start : {0.0, 0.0004}) {
        const auto from_start = service::video_preview_args({}, "/media/in.avi", {64, 48}, 24, start);
        EXPECT_EQ(from_start, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i", "/media/in.avi",
                                                        "-an", "-sn", "-dn", "-vf",
                                                        "fps=24.000,scale=64:48:flags=fast_bilinear", "-f",
                                                        "rawvideo", "-pix_fmt", "rgba", "pipe:1"}));
        const auto sound_from_start = service::audio_preview_args("/media/in.avi", start);
        // Five arguments reach just past the input path. With a seek, "-ss" would stand at index 3
        // in place of "-i".
        EXPECT_EQ(std::vector<std::string>(sound_from_start.begin(), sound_from_start.begin() + 5),
                  (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-i", "/media/in.avi"}));
    }
}

TEST(PreviewRules, RelativeAndDashedInputsBecomeAbsolutePaths) {
    const auto args = service::audio_preview_args("-in.mp4", 1);
    // Index 6 holds the path only because the start of 1 adds "-ss" and its value; with a start of
    // 0 the path would be at index 4.
    const std::string input = args[6];
    EXPECT_TRUE(input.starts_with("/")) << input;
    EXPECT_TRUE(input.ends_with("/-in.mp4")) << input;
}

TEST(PreviewRules, NearestSamplingPicksSourcePixelsAndLeavesMissingOnesZero) {
    // 4 x 2 source, pixel value = index, halved to 2 x 1: pixels 0 and 2 of row 0.
    std::vector<std::uint8_t> source;
    // Row 0 holds the values 0 to 3 and row 1 holds 4 to 7, so a result byte tells which source
    // pixel it came from.
    for (std::uint8_t i = 0; i < 8; ++i) source.insert(source.end(), {i, i, i, 255});
    EXPECT_EQ(service::sample_nearest(source, 4, 2, {2, 1}), (std::vector<std::uint8_t>{0, 0, 0, 255, 2, 2, 2, 255}));
    // Doubled to 8 x 4: each source pixel twice across and down.
    const auto doubled = service::sample_nearest(source, 4, 2, {8, 4});
    // The red byte of the last target pixel, x 7 and y 3. Halving both gives source x 3 and y 1,
    // which is pixel 1 * 4 + 3 = 7.
    EXPECT_EQ(doubled[(3 * 8 + 7) * 4], 7);
    // A source shorter than its size claims: the target pixels beyond it stay zero.
    source.resize(5 * 4);
    // Five pixels remain: row 0 and the first of row 1. The other three targets also get alpha 0,
    // so they are transparent rather than black.
    EXPECT_EQ(service::sample_nearest(source, 4, 2, {4, 2}),
              (std::vector<std::uint8_t>{0, 0, 0, 255, 1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255,
                                         0, 0, 0, 0,   0, 0, 0, 0,   0, 0, 0, 0}));
}
