/*
 * Checks how raw RGBA frames come out of an ffmpeg child process: the argument list, the frames
 * themselves, and the errors when the program or the source fails. Tests that run ffmpeg make a
 * short clip in a temporary folder, start a decoder on it, read frames through a BufferedReader
 * over its output and then close it. The process registry ties these together: a pid is listed
 * while its decoder is open and must be gone after close. The two pipe tests write bytes by hand,
 * so frame cutting and byte order are checked without a process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "engine/media/process_registry.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::TempDir;

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(FrameDecoder, ArgumentLists) {
    // The request names the clip by a relative path, while the expected text holds the path under
    // the current directory, so decoder_args must make the input absolute.
    const std::string clip = (fs::current_path() / "clip.mp4").native();
    struct Case {
        DecoderRequest request;
        std::string expected;
    };
    const Case cases[] = {
        // The worked example: seconds 10 to 12 of a 25 fps source at 30 fps, scaled.
        {{.width = 1280, .height = 720, .scale = true, .start_secs = 10, .duration_secs = 2, .source_fps = 25, .target_fps = 30},
         "-y -loglevel warning -ss 10.000000 -i " + clip +
             " -t 2.000000 -vf scale=1280:720,fps=30.000000 -f rawvideo -pix_fmt rgba -s 1280x720 pipe:1"},
        // No start, a zero duration, 29.97 against 30: no -ss, no -t, no filters.
        {{.width = 64, .height = 48, .start_secs = 0, .duration_secs = 0, .source_fps = 29.97, .target_fps = 30},
         "-y -loglevel warning -i " + clip + " -f rawvideo -pix_fmt rgba -s 64x48 pipe:1"},
        // Hardware options first, no duration, an unknown source rate.
        {{.hw_options = {"-hwaccel", "cuda"}, .width = 8, .height = 6, .start_secs = 0.5, .source_fps = 0, .target_fps = 30},
         "-y -loglevel warning -hwaccel cuda -ss 0.500000 -i " + clip + " -f rawvideo -pix_fmt rgba -s 8x6 pipe:1"},
    };
    for (const Case& c : cases) EXPECT_EQ(joined(decoder_args("clip.mp4", c.request)), c.expected);
}

// Reads frames until the stream ends; the number of whole frames and of all bytes read.
std::pair<std::size_t, std::size_t> drain_frames(DecoderProcess& decoder, std::size_t frame_bytes) {
    // 4u << 20 is 4 MiB, about 13 frames of 320x240 RGBA at 307200 bytes each, so buffered data
    // can cross frame borders.
    BufferedReader reader(decoder.frames(), 4u << 20);
    std::vector<std::uint8_t> frame(frame_bytes);
    std::size_t frames = 0;
    while (read_decoded_frame(reader, frame)) ++frames;
    return {frames, frames * frame_bytes};
}

TEST(FrameDecoder, GivesExactlyTheAskedFramesAtTheAskedSizeAndRate) {
    TempDir dir;
    const fs::path clip = kavri_test::make_h264_mp4(dir.path());  // 320x240, 25 fps, 1 s
    struct Case {
        DecoderRequest request;
        std::size_t frames;
    };
    // The counts are seconds times target rate: 0.4 s at 10 fps gives 4 frames, and starting at
    // 0.6 s leaves 0.4 s of the clip, 10 frames at 25 fps.
    const Case cases[] = {
        {{.width = 320, .height = 240, .source_fps = 25, .target_fps = 25}, 25},
        {{.width = 160, .height = 120, .scale = true, .start_secs = 0.2, .duration_secs = 0.4, .source_fps = 25, .target_fps = 10}, 4},
        {{.width = 96, .height = 64, .scale = true, .start_secs = 0.6, .source_fps = 25, .target_fps = 25}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(decoder_args(clip, c.request)));
        auto decoder = start_decoder(kavri_test::real_ffmpeg(), clip, c.request);
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        const std::uint32_t pid = (*decoder)->pid();
        // Looked up while the decoder is still open, because close takes the pid off the list.
        const auto registered = registered_pids();
        EXPECT_NE(std::find(registered.begin(), registered.end(), pid), registered.end());
        // Four bytes per RGBA pixel; the first factor is widened to size_t so that the whole
        // product is computed in that type.
        const std::size_t frame_bytes = std::size_t{c.request.width} * c.request.height * 4;
        auto [frames, bytes] = drain_frames(**decoder, frame_bytes);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(bytes, c.frames * frame_bytes);
        // The stream was read to its end, so ffmpeg finished by itself and its exit status must be
        // a success.
        auto status = (*decoder)->close();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
        EXPECT_TRUE(registered_pids().empty());
    }
}

TEST(FrameDecoder, AnUnreadableSourceEndsTheStreamAndLogsFfmpegsWords) {
    TempDir dir;
    const fs::path cut = kavri_test::make_truncated(kavri_test::make_h264_mp4(dir.path()), dir / "cut.mp4");
    // The sink has to be in place before the decoder starts, or the line that announces the start
    // would be missed.
    auto sink = std::make_shared<log::CaptureSink>(log::Level::Debug);
    log::ScopedSink scoped(sink);
    auto decoder = start_decoder(kavri_test::real_ffmpeg(), cut, {.width = 32, .height = 24});
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    BufferedReader reader((*decoder)->frames(), 1024);
    std::vector<std::uint8_t> frame(32 * 24 * 4);
    auto read = read_decoded_frame(reader, frame);
    // Starting succeeds even for a broken source. The reader sees a plain end of stream, and the
    // cause shows only in the exit status and the logged stderr lines.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "Encoder error: Decoder stream ended (EOF)");
    auto status = (*decoder)->close();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    EXPECT_TRUE(sink->contains("Starting FFmpeg decoder: "));
    EXPECT_TRUE(sink->contains("[Decoder stderr] "));
    EXPECT_TRUE(registered_pids().empty());
}

TEST(FrameDecoder, ClosingEarlyStopsFfmpegAndUnregistersIt) {
    TempDir dir;
    const fs::path clip = kavri_test::make_h264_mp4(dir.path());
    auto decoder = start_decoder(kavri_test::real_ffmpeg(), clip, {.width = 320, .height = 240});
    ASSERT_TRUE(decoder);
    // Only the first of 25 frames is read. The other 24 are over 7 MB, more than a pipe holds by
    // default, so ffmpeg still has output to deliver when close is called.
    BufferedReader reader((*decoder)->frames(), 4096);
    std::vector<std::uint8_t> frame(320 * 240 * 4);
    ASSERT_TRUE(read_decoded_frame(reader, frame));
    ASSERT_TRUE((*decoder)->close());
    EXPECT_TRUE(registered_pids().empty());
    decoder->reset();  // the destructor after close does nothing more
    EXPECT_TRUE(registered_pids().empty());
}

TEST(FrameDecoder, APartialFrameIsEndOfStream) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    {
        // The inner scope closes the write end. While it stayed open, a read past the tenth byte
        // would block instead of reporting the end.
        platform::UniqueFd write_end(fds[1]);
        const std::uint8_t bytes[10] = {};
        ASSERT_TRUE(platform::write_all(write_end.get(), bytes));
    }
    // The 4-byte buffer is smaller than the 16-byte frame, so the frame has to be gathered in
    // several steps before the end is met at byte 10.
    BufferedReader reader(read_end.get(), 4);
    std::vector<std::uint8_t> frame(16);
    EXPECT_TRUE(read_decoded_frame(reader, std::span<std::uint8_t>()));  // an empty frame needs no read
    auto read = read_decoded_frame(reader, frame);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "Encoder error: Decoder stream ended (EOF)");
}

TEST(FrameDecoder, BufferedReaderKeepsTheByteOrderAcrossSmallAndLargeReads) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    std::vector<std::uint8_t> bytes(1000);
    // Multiplying by 7 modulo 256 repeats only after 256 bytes, so lost, doubled or swapped
    // stretches change the result.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    {
        platform::UniqueFd write_end(fds[1]);
        // 1000 bytes fit in an empty pipe, so the write completes although nobody is reading yet.
        ASSERT_TRUE(platform::write_all(write_end.get(), bytes));
    }
    BufferedReader reader(read_end.get(), 64);
    std::vector<std::uint8_t> got;
    // The sizes add up to 1000 and lie on both sides of the 64-byte buffer. If the first read
    // fills it, taking 3 bytes leaves 61, and the next 100 need those 61 plus 39 fresh ones.
    for (std::size_t size : {3u, 100u, 61u, 500u, 336u}) {
        std::vector<std::uint8_t> part(size);
        ASSERT_TRUE(read_decoded_frame(reader, part)) << size;
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, bytes);
}

TEST(FrameDecoder, MissingFfmpegIsNotFound) {
    TempDir dir;
    // The input is not created either, so the error kind shows that the absent program is what
    // gets reported.
    auto decoder = start_decoder(kavri_test::missing_ffmpeg(dir), dir / "in.mp4", {.width = 2, .height = 2});
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().kind(), AppError::Kind::FfmpegNotFound);
    EXPECT_TRUE(registered_pids().empty());
}

}  // namespace
}  // namespace kavriconverter_lib::engine
