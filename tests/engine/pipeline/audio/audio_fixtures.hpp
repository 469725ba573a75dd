// Fixtures for the sound tests: sine signals, SWF movies with stream sound, WAV reading, ffprobe
// durations and fake FFmpeg scripts found through the development folder (file and FFmpeg helpers
// come from the video fixtures).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/media/tools/env_override.hpp"
#include "engine/media/video/video_fixtures.hpp"
#include "platform/child_process.hpp"
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace audio_test {

namespace fs = std::filesystem;
namespace tsw = kavri_test::swf;
using Bytes = std::vector<std::uint8_t>;

using video_test::ffmpeg;
using video_test::quote;
using video_test::read_bytes;
using video_test::write_bytes;

// The duration ffprobe reports for the first audio stream (seconds), or none.
inline std::optional<double> probe_duration(const fs::path& file) {
    fs::path exe = kavri_test::require_program("ffprobe");
    auto run = kavriconverter_lib::platform::run_capture(
        exe, {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of", "csv=p=0",
              file.string()});
    if (!run || !run->status.success()) return std::nullopt;
    try {
        return std::stod(run->stdout_bytes);
    } catch (...) {
        return std::nullopt;
    }
}

// A WAV file as read back: its format fields and 16-bit samples.
struct Wav {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t byte_rate = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits = 0;
    std::vector<std::int16_t> samples;
    double seconds() const { return channels && rate ? double(samples.size()) / channels / rate : 0; }
};

inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
inline std::uint16_t le16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }

// Walks the RIFF chunks; none for a file that is not RIFF/WAVE with fmt and data chunks.
inline std::optional<Wav> read_wav(const fs::path& path) {
    Bytes b = read_bytes(path);
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF") return std::nullopt;
    Wav wav;
    bool have_fmt = false;
    for (std::size_t pos = 12; pos + 8 <= b.size();) {
        std::string id(b.begin() + long(pos), b.begin() + long(pos + 4));
        std::size_t size = le32(b, pos + 4);
        if (id == "fmt " && pos + 24 <= b.size()) {
            wav.format = le16(b, pos + 8);
            wav.channels = le16(b, pos + 10);
            wav.rate = le32(b, pos + 12);
            wav.byte_rate = le32(b, pos + 16);
            wav.block_align = le16(b, pos + 20);
            wav.bits = le16(b, pos + 22);
            have_fmt = true;
        } else if (id == "data" && have_fmt) {
            std::size_t end = std::min(b.size(), pos + 8 + size);
            for (std::size_t i = pos + 8; i + 1 < end; i += 2) wav.samples.push_back(std::int16_t(le16(b, i)));
            return wav;
        }
        pos += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// Interleaved 16-bit sine: channel c at `freq * (1 + c / 2)` Hz, amplitude `amp` of full scale.
inline std::vector<std::int16_t> sine(std::uint32_t rate, int channels, std::size_t frames, double freq = 440,
                                      double amp = 0.5) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            double f = freq * (1.0 + c / 2.0);
            out.push_back(std::int16_t(std::lround(amp * 32767 * std::sin(2 * std::numbers::pi * f * i / rate))));
        }
    }
    return out;
}

// Normalised cross-correlation of two equally long stretches (1: same shape, about 0: noise).
inline double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    std::size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// A raw stream format: rate code (0 5512 ... 3 44100), sample size, channels, compression code.
struct RawFormat {
    std::uint8_t rate_code = 2;
    bool is_16bit = true;
    bool stereo = false;
    std::uint8_t compression = 3;
    std::uint32_t rate() const {
        constexpr std::uint32_t kRates[4] = {5512, 11025, 22050, 44100};
        return kRates[rate_code & 3];
    }
    int channels() const { return stereo ? 2 : 1; }
};

inline kavriconverter_lib::engine::swf::SoundStreamHead stream_head(const RawFormat& f, std::uint16_t per_block) {
    kavriconverter_lib::engine::swf::SoundStreamHead head;
    head.playback_rate = f.rate_code;
    head.playback_16bit = f.is_16bit;
    head.playback_stereo = f.stereo;
    head.compression = f.compression;
    head.stream_rate = f.rate_code;
    head.stream_16bit = f.is_16bit;
    head.stream_stereo = f.stereo;
    head.sample_count = per_block;
    return head;
}

// The samples in the stream's byte form: little-endian 16-bit, or unsigned 8-bit (top byte + 128).
inline Bytes raw_bytes(const std::vector<std::int16_t>& samples, bool is_16bit) {
    Bytes out;
    for (std::int16_t s : samples) {
        if (is_16bit) {
            out.push_back(std::uint8_t(s));
            out.push_back(std::uint8_t(std::uint16_t(s) >> 8));
        } else {
            out.push_back(std::uint8_t((s >> 8) + 128));
        }
    }
    return out;
}

// A movie at `fps` frames a second: a SoundStreamHead2, then one block and one frame per entry.
inline Bytes stream_movie(const kavriconverter_lib::engine::swf::SoundStreamHead& head, const std::vector<Bytes>& blocks,
                          std::uint16_t fps) {
    tsw::MovieWriter movie;
    movie.frame_rate = std::uint16_t(fps << 8);
    movie.frame_count = std::uint16_t(blocks.size());
    movie.add(tsw::encode(head, true));
    for (const Bytes& block : blocks) {
        movie.add(tsw::encode(kavriconverter_lib::engine::swf::SoundStreamBlock{block})).show_frame();
    }
    return movie.end().fws();
}

// A raw-sound movie of `frames` frames of sine at `fps`, one block of rate / fps sample frames a
// frame; `signal` gets the samples as 16-bit values.
inline Bytes raw_movie(const RawFormat& f, std::uint16_t fps, int frames, std::vector<std::int16_t>* signal = nullptr) {
    const std::size_t per_block = f.rate() / fps;
    auto samples = sine(f.rate(), f.channels(), per_block * frames);
    if (f.is_16bit == false) {
        for (auto& s : samples) s = std::int16_t((s >> 8) * 256);  // what 8 bits keep
    }
    std::vector<Bytes> blocks;
    const std::size_t step = per_block * f.channels();
    for (int k = 0; k < frames; ++k) {
        std::vector<std::int16_t> part(samples.begin() + long(k * step), samples.begin() + long((k + 1) * step));
        blocks.push_back(raw_bytes(part, f.is_16bit));
    }
    if (signal) *signal = samples;
    return stream_movie(stream_head(f, std::uint16_t(per_block)), blocks, fps);
}

inline Bytes silent_movie() {
    tsw::MovieWriter movie;
    movie.frame_count = 2;
    return movie.show_frame().show_frame().end().fws();
}

// A fake FFmpeg found by find_ffmpeg with the default settings: <dev dir>/3rd/ffmpeg/ffmpeg, a
// shell script with the given body (the development folder comes before PATH).
class FakeDevFfmpeg {
public:
    explicit FakeDevFfmpeg(const std::string& body) {
        fs::create_directories(dir_.path() / "3rd" / "ffmpeg");
        fs::path script = dir_.path() / "3rd" / "ffmpeg" / "ffmpeg";
        std::string text = "#!/bin/sh\n" + body + "\n";
        write_bytes(script, Bytes(text.begin(), text.end()));
        fs::permissions(script, fs::perms::owner_all);
    }
    const fs::path& dir() const { return dir_.path(); }

private:
    kavri_test::TempDir dir_;
    kavri_test::EnvOverride dev_{"KAVRI_DEV_DIR", dir_.path().string()};
};

// The program's temporary files in a folder.
inline std::vector<fs::path> temp_files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("kavriconverter_")) out.push_back(e.path());
    }
    return out;
}

}  // namespace audio_test
