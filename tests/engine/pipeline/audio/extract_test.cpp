// SWF sound extraction through FFmpeg and natively, over movies made here: FFmpeg's SWF muxer in
// all three container forms, raw PCM streams from the SWF test writer and an ADPCM stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/pipeline/audio.hpp"
#include "engine/pipeline/audio/audio_fixtures.hpp"
#include "engine/swf/swf_container.hpp"
#include "log.hpp"

namespace lib = kavriconverter_lib;
namespace eng = kavriconverter_lib::engine;
namespace swf = kavriconverter_lib::engine::swf;
using namespace audio_test;

namespace {

// FFmpeg's own decode of a file's first audio stream at 48000 Hz stereo, as a WAV.
Wav ffmpeg_reference(const fs::path& input, const fs::path& out) {
    // 48000 Hz stereo is the format the extractions are compared in.
    ffmpeg("-i " + quote(input) + " -vn -acodec pcm_s16le -ar 48000 -ac 2 " + quote(out));
    auto wav = read_wav(out);
    // An unreadable file becomes a Wav without samples, which correlates as 0 with anything, so a
    // comparison fails instead of reading a missing value.
    return wav ? *wav : Wav{};
}

// The signal resampled by FFmpeg to 48000 Hz stereo, for comparing with an extraction.
Wav resampled(const std::vector<std::int16_t>& samples, std::uint32_t rate, int channels, const kavri_test::TempDir& dir) {
    eng::PcmAudio pcm{.samples = {}, .sample_rate = rate, .channels = std::uint16_t(channels)};
    // write_wav scales by 32767 and not 32768, so the written values come out slightly smaller.
    // correlation() is normalised, so this does not matter to the comparison.
    for (std::int16_t s : samples) pcm.samples.push_back(s / 32768.0f);
    EXPECT_TRUE(eng::write_wav(pcm, dir / "signal.wav"));
    // The two file names are the same on each call; only the returned Wav outlasts the next one.
    return ffmpeg_reference(dir / "signal.wav", dir / "signal48.wav");
}

// Gives a test one folder for its own files and a second one as TMPDIR, so that whatever
// temp_files_in finds in the second was left by the code under test. `tmp` must be declared before
// `tmpdir`, whose initialiser reads its path; in the reverse order of destruction the override
// then ends before the folder goes.
struct Private {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    kavri_test::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
};

}  // namespace

// The muxer's MP3 stream from FWS, CWS and ZWS files gives exactly FFmpeg's decode of the FWS file.
TEST(ExtractAudioFfmpeg, SwfMuxerMovieInEveryContainerForm) {
    Private p;
    fs::path made = p.dir / "muxed.swf";
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=12 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
           "-c:a libmp3lame -c:v flv1 " + quote(made));
    // A fatal assertion inside a helper returns from the helper only, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    Bytes fws = read_bytes(made);
    // The two compressed forms are built from these bytes, so they must start out uncompressed.
    ASSERT_EQ(fws.at(0), 'F');
    Wav reference = ffmpeg_reference(made, p.dir / "reference.wav");
    // Two seconds of stereo at 48000 Hz are about 192000 values. The lower bound rules out an
    // empty or stunted reference, against which the exact comparison below would prove little.
    ASSERT_GT(reference.samples.size(), 48000u);
    // Half the interleaved count is the number of sample frames; one channel is enough because
    // only the left one is compared.
    auto sine_ref = sine(48000, 1, reference.samples.size() / 2);

    auto capture = std::make_shared<lib::log::CaptureSink>();
    // Must be in place before the extraction runs, because its log line is checked at the end of
    // each round.
    lib::log::ScopedSink guard(capture);
    const std::pair<const char*, Bytes> forms[] = {
        {"FWS", fws}, {"CWS", tsw::to_cws(fws)}, {"ZWS", tsw::to_zws(fws)}};
    for (const auto& [name, bytes] : forms) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(eng::swf_has_audio(bytes));
        fs::path wav_path = p.dir / (std::string(name) + ".wav");
        auto status = eng::extract_audio_ffmpeg(bytes, wav_path);
        ASSERT_TRUE(status) << status.error().to_string();
        auto wav = read_wav(wav_path);
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->rate, 48000u);
        EXPECT_EQ(wav->channels, 2);
        // Exact equality is possible although MP3 is lossy: the container forms wrap the same MP3
        // data, and decoding it twice gives the same samples.
        EXPECT_EQ(wav->samples, reference.samples);
        auto duration = probe_duration(wav_path);
        ASSERT_TRUE(duration);
        // The tolerance is one movie frame at 12 fps.
        EXPECT_NEAR(*duration, 2.0, 1.0 / 12);
        std::vector<std::int16_t> left;
        // Samples are interleaved left, right, so the even indexes are the left channel.
        for (std::size_t i = 0; i < wav->samples.size(); i += 2) left.push_back(wav->samples[i]);
        // Lossy, with the encoder's delay: compare the shapes at the best lag of the first 2000.
        double best = 0;
        // Dropping the first `lag` samples slides the sound against the sine, and correlation()
        // cuts both to the shorter length. One period of 440 Hz is about 109 samples at 48000 Hz,
        // so 2000 lags cover the phase many times over as well as about 42 ms of delay.
        for (std::size_t lag = 0; lag < 2000; ++lag) {
            std::vector<std::int16_t> shifted(left.begin() + long(lag), left.end());
            best = std::max(best, correlation(shifted, sine_ref));
        }
        EXPECT_GT(best, 0.95) << "the extracted sound is not the muxed sine";
        EXPECT_TRUE(temp_files_in(p.tmp.path()).empty()) << "the temporary SWF copy must be gone";
        EXPECT_TRUE(capture->contains("[Audio] Extracted via ffmpeg -> " + wav_path.string() + " (" +
                                      std::to_string(fs::file_size(wav_path)) + " bytes)"));
    }
}

// Raw streams of every sample size and channel count, through FFmpeg and natively: both follow
// the written sine, the native samples bit for bit, and last as long as the movie.
TEST(ExtractAudio, RawPcmStreams) {
    Private p;
    struct Case {
        const char* name;
        RawFormat format;
    };
    // Compression 0 leaves the byte order open, which makes no difference to 8-bit samples, so
    // that format is tried with them.
    const Case cases[] = {
        {"16-bit mono 22050", {.rate_code = 2, .is_16bit = true, .stereo = false, .compression = 3}},
        {"16-bit stereo 44100", {.rate_code = 3, .is_16bit = true, .stereo = true, .compression = 3}},
        {"8-bit mono 11025", {.rate_code = 1, .is_16bit = false, .stereo = false, .compression = 3}},
        {"8-bit stereo 22050, format 0", {.rate_code = 2, .is_16bit = false, .stereo = true, .compression = 0}},
    };
    // A block holds rate / fps sample frames, rounded down: 2205 at 22050 Hz, but 1102 instead of
    // 1102.5 at 11025 Hz. The sound of that movie is therefore 15 * 1102 = 16530 samples, or
    // 1.4993 s, well within the tolerance of one movie frame.
    constexpr std::uint16_t kFps = 10;
    constexpr int kFrames = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> signal;
        // For 8-bit formats `signal` comes back already reduced to what 8 bits keep, which is what
        // allows the exact comparison below.
        Bytes movie = raw_movie(c.format, kFps, kFrames, &signal);
        const double seconds = double(kFrames) / kFps;

        auto native = eng::extract_pcm_native(movie);
        ASSERT_TRUE(native) << native.error().to_string();
        EXPECT_EQ(native->sample_rate, c.format.rate());
        EXPECT_EQ(native->channels, c.format.channels());
        EXPECT_EQ(native->bits_per_sample, 16);
        ASSERT_EQ(native->samples.size(), signal.size());
        for (std::size_t i = 0; i < signal.size(); ++i) {
            // Equality of floats is sound here because dividing a 16-bit value by 32768 is exact.
            // An 8-bit example: 1000 is reduced to 768 and stored as byte 131, and both 768 /
            // 32768 and (131 - 128) / 128 are 0.0234375.
            ASSERT_EQ(native->samples[i], signal[i] / 32768.0f) << "sample " << i;
        }
        fs::path native_wav = p.dir / "native.wav";
        ASSERT_TRUE(eng::write_wav(*native, native_wav));
        auto native_duration = probe_duration(native_wav);
        ASSERT_TRUE(native_duration);
        EXPECT_NEAR(*native_duration, seconds, 1.0 / kFps);

        fs::path ffmpeg_wav = p.dir / "ffmpeg.wav";
        auto status = eng::extract_audio_ffmpeg(movie, ffmpeg_wav);
        ASSERT_TRUE(status) << status.error().to_string();
        auto wav = read_wav(ffmpeg_wav);
        ASSERT_TRUE(wav);
        EXPECT_NEAR(wav->seconds(), seconds, 1.0 / kFps);
        // The extraction is at 48000 Hz stereo whatever the movie holds, so the written signal
        // goes through FFmpeg's resampler too before the two are compared.
        Wav expected = resampled(signal, c.format.rate(), c.format.channels(), p.dir);
        EXPECT_GT(correlation(wav->samples, expected.samples), 0.99) << "FFmpeg's extraction is not the stream";
        EXPECT_TRUE(temp_files_in(p.tmp.path()).empty());
    }
}

// ADPCM packets from FFmpeg's encoder as stream blocks: FFmpeg decodes them; the native decoder,
// which reads raw sound only, skips them and finds nothing.
TEST(ExtractAudio, AdpcmStream) {
    Private p;
    constexpr std::uint32_t kRate = 22050;
    // The arithmetic: 22 header bits (2 for the code size, 16 for the first sample, 6 less 2 for
    // the step index rounded in) would not fit, so count 2 + 16 + 6 = 24 bits.
    constexpr std::size_t kPacketBytes = 2051;  // 4096 mono samples at 4 bits with their header
    fs::path packets = p.dir / "adpcm.bin";
    // The data muxer writes the packets back to back without any framing, so cutting at a fixed
    // size recovers them.
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=22050:duration=2 -map 0:a -c:a adpcm_swf -f data " +
           quote(packets));
    if (HasFatalFailure()) return;
    Bytes data = read_bytes(packets);
    // The loop below takes whole packets; a shorter last one would send its end iterator past the
    // buffer.
    ASSERT_EQ(data.size() % kPacketBytes, 0u);
    std::vector<Bytes> blocks;
    for (std::size_t at = 0; at < data.size(); at += kPacketBytes) {
        blocks.emplace_back(data.begin() + long(at), data.begin() + long(at + kPacketBytes));
    }
    RawFormat adpcm{.rate_code = 2, .is_16bit = true, .stereo = false, .compression = 1};
    // 4096 samples a block at 22050 Hz is about 5.4 blocks a second: a 5 fps movie.
    Bytes movie = stream_movie(stream_head(adpcm, 4096), blocks, 5);
    // Counted from the samples, not from the movie's frames. Eleven blocks, for example, hold
    // 45056 samples or 2.04 s, while eleven frames at 5 fps run for 2.2 s.
    const double seconds = double(blocks.size() * 4096) / kRate;

    fs::path wav_path = p.dir / "adpcm.wav";
    // The compressed form is handed over here, so the ADPCM stream also passes through
    // decompression.
    auto status = eng::extract_audio_ffmpeg(tsw::to_cws(movie), wav_path);
    ASSERT_TRUE(status) << status.error().to_string();
    auto wav = read_wav(wav_path);
    ASSERT_TRUE(wav);
    EXPECT_NEAR(wav->seconds(), seconds, 1.0 / 5);
    auto duration = probe_duration(wav_path);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, seconds, 1.0 / 5);
    // FFmpeg's sine source has an amplitude of one eighth, hence 0.125; the normalised correlation
    // hardly depends on it.
    Wav expected = resampled(sine(kRate, 1, std::size_t(2 * kRate), 440, 0.125), kRate, 1, p.dir);
    // The limit is lower than for raw streams because 4-bit ADPCM is lossy.
    EXPECT_GT(correlation(wav->samples, expected.samples), 0.95);
    EXPECT_TRUE(temp_files_in(p.tmp.path()).empty());

    auto native = eng::extract_pcm_native(movie);
    ASSERT_FALSE(native);
    // A stream that was skipped gives the same error as a movie without sound, so a caller cannot
    // tell the two apart by this text.
    EXPECT_EQ(native.error().to_string(), "Audio error: No audio data found in SWF");
}

// Which movies have sound, and the no-audio outcomes of both extractions.
TEST(ExtractAudio, MoviesWithoutStreamSound) {
    Private p;
    swf::DefineSound sound;
    sound.id = 1;
    sound.format = 3;
    sound.rate = 2;
    sound.is_16bit = true;
    sound.sample_count = 4;
    // Four 16-bit mono samples take 8 bytes, in line with sample_count.
    sound.data = Bytes(8, 0x10);
    tsw::MovieWriter event_only;
    event_only.add(tsw::encode(sound)).show_frame().end();

    auto head = tsw::encode(stream_head({}, 4), false);
    Bytes nested = tsw::frame_tag(head);
    // A sprite carries its own tag list, which needs its own end tag (code 0) apart from the one
    // that ends the movie.
    auto end_tag = tsw::frame_tag(0, {});
    nested.insert(nested.end(), end_tag.begin(), end_tag.end());
    tsw::MovieWriter sprite_only;
    sprite_only.add(tsw::define_sprite(5, 1, nested)).show_frame().end();

    tsw::MovieWriter blocks_only;
    blocks_only.add(tsw::encode(swf::SoundStreamBlock{Bytes(64, 1)})).show_frame().end();

    struct Case {
        const char* name;
        Bytes movie;
        bool has_audio;
    };
    // `has_audio` is the expected answer of swf_has_audio, not a promise that samples can be
    // extracted: an event sound counts as audio, yet the native decoder, which collects stream
    // blocks, finds nothing in it. The head inside a sprite does not count.
    const Case cases[] = {
        {"no sound tags", silent_movie(), false},
        {"event sound only", event_only.fws(), true},
        {"stream head inside a sprite", sprite_only.fws(), false},
        {"stream blocks without a head", blocks_only.fws(), false},
        {"not an SWF", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eng::swf_has_audio(c.movie), c.has_audio);
        auto native = eng::extract_pcm_native(c.movie);
        ASSERT_FALSE(native);
        // The GIF bytes fail while the container is opened, before there are tags to walk, so
        // their error differs from that of a readable movie without samples.
        if (c.movie[0] == 'G') {
            EXPECT_TRUE(native.error().to_string().starts_with("Audio error: Failed to decompress SWF: "));
        } else {
            EXPECT_EQ(native.error().to_string(), "Audio error: No audio data found in SWF");
        }
        // The event-sound movie is left out because swf_has_audio accepts it, so the no-stream
        // error is not expected there.
        if (!c.has_audio) {
            auto status = eng::extract_audio_ffmpeg(c.movie, p.dir / "none.wav");
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().to_string(), "Audio error: No audio stream in SWF");
            EXPECT_FALSE(fs::exists(p.dir / "none.wav"));
        }
    }
    // The refused movies must not leave a copy behind either.
    EXPECT_TRUE(temp_files_in(p.tmp.path()).empty());
}

// The native walk: blocks before the first head, short blocks, partial frames, compressed
// streams and a later head.
TEST(ExtractPcmNative, BlockRules) {
    const RawFormat stereo16{.rate_code = 3, .is_16bit = true, .stereo = true, .compression = 3};
    const RawFormat mono16{.rate_code = 1, .is_16bit = true, .stereo = false, .compression = 0};
    const RawFormat mp3{.rate_code = 2, .is_16bit = true, .stereo = false, .compression = 2};
    auto block = [](Bytes b) { return tsw::encode(swf::SoundStreamBlock{std::move(b)}); };
    // Read as little-endian 16-bit values: 0x4000 is 16384 or 0.5, 0xC000 is -16384 or -0.5,
    // 0x7FFF is 32767 and 0x8000 is -32768 or -1.0. The fifth value is half a stereo frame and
    // must be dropped.
    Bytes ten = {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0x00, 0x80, 0x11, 0x22};

    tsw::MovieWriter m;
    m.add(block({0x00, 0x40, 0x00, 0x40}))  // before any head
        .add(tsw::encode(stream_head(stereo16, 2), true))
        .add(block({1, 2, 3}))  // shorter than one stereo frame
        .add(block(ten))        // two frames, two bytes dropped
        .add(tsw::encode(stream_head(mp3, 2), false))
        .add(block(Bytes(40, 0x55)))  // compressed: skipped
        .end();
    auto pcm = eng::extract_pcm_native(m.fws());
    ASSERT_TRUE(pcm) << pcm.error().to_string();
    // Only the two whole frames of `ten` remain: the block before the head, the short block and
    // the MP3 block add nothing.
    EXPECT_EQ(pcm->samples, (std::vector<float>{0.5f, -0.5f, 32767 / 32768.0f, -1.0f}));
    EXPECT_EQ(pcm->sample_rate, 44100u) << "the format of the samples kept, not of the skipped MP3 stream";
    EXPECT_EQ(pcm->channels, 2);

    tsw::MovieWriter later;
    later.add(tsw::encode(stream_head(stereo16, 1), true))
        .add(block({0x00, 0x20, 0x00, 0x20}))
        .add(tsw::encode(stream_head(mono16, 1), false))
        .add(block({0x00, 0x10}))
        .end();
    // The ZWS form shows that the native decoder unpacks the container itself.
    pcm = eng::extract_pcm_native(tsw::to_zws(later.fws()));
    ASSERT_TRUE(pcm) << pcm.error().to_string();
    // Samples from both heads are joined as they are, without resampling or mixing: 0x2000 gives
    // 0.25 for left and right, then 0x1000 gives 0.125 from the mono block.
    EXPECT_EQ(pcm->samples, (std::vector<float>{0.25f, 0.25f, 0.125f}));
    // The reported format is that of the later head, since its block was kept too; in the movie
    // above the later head's blocks were skipped and the first format stayed.
    EXPECT_EQ(pcm->sample_rate, 11025u);
    EXPECT_EQ(pcm->channels, 1);
}

// FFmpeg failing, missing or writing too little: the error texts, and never a temporary copy left.
TEST(ExtractAudioFfmpeg, FailuresLeaveNoTemporaryCopy) {
    Private p;
    // Starting from ZWS makes the check of the copy meaningful: an FWS copy can only come from a
    // conversion.
    Bytes movie = tsw::to_zws(raw_movie({}, 10, 3));
    fs::path wav_path = p.dir / "out.wav";
    {
        // Keeps what it was given: the copy it reads must be the FWS form with mode 0600.
        FakeDevFfmpeg fake("cp \"$3\" " + quote(p.dir / "seen.swf") + "; stat -c %a \"$3\" > " +
                           quote(p.dir / "mode") + "; printf '  boom\\n\\n' >&2; exit 1");
        // The script takes its third argument as the input movie, so a change in the order of
        // FFmpeg's arguments shows up here.
        auto status = eng::extract_audio_ffmpeg(movie, wav_path);
        ASSERT_FALSE(status);
        // The script's indent and blank lines on stderr are gone from the message; only the
        // trimmed text follows the prefix.
        EXPECT_EQ(status.error().to_string(), "Audio error: ffmpeg audio extraction failed: boom");
        Bytes seen = read_bytes(p.dir / "seen.swf");
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(std::string(seen.begin(), seen.begin() + 3), "FWS");
        auto file = swf::decompress(movie);
        ASSERT_TRUE(file);
        EXPECT_EQ(seen, *swf::to_fws(*file));
        // Mode 600 lets only the owner read or write the copy; the newline comes from stat.
        EXPECT_EQ(read_bytes(p.dir / "mode"), (Bytes{'6', '0', '0', '\n'}));
        EXPECT_TRUE(temp_files_in(p.tmp.path()).empty());
    }
    // 44 bytes is a WAV header without samples, the smallest output that counts as a success. The
    // zero bytes are accepted, so it is the size that decides here and not the content.
    for (int size : {43, 44}) {
        SCOPED_TRACE(size);
        // The empty loop runs through the script's arguments and leaves the final one, the output
        // path, in `last`.
        FakeDevFfmpeg fake("for last; do :; done; head -c " + std::to_string(size) + " /dev/zero > \"$last\"");
        auto status = eng::extract_audio_ffmpeg(movie, wav_path);
        EXPECT_EQ(status.has_value(), size == 44);
        if (!status) {
            EXPECT_EQ(status.error().to_string(), "Audio error: ffmpeg produced empty audio output");
        }
        EXPECT_TRUE(temp_files_in(p.tmp.path()).empty());
    }
    {
        kavri_test::TempDir empty;
        kavri_test::EnvOverride path("PATH", empty.path().string());
        // Both ways to FFmpeg have to be closed, because the development folder is searched before
        // PATH.
        kavri_test::EnvOverride no_dev("KAVRI_DEV_DIR", (empty.path() / "none").string());
        auto status = eng::extract_audio_ffmpeg(movie, wav_path);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(), "Audio error: Failed to run ffmpeg: No such file or directory (os error 2)");
        EXPECT_TRUE(temp_files_in(p.tmp.path()).empty());
    }
    {
        // No temporary folder: the copy cannot be written.
        kavri_test::EnvOverride missing("TMPDIR", (p.tmp.path() / "missing").string());
        // The copy is written before FFmpeg is run, so this error appears whether or not FFmpeg is
        // installed.
        auto status = eng::extract_audio_ffmpeg(movie, wav_path);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().to_string(),
                  "Audio error: Failed to write temp SWF: No such file or directory (os error 2)");
    }
}
