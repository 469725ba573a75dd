/*
 * Checks how a source's sound is pulled into a WAV file by an FFmpeg process. extract_audio_args
 * is compared as a pure function, then extract_audio_track is run on small generated clips and its
 * output probed. The failure cases separate an FFmpeg that ran and refused from one that could not
 * be found.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/pipeline/generic_decoder.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::TempDir;

TEST(AudioTrack, ArgumentLists) {
    // Relative names are expected back as absolute paths.
    const std::string in = (fs::current_path() / "in.mp4").native();
    const std::string out = (fs::current_path() / "out.wav").native();
    const std::vector<std::string> tail{"-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-f", "wav", out};
    std::vector<std::string> plain{"-y", "-loglevel", "warning", "-i", in};
    plain.insert(plain.end(), tail.begin(), tail.end());
    EXPECT_EQ(extract_audio_args("in.mp4", "out.wav", 0, std::nullopt), plain);
    // A duration of zero counts as no limit: it adds no -t, just like an absent one.
    EXPECT_EQ(extract_audio_args("in.mp4", "out.wav", 0, 0.0), plain);

    // The start goes before -i, where FFmpeg seeks in the input, and the duration after it. Times
    // are printed with six decimals, so 1/3 becomes 0.333333.
    std::vector<std::string> trimmed{"-y", "-loglevel", "warning", "-ss", "1.250000", "-i", in, "-t", "0.333333"};
    trimmed.insert(trimmed.end(), tail.begin(), tail.end());
    EXPECT_EQ(extract_audio_args("in.mp4", "out.wav", 1.25, 1.0 / 3), trimmed);
}

TEST(AudioTrack, WritesA44100HzStereoWavOfTheTrimmedRange) {
    TempDir dir;
    for (const fs::path& source : {kavri_test::make_h264_mp4(dir.path()), kavri_test::make_audio_m4a(dir.path())}) {
        SCOPED_TRACE(source);
        const fs::path wav = dir / (source.stem().native() + ".wav");
        auto result = extract_audio_track(kavri_test::real_ffmpeg(), source, wav, 0.25, 0.5);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(kavri_test::probe_streams(wav, "codec_name,sample_rate,channels"), "pcm_s16le,44100,2\n");
        // 16-bit stereo at 44100 Hz: 0.5 s is 88200 bytes of samples after the header.
        const auto size = fs::file_size(wav);
        EXPECT_GE(size, 88200u);
        // The upper bound catches a trim that was ignored: the slack covers a header, not another
        // stretch of sound.
        EXPECT_LT(size, 88200u + 4096u);
    }
}

TEST(AudioTrack, ASilentSourceFailsWithFfmpegsMessage) {
    TempDir dir;
    const fs::path silent = kavri_test::make_silent_mkv(dir.path());
    auto result = extract_audio_track(kavri_test::real_ffmpeg(), silent, dir / "out.wav", 0, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Audio);
    const std::string text = result.error().to_string();
    const std::string prefix = "Audio error: FFmpeg audio extraction failed: ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // FFmpeg's message must be present but bounded, and its trailing newline removed.
    EXPECT_GT(text.size(), prefix.size());
    EXPECT_LE(text.size(), prefix.size() + 500 * 4);
    EXPECT_NE(text.back(), '\n');
}

TEST(AudioTrack, MissingFfmpegIsNotFound) {
    TempDir dir;
    // in.mp4 was never created either, so the error kind shows that the missing program is what
    // gets reported.
    auto result = extract_audio_track(kavri_test::missing_ffmpeg(dir), dir / "in.mp4", dir / "out.wav", 0, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::FfmpegNotFound);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
