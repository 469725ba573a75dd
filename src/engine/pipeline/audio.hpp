// The sound of an SWF file as a 16-bit PCM WAV file (through FFmpeg, or natively from raw stream
// sound), and the audio outputs made from such a WAV: an MP3 or WAV file of its own, or an MP3
// beside a video output. Every error is AppError::Audio, except a WAV file that cannot be created
// (AppError::Io). The FFmpeg runs block the calling thread and are registered while they run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// Decoded sound: interleaved samples (frame by frame, channel by channel), nominally -1.0 ... 1.0.
struct PcmAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 44100;
    std::uint16_t channels = 2;
    std::uint16_t bits_per_sample = 16;
};

// The largest data chunk a WAV header can describe: its RIFF size field holds 36 + data size.
inline constexpr std::uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// The data size of `sample_count` 16-bit samples, or AppError::Audio "WAV data too large: {} bytes"
// beyond kMaxWavDataBytes.
Result<std::uint32_t> wav_data_bytes(std::uint64_t sample_count);

// True when a top-level tag is DefineSound, SoundStreamHead or SoundStreamHead2; false for data
// that does not decompress or parse. Sprites are not looked into.
bool swf_has_audio(std::span<const std::uint8_t> swf_bytes);

// Writes the SWF's sound to `wav_path` as 16-bit PCM, 48000 Hz, stereo, through FFmpeg (found
// with the default settings), which reads an uncompressed copy of the SWF in a private temporary
// file; the copy is deleted on every path.
Status extract_audio_ffmpeg(std::span<const std::uint8_t> swf_bytes, const std::filesystem::path& wav_path);

// The stream sound stored uncompressed (formats 0 and 3, 8- or 16-bit, mono or stereo) of the
// top-level SoundStreamBlock tags; blocks of compressed streams are skipped. Rate and channels
// are those of the last stream head whose blocks gave samples.
Result<PcmAudio> extract_pcm_native(std::span<const std::uint8_t> swf_bytes);

// Writes a 44-byte PCM header and one signed 16-bit sample per entry (s * 32767, clamped,
// truncated). An existing file is truncated; a partly written file stays after a write error.
Status write_wav(const PcmAudio& audio, const std::filesystem::path& path);

// AppError::Audio with the system's text of `code`.
AppError audio_io_error(std::error_code code);

// MP3 (libmp3lame, 192 kbit/s) from a WAV file, with FFmpeg found through `settings`.
Status encode_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& mp3_path,
                  const AppSettings& settings);

// Decodes the first frame of the first audio stream; a file that fails is deleted.
Status validate_audio(const std::filesystem::path& path, const AppSettings& settings);

// The audio-only output: MP3 encoding (`as_mp3`) or a byte copy of the WAV, then validation.
Status export_audio(const std::filesystem::path& wav_path, const std::filesystem::path& output_path, bool as_mp3,
                    const AppSettings& settings);

// "<video output without its extension>.mp3" encoded from the WAV and validated; its path.
Result<std::filesystem::path> write_sidecar_mp3(const std::filesystem::path& wav_path,
                                                const std::filesystem::path& video_output,
                                                const AppSettings& settings);

// Cuts a 16-bit PCM WAV file in place to the sound of the frames [start_frame, end_frame) of a
// movie running at `fps` frames per second: the sample frames whose time lies in
// [start_frame / fps, end_frame / fps). The file is rewritten with a 44-byte header (other chunks
// dropped). A range reaching past the sound keeps the sound to its end; a range starting past it,
// or an empty range, leaves a WAV without samples. Fails with AppError::Audio for a frame rate
// that is not positive and finite, a file that cannot be read or written, or one that is not
// 16-bit PCM.
Status trim_wav_to_frames(const std::filesystem::path& wav_path, std::uint32_t start_frame, std::uint32_t end_frame,
                          double fps);

}  // namespace kavriconverter_lib::engine
