// WAV writing, cutting a WAV to a frame range, and the MP3/WAV exports with their validation.
#include <gtest/gtest.h>

#include "engine/pipeline/audio.hpp"
#include "engine/pipeline/audio/audio_fixtures.hpp"

namespace lib = kavriconverter_lib;
namespace eng = kavriconverter_lib::engine;
using namespace audio_test;

namespace {

// The bit depth is fixed at 16. Samples are floats with full scale at 1.0, and values beyond that
// are passed on unchanged so that tests can check clipping.
eng::PcmAudio pcm_of(std::vector<float> samples, std::uint32_t rate = 22050, std::uint16_t channels = 1) {
    return {.samples = std::move(samples), .sample_rate = rate, .channels = channels, .bits_per_sample = 16};
}

// A sine WAV written by FFmpeg (with its LIST chunk before the data).
fs::path ffmpeg_sine_wav(const kavri_test::TempDir& dir, const std::string& name, std::uint32_t rate, int channels,
                         double seconds) {
    // The assertions inside ffmpeg() only leave that helper, so this path is returned even when
    // the encode failed. Callers must check HasFatalFailure() before reading the file.
    fs::path out = dir / name;
    // The generated sine is mono and -ac spreads it over the requested channels. The codec is
    // named explicitly because trim_wav_to_frames accepts only 16-bit PCM.
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
           std::to_string(seconds) + " -ac " + std::to_string(channels) + " -c:a pcm_s16le " + quote(out));
    return out;
}

// Only the FFmpeg path differs from the defaults, which lets a test substitute a program that
// cannot start or that misbehaves.
lib::AppSettings settings_with(const fs::path& ffmpeg) {
    lib::AppSettings settings;
    settings.ffmpeg_path = ffmpeg;
    return settings;
}

}  // namespace

TEST(WriteWav, HeaderAndSampleConversion) {
    kavri_test::TempDir dir;
    fs::path path = dir / "mono.wav";
    // The samples cover scaling, rounding and clipping. 0.5 * 32767 = 16383.5 is cut to 16383, and
    // -1.0 gives -32767. The limit applies after scaling: -2.0 becomes -65534 and then -32768,
    // whereas limiting the float to -1.0 first would give -32767.
    ASSERT_TRUE(eng::write_wav(pcm_of({0.5f, -1.0f, 1.5f, -2.0f, 16384 / 32768.0f, 0.0f}), path));
    Bytes b = read_bytes(path);
    // Six mono samples of two bytes each follow the 44-byte header.
    ASSERT_EQ(b.size(), 44u + 12);
    // The RIFF size is 0x30 = 48, which is 36 header bytes after this field plus 12 data bytes.
    // The explicit length 16 is needed because the literal contains zero bytes, where a plain C
    // string would end.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("RIFF\x30\0\0\0WAVEfmt ", 16));
    EXPECT_EQ(le32(b, 16), 16u);
    auto wav = read_wav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, 1);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->rate, 22050u);
    // 22050 frames a second * 1 channel * 2 bytes.
    EXPECT_EQ(wav->byte_rate, 44100u);
    EXPECT_EQ(wav->block_align, 2);
    EXPECT_EQ(wav->bits, 16);
    EXPECT_EQ(le32(b, 40), 12u);
    EXPECT_EQ(wav->samples, (std::vector<std::int16_t>{16383, -32767, 32767, -32768, 16383, 0}));

    // Writing no samples over the 56-byte file from above must still give a complete header, with
    // no old samples left behind it.
    ASSERT_TRUE(eng::write_wav(pcm_of({}, 48000, 2), path));
    b = read_bytes(path);
    ASSERT_EQ(b.size(), 44u) << "an existing file is truncated";
    EXPECT_EQ(le32(b, 4), 36u);
    EXPECT_EQ(le32(b, 40), 0u);
    // 48000 frames * 2 channels * 2 bytes = 192000 bytes a second; one stereo frame takes 4 bytes.
    EXPECT_EQ(le32(b, 28), 192000u);
    EXPECT_EQ(le16(b, 32), 4);
}

TEST(WriteWav, Failures) {
    kavri_test::TempDir dir;
    fs::create_directories(dir / "folder");
    // A target that cannot be opened, here a folder and below a path with no parent folder, is
    // reported as an IO error. A failure while writing is reported as an audio error instead.
    auto status = eng::write_wav(pcm_of({0.1f}), dir / "folder");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), lib::AppError::Kind::Io);
    status = eng::write_wav(pcm_of({0.1f}), dir / "missing" / "a.wav");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "IO error: No such file or directory (os error 2)");

    // On Linux /dev/full opens normally but refuses every write with "no space left", so this
    // reaches the write path with 80000 bytes of samples.
    status = eng::write_wav(pcm_of(std::vector<float>(40000, 0.25f)), "/dev/full");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Audio error: No space left on device (os error 28)");

    // The RIFF size field holds 36 + data size: beyond it there is no header that does not wrap.
    EXPECT_EQ(*eng::wav_data_bytes(eng::kMaxWavDataBytes / 2), 0xFFFFFFFFu - 37);
    // The argument counts samples, not bytes. The last accepted count gives 4294967258 bytes, and
    // adding 36 still fits in 32 bits. One more sample gives 4294967260, and adding 36 makes
    // exactly 2^32, which would wrap to 0.
    auto too_large = eng::wav_data_bytes(eng::kMaxWavDataBytes / 2 + 1);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "Audio error: WAV data too large: 4294967260 bytes");
}

// The cut keeps the sample frames whose time lies in [start / fps, end / fps).
TEST(TrimWav, KeepsTheFrameRange) {
    kavri_test::TempDir dir;
    fs::path source = ffmpeg_sine_wav(dir, "sine.wav", 48000, 2, 2.0);
    if (HasFatalFailure()) return;
    auto original = read_wav(source);
    ASSERT_TRUE(original);
    ASSERT_EQ(original->samples.size(), 2u * 96000);
    // start and end are video frame numbers at fps; first_frame and frames count audio sample
    // frames, each holding one sample per channel.
    struct Case {
        std::uint32_t start, end;
        double fps;
        std::size_t first_frame, frames;
    };
    // At 24 fps one video frame spans 48000 / 24 = 2000 sample frames, so frame 12 starts at 24000
    // and frame 47 at 94000, leaving 2000 of the 96000.
    const Case cases[] = {
        {0, 48, 24, 0, 96000},       // the whole sound
        {12, 36, 24, 24000, 48000},  // a middle second
        {0, 1000, 24, 0, 96000},     // past the end: to the end
        {47, 1000, 24, 94000, 2000},
        {10, 10, 24, 0, 0},          // empty range
        {20, 5, 24, 0, 0},           // reversed
        {48, 60, 24, 0, 0},          // starts at the end
        {1, 2, 29.97, 1602, 1602},   // ceil(48000 / 29.97) = 1602, ceil(2 * 48000 / 29.97) = 3204
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " @" << c.fps);
        fs::path path = dir / "cut.wav";
        // The trim rewrites the file in place, so each case starts from a fresh copy of the
        // source.
        fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(eng::trim_wav_to_frames(path, c.start, c.end, c.fps));
        auto cut = read_wav(path);
        ASSERT_TRUE(cut);
        // Four bytes hold one 16-bit stereo frame. The exact size also shows that FFmpeg's LIST
        // chunk is not carried over.
        EXPECT_EQ(fs::file_size(path), 44 + c.frames * 4) << "a 44-byte header and the kept samples only";
        EXPECT_EQ(cut->rate, 48000u);
        EXPECT_EQ(cut->channels, 2);
        ASSERT_EQ(cut->samples.size(), c.frames * 2);
        auto from = original->samples.begin() + long(c.first_frame * 2);
        // This overload takes no end for the second range, so the size check above must come
        // first.
        EXPECT_TRUE(std::equal(cut->samples.begin(), cut->samples.end(), from));
        if (c.frames > 0) {
            auto duration = probe_duration(path);
            ASSERT_TRUE(duration);
            EXPECT_NEAR(*duration, c.frames / 48000.0, 1.0 / c.fps);
        }
    }
}

TEST(TrimWav, Failures) {
    kavri_test::TempDir dir;
    fs::path wav = dir / "a.wav";
    ASSERT_TRUE(eng::write_wav(pcm_of({0.1f, 0.2f}), wav));
    // NaN needs its own case because every ordered comparison with it is false, so a test for fps
    // <= 0 alone would let it through.
    for (double fps : {0.0, -24.0, std::nan("")}) {
        auto status = eng::trim_wav_to_frames(wav, 0, 10, fps);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().to_string().starts_with("Audio error: Invalid frame rate for the sound range: "));
    }
    auto missing = eng::trim_wav_to_frames(dir / "none.wav", 0, 10, 24);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Audio error: No such file or directory (os error 2)");

    fs::path float_wav = dir / "float.wav";
    ffmpeg("-f lavfi -i sine=duration=0.1 -c:a pcm_f32le " + quote(float_wav));
    if (HasFatalFailure()) return;
    write_bytes(dir / "text.wav", Bytes{'h', 'e', 'l', 'l', 'o'});
    // One file is a well-formed WAV with 32-bit float samples, the other is not RIFF at all; both
    // must give the same message, naming the file.
    for (const fs::path& bad : {float_wav, dir / "text.wav"}) {
        auto status = eng::trim_wav_to_frames(bad, 0, 10, 24);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(), "Audio error: Not a 16-bit PCM WAV file: " + bad.string());
    }
}

// Both audio outputs decode in FFmpeg and last as long as the WAV; the sidecar replaces an
// existing MP3 beside the video.
TEST(ExportAudio, WavAndMp3Outputs) {
    kavri_test::TempDir dir;
    fs::path wav = ffmpeg_sine_wav(dir, "sound.wav", 48000, 2, 1.5);
    if (HasFatalFailure()) return;
    const lib::AppSettings settings;

    fs::path wav_out = dir / "out.wav";
    ASSERT_TRUE(eng::export_audio(wav, wav_out, false, settings));
    // With the flag false the WAV is copied byte for byte, so even its LIST chunk survives.
    EXPECT_EQ(read_bytes(wav_out), read_bytes(wav));

    fs::path mp3_out = dir / "out.mp3";
    auto status = eng::export_audio(wav, mp3_out, true, settings);
    ASSERT_TRUE(status) << status.error().to_string();
    auto duration = probe_duration(mp3_out);
    ASSERT_TRUE(duration);
    // The tolerance leaves room for MP3 padding, since the format stores whole frames of 1152
    // samples, 24 ms at 48 kHz.
    EXPECT_NEAR(*duration, 1.5, 0.1);

    fs::path video = dir / "clip.mp4";
    write_bytes(dir / "clip.mp3", Bytes{'o', 'l', 'd'});
    // The video itself is never created; only its name is used to derive the sidecar's path.
    auto sidecar = eng::write_sidecar_mp3(wav, video, settings);
    ASSERT_TRUE(sidecar) << sidecar.error().to_string();
    EXPECT_EQ(*sidecar, dir / "clip.mp3");
    // The old file held three bytes, so a size over 1000 shows that it was replaced.
    EXPECT_GT(fs::file_size(*sidecar), 1000u);
    // A video name without an extension gets .mp3 appended.
    auto noext = eng::write_sidecar_mp3(wav, dir / "clip", settings);
    ASSERT_TRUE(noext);
    EXPECT_EQ(*noext, dir / "clip.mp3");

    // A FIFO at the sidecar's name is refused and kept: FFmpeg would wait on it for a reader.
    kavri_test::make_fifo(dir / "piped.mp3");
    std::optional<lib::Result<fs::path>> refused;
    kavri_test::run_releasing_fifos([&] { refused = eng::write_sidecar_mp3(wav, dir / "piped.mp4", settings); },
                                    {dir / "piped.mp3"});
    // The optional must be filled, meaning the call returned, and the result inside it must be an
    // error.
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().to_string(),
              "Job error: The output path is a FIFO, not a regular file: " + (dir / "piped.mp3").string());
    EXPECT_TRUE(fs::is_fifo(dir / "piped.mp3"));
}

TEST(ExportAudio, Failures) {
    kavri_test::TempDir dir;
    fs::path garbage = dir / "garbage.wav";
    write_bytes(garbage, Bytes(4000, 0x5a));
    const lib::AppSettings settings;

    // A WAV output that FFmpeg cannot decode is deleted after the copy.
    fs::path out = dir / "out.wav";
    // The copy does not look at the content, so it succeeds, and the error comes from the
    // validation after it.
    auto status = eng::export_audio(garbage, out, false, settings);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().to_string().starts_with("Audio error: Audio output validation failed: "))
        << status.error().to_string();
    EXPECT_FALSE(status.error().to_string().ends_with("\n"));
    EXPECT_FALSE(fs::exists(out));

    status = eng::export_audio(garbage, dir / "out.mp3", true, settings);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().to_string().starts_with("Audio error: ffmpeg MP3 encode failed: "));

    status = eng::export_audio(dir / "none.wav", out, false, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Audio error: Failed to copy WAV: No such file or directory (os error 2)");
    // A missing destination folder gives the same text as a missing source, so the message does
    // not tell which side failed.
    status = eng::export_audio(garbage, dir / "missing" / "out.wav", false, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Audio error: Failed to copy WAV: No such file or directory (os error 2)");

    // An FFmpeg path that names a folder cannot be started.
    fs::create_directories(dir / "ffmpeg-folder");
    const lib::AppSettings unstartable = settings_with(dir / "ffmpeg-folder");
    status = eng::encode_mp3(garbage, dir / "x.mp3", unstartable);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().to_string().starts_with("Audio error: Failed to run ffmpeg for MP3: "));
    // Here FFmpeg never ran, so nothing is known about the file and it must not be deleted, unlike
    // an output that failed to decode.
    status = eng::validate_audio(garbage, unstartable);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().to_string().starts_with("Audio error: Failed to validate audio output: "));
    EXPECT_TRUE(fs::exists(garbage)) << "a file that was never checked stays";

    // FFmpeg succeeding without writing anything.
    fs::path fake = dir / "fake-ffmpeg";
    std::string script = "#!/bin/sh\nexit 0\n";
    write_bytes(fake, Bytes(script.begin(), script.end()));
    fs::permissions(fake, fs::perms::owner_all);
    // The script exits with 0 but creates no file, so a successful exit status alone must not
    // count as a finished encode.
    status = eng::encode_mp3(garbage, dir / "never.mp3", settings_with(fake));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Audio error: ffmpeg produced empty MP3");
}
