#include "engine/pipeline/audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/media/process_registry.hpp"
#include "engine/pipeline/run_control.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "platform/child_process.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::audio";
// The header wav_header writes: 12 bytes of RIFF and WAVE, 24 of the fmt chunk and 8 that open the
// data chunk. Trimmed samples are moved to this offset.
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::size_t kCopyChunk = std::size_t{1} << 16;

// Call it right after the failed system call, before anything else can change errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

std::string stderr_text(const platform::CapturedRun& run) {
    return std::string(text::trim(text::utf8_lossy(run.stderr_bytes)));
}

// The size of a regular file, or none when it is missing or no regular file.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// ---- native stream sound ----

// What a SoundStreamHead says about the blocks that follow it.
struct StreamFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    bool is_16bit = false;
    bool uncompressed = false;  // formats 0 and 3; every other format is skipped
};

StreamFormat stream_format(const swf::SoundStreamHead& head) {
    static constexpr std::array<std::uint32_t, 4> kRates = {5512, 11025, 22050, 44100};
    // The mask keeps the index inside the four-entry table whatever the head holds.
    return {.rate = kRates[head.stream_rate & 3],
            .channels = static_cast<std::uint16_t>(head.stream_stereo ? 2 : 1),
            .is_16bit = head.stream_16bit,
            .uncompressed = head.compression == 0 || head.compression == 3};
}

// Appends the whole sample frames of one raw block (a trailing partial frame is dropped);
// false when the block holds none.
bool append_block(const StreamFormat& format, std::span<const std::uint8_t> data, std::vector<float>& samples) {
    const std::size_t sample_bytes = format.is_16bit ? 2 : 1;
    const std::size_t frame_bytes = sample_bytes * format.channels;
    // With 16-bit stereo a frame is 4 bytes, so a block of 10 bytes gives 2 frames, or 4 samples,
    // and its last 2 bytes are left out.
    const std::size_t frames = data.size() / frame_bytes;
    if (frames == 0) return false;
    const std::size_t count = frames * format.channels;
    samples.reserve(samples.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        if (format.is_16bit) {
            // Low byte first; the cast to int16_t restores the sign, so the bytes 00 80 become
            // -32768 and then -1.0.
            const auto value = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
            samples.push_back(static_cast<float>(value) / 32768.0f);
        } else {
            // 8-bit samples are unsigned, 128 being silence.
            samples.push_back(static_cast<float>(static_cast<int>(data[i]) - 128) / 128.0f);
        }
    }
    return true;
}

// ---- WAV files ----

void put_u16(std::uint8_t* out, std::uint16_t v) {
    // WAV numbers are little-endian; writing byte by byte gives that order on any host.
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* in) { return static_cast<std::uint16_t>(in[0] | (in[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* in) {
    // Each byte is widened before its shift, because a byte promoted to int and shifted by 24
    // could run into the sign bit.
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// The 44-byte header of 16-bit PCM data; `data_bytes` is at most kMaxWavDataBytes.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t sample_rate, std::uint16_t channels,
                                                    std::uint32_t data_bytes) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    std::uint8_t* p = h.data();
    std::copy_n("RIFF", 4, p);
    // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
    // data; the sum must fit 32 bits.
    put_u32(p + 4, 36 + data_bytes);
    std::copy_n("WAVEfmt ", 8, p + 8);
    put_u32(p + 16, 16);
    put_u16(p + 20, 1);
    put_u16(p + 22, channels);
    put_u32(p + 24, sample_rate);
    // Bytes per second, for 44100 Hz stereo 44100 * 2 * 2 = 176400; the next field is the size of
    // one sample frame, here 4.
    put_u32(p + 28, sample_rate * channels * 2);
    put_u16(p + 32, static_cast<std::uint16_t>(channels * 2));
    put_u16(p + 34, 16);
    std::copy_n("data", 4, p + 36);
    put_u32(p + 40, data_bytes);
    return h;
}

// Converts and writes in pieces, so the 16-bit form of the sound is never held whole in memory.
// The header goes first, so data_bytes must already be twice the sample count.
Status write_samples(int fd, const PcmAudio& audio, std::uint32_t data_bytes) {
    auto header = wav_header(audio.sample_rate, audio.channels, data_bytes);
    if (auto written = platform::write_all(fd, header); !written) return fail(audio_io_error(written.error()));
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kCopyChunk);
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        // Reading divides by 32768 while writing multiplies by 32767, so 1.0 maps to the highest
        // 16-bit value and a raw -32768 comes back as -32767.
        const auto value = saturating_cast<std::int16_t>(audio.samples[i] * 32767.0f);
        buffer.push_back(static_cast<std::uint8_t>(value));
        buffer.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
        // The second condition flushes the remainder with the last sample. With no samples the
        // loop never runs and the file is just a header.
        if (buffer.size() >= kCopyChunk || i + 1 == audio.samples.size()) {
            if (auto written = platform::write_all(fd, buffer); !written) return fail(audio_io_error(written.error()));
            buffer.clear();
        }
    }
    return {};
}

// Where the 16-bit PCM samples of a WAV file lie.
struct WavLayout {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_bytes = 0;  // whole sample frames inside the file
};

// Walks the chunks until a data chunk follows a usable fmt chunk, skipping others by their size.
// It uses pread throughout, so the file offset of fd does not move.
Result<WavLayout> read_wav_layout(int fd, std::uint64_t file_bytes, const fs::path& path) {
    auto not_pcm = [&] { return fail(AppError::audio("Not a 16-bit PCM WAV file: " + text::path_display(path))); };
    std::array<std::uint8_t, 12> riff{};
    if (::pread(fd, riff.data(), riff.size(), 0) != static_cast<ssize_t>(riff.size()) ||
        !std::equal(riff.begin(), riff.begin() + 4, "RIFF") || !std::equal(riff.begin() + 8, riff.end(), "WAVE")) {
        return not_pcm();
    }
    WavLayout layout;
    bool have_format = false;
    std::uint64_t pos = 12;
    while (pos + 8 <= file_bytes) {
        // 24 bytes cover the 8-byte chunk header and the 16 basic fmt fields in one read. Near the
        // end of the file fewer may arrive, and 8 are enough for other chunks.
        std::array<std::uint8_t, 24> chunk{};
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(pos));
        if (got < 8) break;
        const std::string_view id(reinterpret_cast<const char*>(chunk.data()), 4);
        const std::uint64_t size = get_u32(chunk.data() + 4);
        if (id == "fmt " && size >= 16 && got >= 24) {
            const std::uint16_t tag = get_u16(chunk.data() + 8);
            layout.channels = get_u16(chunk.data() + 10);
            layout.sample_rate = get_u32(chunk.data() + 12);
            const bool pcm = tag == 1 || tag == 0xFFFE;
            // Zero channels must be refused here, since the frame size below would be zero and is
            // used as a divisor.
            if (!pcm || get_u16(chunk.data() + 22) != 16 || layout.channels == 0 || layout.sample_rate == 0) {
                return not_pcm();
            }
            have_format = true;
        } else if (id == "data" && have_format) {
            layout.data_offset = pos + 8;
            // The stated size can exceed what the file holds, so it is capped at the bytes
            // present. The rest of a partial frame is dropped too: 10 bytes of stereo count as 8.
            const std::uint64_t present = std::min(size, file_bytes - layout.data_offset);
            const std::uint64_t frame_bytes = 2u * layout.channels;
            layout.data_bytes = present / frame_bytes * frame_bytes;
            return layout;
        }
        // Chunks are padded to an even length, so a chunk of 5 bytes advances by 8 + 5 + 1 = 14.
        // The 64-bit sum cannot wrap for a 32-bit size.
        pos += 8 + size + (size & 1);
    }
    return not_pcm();
}

// The first sample frame at or after `frame` / fps.
std::uint64_t sample_frame_at(std::uint32_t frame, double fps, std::uint32_t sample_rate) {
    const double exact = static_cast<double>(frame) * sample_rate / fps;
    // A product that is an integer up to rounding noise is that integer.
    return saturating_cast<std::uint64_t>(std::ceil(exact - 1e-6));
}

// Moves `bytes` bytes from `from` to the lower offset `to` inside one file.
Status move_down(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t bytes) {
    if (from == to) return {};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kCopyChunk)));
    // Works from front to back. As `to` lies below `from`, each write covers only bytes that were
    // already read, even when the two ranges overlap; moving upwards this way would destroy the
    // source.
    for (std::uint64_t done = 0; done < bytes;) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, buffer.size()));
        const ssize_t got = ::pread(fd, buffer.data(), chunk, static_cast<off_t>(from + done));
        // A read of 0 means the file ended early, which leaves errno unset, so a general I/O error
        // is made up for it. The short write below is treated alike.
        if (got <= 0) return fail(audio_io_error(got < 0 ? last_errno() : std::make_error_code(std::errc::io_error)));
        const ssize_t put = ::pwrite(fd, buffer.data(), static_cast<std::size_t>(got), static_cast<off_t>(to + done));
        if (put != got) return fail(audio_io_error(put < 0 ? last_errno() : std::make_error_code(std::errc::io_error)));
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

Status copy_file_bytes(const fs::path& from, const fs::path& to) {
    auto copy_error = [](std::error_code code) {
        return fail(AppError::audio(fmt::format("Failed to copy WAV: {}", platform::os_error_text(code))));
    };
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return copy_error(last_errno());
    platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return copy_error(last_errno());
    std::vector<std::uint8_t> buffer(kCopyChunk);
    for (;;) {
        auto got = platform::read_full(in.get(), buffer);
        if (!got) return copy_error(got.error());
        if (*got == 0) break;
        if (auto put = platform::write_all(out.get(), std::span(buffer).first(*got)); !put) {
            return copy_error(put.error());
        }
        // A partly filled buffer is taken as the end of the file, which saves another read.
        if (*got < buffer.size()) break;
    }
    // Closed by hand because a delayed write error may first show at close. release() gives up
    // ownership so that the descriptor is not closed twice.
    if (::close(out.release()) != 0) return copy_error(last_errno());
    return {};
}

// swf_has_audio on a decompressed file, walking the tags without holding them.
bool file_has_audio(const swf::SwfFile& file) {
    bool found = false;
    auto walked = swf::parse_each(file, [&found](swf::Tag&& tag) {
        found = found || tag.kind == swf::TagKind::DefineSound || tag.kind == swf::TagKind::SoundStreamHead ||
                tag.kind == swf::TagKind::SoundStreamHead2;
    });
    // A failed walk counts as no audio, even if a sound tag was seen before the failure.
    return walked && found;
}

}  // namespace

// Data that cannot be decompressed is reported as having no audio, not as an error.
bool swf_has_audio(std::span<const std::uint8_t> swf_bytes) {
    auto file = swf::decompress(swf_bytes);
    return file && file_has_audio(*file);
}

Status extract_audio_ffmpeg(std::span<const std::uint8_t> swf_bytes, const fs::path& wav_path) {
    auto file = swf::decompress(swf_bytes);
    if (!file || !file_has_audio(*file)) return fail(AppError::audio("No audio stream in SWF"));
    // FFmpeg gets the uncompressed form: it cannot read LZMA bodies.
    auto header = swf::fws_header(*file);
    if (!header) return fail(AppError::audio(fmt::format("Failed to write temp SWF: {}", header.error())));
    auto temp = write_temp_file({*header, file->tag_data}, "swf", "audio_");  // removed on every way out
    if (!temp) {
        return fail(AppError::audio(
            fmt::format("Failed to write temp SWF: {}", platform::os_error_text(temp.error().io_code()))));
    }

    // The default settings: a user-configured FFmpeg plays no part here.
    const fs::path ffmpeg = find_ffmpeg(AppSettings::defaults());
    auto run = run_capture_registered(ffmpeg, {"-y", "-i", platform::path_arg(*temp->path()), "-vn", "-acodec", "pcm_s16le",
                                              "-ar", "48000", "-ac", "2", "-loglevel", "warning",
                                              platform::path_arg(wav_path)});
    if (!run) return fail(AppError::audio(fmt::format("Failed to run ffmpeg: {}", platform::os_error_text(run.error()))));
    if (!run->status.success()) {
        return fail(AppError::audio(fmt::format("ffmpeg audio extraction failed: {}", stderr_text(*run))));
    }
    const auto size = regular_file_size(wav_path);
    if (!size || *size < kWavHeaderBytes) return fail(AppError::audio("ffmpeg produced empty audio output"));
    log::info(kLogTarget, "[Audio] Extracted via ffmpeg -> {} ({} bytes)", text::path_display(wav_path), *size);
    return {};
}

// Reads stream sound only. swf_has_audio also accepts DefineSound tags, so a file can pass that
// test and still end here with no audio data.
Result<PcmAudio> extract_pcm_native(std::span<const std::uint8_t> swf_bytes) {
    auto file = swf::decompress(swf_bytes);
    if (!file) return fail(AppError::audio(fmt::format("Failed to decompress SWF: {}", file.error())));
    auto tags = swf::parse(*file);
    if (!tags) return fail(AppError::audio(fmt::format("Failed to parse SWF for audio: {}", tags.error())));

    std::optional<StreamFormat> current;
    std::optional<StreamFormat> decoded;  // the format of the last block that gave samples
    PcmAudio audio;
    for (const swf::Tag& tag : *tags) {
        if (const auto* head = tag.get<swf::SoundStreamHead>()) {
            current = stream_format(*head);
        } else if (const auto* block = tag.get<swf::SoundStreamBlock>(); block && current && current->uncompressed) {
            if (append_block(*current, block->data, audio.samples)) decoded = current;
        }
    }
    if (!decoded) return fail(AppError::audio("No audio data found in SWF"));
    audio.sample_rate = decoded->rate;
    audio.channels = decoded->channels;
    // This holds for 8-bit sources as well: the samples are floats by now, and write_wav stores 16
    // bits each.
    audio.bits_per_sample = 16;
    return audio;
}

AppError audio_io_error(std::error_code code) { return AppError::audio(platform::os_error_text(code)); }

// Counts single samples, not sample frames: one second of 48000 Hz stereo is 96000 samples and
// 192000 bytes.
Result<std::uint32_t> wav_data_bytes(std::uint64_t sample_count) {
    // Compared with half the limit, so that the product is not needed to decide.
    if (sample_count > kMaxWavDataBytes / 2) {
        return fail(AppError::audio(fmt::format("WAV data too large: {} bytes", sample_count * 2)));
    }
    return static_cast<std::uint32_t>(sample_count * 2);
}

Status write_wav(const PcmAudio& audio, const fs::path& path) {
    // The size is checked before the file is opened, so sound that is too long leaves an existing
    // file at this path untouched.
    auto data_bytes = wav_data_bytes(audio.samples.size());
    if (!data_bytes) return fail(data_bytes.error());
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(AppError::io(last_errno()));
    if (auto written = write_samples(fd.get(), audio, *data_bytes); !written) return written;
    if (::close(fd.release()) != 0) return fail(audio_io_error(last_errno()));
    return {};
}

Status encode_mp3(const fs::path& wav_path, const fs::path& mp3_path, const AppSettings& settings) {
    auto run = run_capture_registered(find_ffmpeg(settings),
                                     {"-y", "-i", platform::path_arg(wav_path), "-vn", "-codec:a", "libmp3lame",
                                      "-b:a", "192k", "-loglevel", "warning", platform::path_arg(mp3_path)});
    if (!run) {
        return fail(AppError::audio(fmt::format("Failed to run ffmpeg for MP3: {}", platform::os_error_text(run.error()))));
    }
    if (!run->status.success()) return fail(AppError::audio(fmt::format("ffmpeg MP3 encode failed: {}", stderr_text(*run))));
    const auto size = regular_file_size(mp3_path);
    if (!size || *size == 0) return fail(AppError::audio("ffmpeg produced empty MP3"));
    return {};
}

Status validate_audio(const fs::path& path, const AppSettings& settings) {
    auto run = run_capture_registered(find_ffmpeg(settings), {"-hide_banner", "-loglevel", "error", "-i",
                                                             platform::path_arg(path), "-map", "0:a:0", "-frames:a",
                                                             "1", "-f", "null", "-"});
    if (!run) {
        return fail(AppError::audio(
            fmt::format("Failed to validate audio output: {}", platform::os_error_text(run.error()))));
    }
    if (!run->status.success()) {
        platform::remove_file_or_link(path);  // errors ignored
        return fail(AppError::audio(fmt::format("Audio output validation failed: {}", stderr_text(*run))));
    }
    return {};
}

Status export_audio(const fs::path& wav_path, const fs::path& output_path, bool as_mp3, const AppSettings& settings) {
    // Both kinds of output go through the same validation, so even a plain WAV copy needs a
    // working FFmpeg and is removed if it is rejected.
    Status made = as_mp3 ? encode_mp3(wav_path, output_path, settings) : copy_file_bytes(wav_path, output_path);
    if (!made) return made;
    return validate_audio(output_path, settings);
}

Result<fs::path> write_sidecar_mp3(const fs::path& wav_path, const fs::path& video_output,
                                   const AppSettings& settings) {
    fs::path mp3_path = video_output;
    mp3_path.replace_extension("mp3");
    if (auto refused = refuse_special_output(mp3_path); !refused) return fail(refused.error());
    if (auto made = encode_mp3(wav_path, mp3_path, settings); !made) return fail(made.error());
    if (auto valid = validate_audio(mp3_path, settings); !valid) return fail(valid.error());
    return mp3_path;
}

// Keeps the sound from start_frame up to, but not including, end_frame. Frames 10 to 20 at 30 fps
// and 48000 Hz are sample frames 16000 to 32000; in stereo with a 44-byte header, 64000 bytes move
// from offset 64044 down to 44.
Status trim_wav_to_frames(const fs::path& wav_path, std::uint32_t start_frame, std::uint32_t end_frame, double fps) {
    if (!std::isfinite(fps) || fps <= 0) {
        return fail(AppError::audio(fmt::format("Invalid frame rate for the sound range: {}", fps)));
    }
    platform::UniqueFd fd(::open(wav_path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    // If the open fails, fstat is not called, so errno still belongs to the open.
    if (!fd || ::fstat(fd.get(), &st) != 0) return fail(audio_io_error(last_errno()));
    auto layout = read_wav_layout(fd.get(), static_cast<std::uint64_t>(st.st_size), wav_path);
    if (!layout) return fail(layout.error());

    const std::uint64_t frame_bytes = 2u * layout->channels;
    const std::uint64_t total = layout->data_bytes / frame_bytes;
    // A start beyond the end of the sound becomes the end. This also keeps first at or below
    // total, which std::clamp below requires of its bounds.
    const std::uint64_t first = std::min(sample_frame_at(start_frame, fps, layout->sample_rate), total);
    // An end frame at or before the start gives an empty range, and the result is a WAV with a
    // header and no samples.
    const std::uint64_t end =
        std::clamp(end_frame > start_frame ? sample_frame_at(end_frame, fps, layout->sample_rate) : first, first, total);
    auto kept = wav_data_bytes((end - first) * layout->channels);
    if (!kept) return fail(kept.error());

    // The target is never above the source: read_wav_layout needs 12 bytes of RIFF header, a fmt
    // chunk of at least 24 and an 8-byte data header first, so data_offset is 44 or more.
    if (auto moved = move_down(fd.get(), layout->data_offset + first * frame_bytes, kWavHeaderBytes, *kept); !moved) {
        return moved;
    }
    // The fresh header describes only the kept samples; other chunks of the old file are gone.
    auto header = wav_header(layout->sample_rate, layout->channels, *kept);
    // The cut comes after the move, since the samples to keep may lie beyond the new end. The file
    // is changed in place, so after an error from here it must not be used as the original.
    if (::pwrite(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        ::ftruncate(fd.get(), static_cast<off_t>(kWavHeaderBytes + *kept)) != 0 || ::close(fd.release()) != 0) {
        return fail(audio_io_error(last_errno()));
    }
    return {};
}

}  // namespace kavriconverter_lib::engine
