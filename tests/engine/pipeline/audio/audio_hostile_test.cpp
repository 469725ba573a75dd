// Broken WAV files for the cut and broken movies for the native decoder: clear results, no crash.
#include <gtest/gtest.h>

#include <random>

#include "engine/pipeline/audio.hpp"
#include "engine/pipeline/audio/audio_fixtures.hpp"

namespace eng = kavriconverter_lib::engine;
using namespace audio_test;

namespace {

// Overwrites four bytes in place, lowest first, the order in which RIFF stores its sizes.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = std::uint8_t(v >> (8 * i));
}

// 400 interleaved stereo values make 200 sample frames of 4 bytes, so the file is 44 + 800 = 844
// bytes. The fixed offsets patched below rely on that plain 44-byte header.
Bytes valid_wav(const kavri_test::TempDir& dir) {
    eng::PcmAudio pcm{.samples = std::vector<float>(400, 0.25f), .sample_rate = 8000, .channels = 2};
    EXPECT_TRUE(eng::write_wav(pcm, dir / "valid.wav"));
    return read_bytes(dir / "valid.wav");
}

}  // namespace

TEST(TrimWavHostile, BrokenHeaders) {
    kavri_test::TempDir dir;
    const Bytes good = valid_wav(dir);
    ASSERT_EQ(good.size(), 844u);
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        std::size_t kept_frames;
    };
    Bytes data_past_end = good;
    // Offset 40 holds the data chunk's size. It now claims almost 4 GiB with 800 bytes present,
    // and the cut must stop at the real end.
    put32(data_past_end, 40, 0xFFFFFFF0);
    Bytes odd_data = good;
    odd_data.resize(good.size() - 1);  // half a sample frame at the end
    Bytes huge_chunk = good;
    // Placed between fmt and data, a chunk this long carries the chunk walk past the end before it
    // reaches the data.
    huge_chunk.insert(huge_chunk.begin() + 36, {'j', 'u', 'n', 'k', 0xFF, 0xFF, 0xFF, 0xFF});
    Bytes no_channels = good;
    no_channels.at(22) = 0;
    Bytes short_fmt = Bytes(good.begin(), good.begin() + 30);
    Bytes padded = good;  // an odd-sized chunk before the data is padded to an even size
    // The size field says 3 and leaves out the pad byte. A walk that skipped only 3 bytes would
    // look for the next chunk id one byte early.
    padded.insert(padded.begin() + 36, {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});
    const Case cases[] = {
        {"data size past the end", data_past_end, true, 200},
        {"partial last frame", odd_data, true, 199},
        {"chunk size past the end", huge_chunk, false, 0},
        {"no channels", no_channels, false, 0},
        {"cut inside fmt", short_fmt, false, 0},
        {"padded chunk", padded, true, 200},
        {"empty file", Bytes{}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = dir / "case.wav";
        write_bytes(path, c.bytes);
        // Frames 0 to 1000 at 10 fps span 100 s and the sound lasts 25 ms, so the kept count
        // depends on the damage alone.
        auto status = eng::trim_wav_to_frames(path, 0, 1000, 10);
        ASSERT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().to_string());
        if (c.ok) {
            EXPECT_EQ(fs::file_size(path), 44 + c.kept_frames * 4);
        }
    }
}

TEST(TrimWavHostile, MutatedFiles) {
    kavri_test::TempDir dir;
    const Bytes good = valid_wav(dir);
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = good;
        // The first 48 bytes are the header and one sample frame, where a changed byte matters
        // most.
        for (int k = 0; k < 4; ++k) bytes[rng() % 48] = std::uint8_t(rng());
        if (round % 3 == 0) bytes.resize(rng() % bytes.size());
        fs::path path = dir / "m.wav";
        write_bytes(path, bytes);
        // Start and end are drawn independently, so reversed ranges occur too. A refusal is a fine
        // outcome; only a reported success has its file checked.
        if (eng::trim_wav_to_frames(path, std::uint32_t(rng() % 20), std::uint32_t(rng() % 40), 1 + rng() % 60)) {
            auto wav = read_wav(path);
            ASSERT_TRUE(wav);
            EXPECT_EQ(fs::file_size(path), 44 + wav->samples.size() * 2);
        }
    }
}

TEST(ExtractPcmNativeHostile, MutatedMovies) {
    const Bytes movie = raw_movie({.rate_code = 1, .is_16bit = false, .stereo = true, .compression = 3}, 10, 4);
    std::mt19937 rng(11);
    for (int round = 0; round < 500; ++round) {
        Bytes bytes = movie;
        // The first 8 bytes (signature, version, length) stay intact, so the damage lands in the
        // movie header and tags.
        for (int k = 0; k < 3; ++k) bytes[8 + rng() % (bytes.size() - 8)] = std::uint8_t(rng());
        if (round % 4 == 0) bytes.resize(8 + rng() % (bytes.size() - 8));
        auto pcm = eng::extract_pcm_native(bytes);
        if (pcm) {
            EXPECT_GE(pcm->channels, 1);
            EXPECT_LE(pcm->channels, 2);
            EXPECT_EQ(pcm->samples.size() % pcm->channels, 0u);
        }
        (void)eng::swf_has_audio(bytes);
    }
}
