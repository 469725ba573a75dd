#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "engine/media/video_decoder.hpp"
#include "engine/media/tools/env_override.hpp"
#include "log.hpp"
#include "engine/media/video/video_fixtures.hpp"
#include "support/process_table.hpp"
#include "support/waiting.hpp"

namespace lib = kavriconverter_lib;
using lib::engine::StreamingDecoder;
using lib::engine::VideoStreamRecord;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// A tiny valid SWF for the fake-FFmpeg tests (the fake never reads it).
std::vector<uint8_t> tiny_swf() { return video_test::fws_file(2, 2, 1, video_test::show_frame_tag()); }

// A fake ffmpeg: a shell script with the given body.
fs::path fake_ffmpeg(const kavri_test::TempDir& dir, const std::string& body) {
    fs::path script = dir / "fake-ffmpeg";
    std::string text = "#!/bin/sh\n" + body + "\n";
    video_test::write_bytes(script, std::vector<uint8_t>(text.begin(), text.end()));
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

constexpr VideoStreamRecord kTiny{.id = 1, .num_frames = 10, .width = 2, .height = 2, .codec = 2};

// Every child of the test has ended (a zombie until reaped, or reaped already).
bool children_ended() {
    const auto children = kavri_test::child_pids();
    return std::all_of(children.begin(), children.end(), kavri_test::process_ended);
}

}  // namespace

// FFmpeg-made SWFs (H.263 and Screen Video) in all three container forms, with and without a
// bitmap defined before the video: every streamed image equals FFmpeg's decode of the original.
TEST(StreamingDecoder, FramesEqualFfmpegDecode) {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    kavri_test::EnvOverride tmpdir("TMPDIR", tmp.path().string());
    struct Source {
        const char* codec;
        uint8_t codec_id;
    };
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    for (Source src : {Source{"flv", 2}, Source{"flashsv", 3}}) {
        SCOPED_TRACE(src.codec);
        fs::path made = dir / (std::string(src.codec) + ".swf");
        video_test::testsrc(made, src.codec, "96x64", "1.2");
        if (HasFatalFailure()) return;
        auto reference = video_test::ffmpeg_rgba_frames(made, dir / "ref.raw", 96, 64);
        ASSERT_EQ(reference.size(), 12u);
        auto fws = video_test::read_bytes(made);
        ASSERT_EQ(fws[0], 'F');
        // FFmpeg's SWF muxer gives its video character id 0.
        VideoStreamRecord stream{.id = 0, .num_frames = 12, .width = 96, .height = 64, .codec = src.codec_id};
        struct Variant {
            const char* name;
            std::vector<uint8_t> bytes;
        };
        auto with_bitmap = video_test::insert_after_header(fws, video_test::bitmap_tag(7));
        const Variant variants[] = {
            {"FWS", fws},
            {"CWS", video_test::to_cws(fws)},
            {"ZWS", video_test::to_zws(fws)},
            {"bitmap first, CWS", video_test::to_cws(with_bitmap)},
        };
        for (const auto& v : variants) {
            SCOPED_TRACE(v.name);
            auto decoder = StreamingDecoder::start(v.bytes, stream);
            ASSERT_TRUE(decoder);
            EXPECT_EQ(decoder->frame_bytes(), 96u * 64 * 4);
            auto copy = video_test::read_bytes(decoder->temp_path());
            ASSERT_GE(copy.size(), 3u);
            EXPECT_EQ(std::string(copy.begin(), copy.begin() + 3), "FWS") << "FFmpeg gets the uncompressed form";
            for (uint32_t k = 0; k < reference.size(); ++k) {
                auto image = decoder->read_frame(k);
                ASSERT_TRUE(image) << "frame " << k;
                ASSERT_EQ(image->width, 96u);
                ASSERT_EQ(image->height, 64u);
                ASSERT_TRUE(image->data == reference[k]) << "frame " << k << " differs from FFmpeg's decode";
            }
        }
    }
    EXPECT_TRUE(files_in(tmp.path()).empty()) << "temporary copies must be deleted with their decoders";
    EXPECT_TRUE(cap->contains("[StreamingDecoder] Read frame 2 (24576 bytes, 96x64)"));
    EXPECT_FALSE(cap->contains("Read frame 3"));
}

TEST(StreamingDecoder, SkipsForwardAndNeverBackward) {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    kavri_test::EnvOverride tmpdir("TMPDIR", tmp.path().string());
    fs::path made = dir / "h263.swf";
    video_test::testsrc(made, "flv", "64x48", "1");
    if (HasFatalFailure()) return;
    auto reference = video_test::ffmpeg_rgba_frames(made, dir / "ref.raw", 64, 48);
    ASSERT_EQ(reference.size(), 10u);
    auto swf = video_test::read_bytes(made);
    VideoStreamRecord stream{.id = 0, .num_frames = 10, .width = 64, .height = 48, .codec = 2};

    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    auto decoder = StreamingDecoder::start(swf, stream);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->current_frame(), 0u);
    auto five = decoder->read_frame(5);
    ASSERT_TRUE(five);
    EXPECT_TRUE(five->data == reference[5]);
    EXPECT_EQ(decoder->current_frame(), 6u);
    EXPECT_FALSE(decoder->read_frame(3));
    EXPECT_EQ(decoder->current_frame(), 6u);
    EXPECT_FALSE(cap->contains("Read frame"));  // only images 0 to 2 are logged
    EXPECT_TRUE(cap->contains("[VideoDecoder] Starting streaming decode: 64x48, codec=H263, ffmpeg="));

    // The temporary copy is a private FWS file while the process runs.
    fs::path temp = decoder->temp_path();
    EXPECT_EQ(temp.parent_path(), tmp.path());
    EXPECT_TRUE(temp.filename().string().starts_with("kavriconverter_stream_"));
    EXPECT_EQ(temp.filename().string().size(), std::string("kavriconverter_stream_.swf").size() + 36);
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(video_test::read_bytes(temp), swf);

    // Restart rewinds: frame 3 again, from a new process and a new file.
    ASSERT_TRUE(decoder->restart(swf, stream));
    EXPECT_NE(decoder->temp_path(), temp);
    EXPECT_FALSE(fs::exists(temp));
    auto three = decoder->read_frame(3);
    ASSERT_TRUE(three);
    EXPECT_TRUE(three->data == reference[3]);

    // Past the end: the skip fails with its warning.
    EXPECT_FALSE(decoder->read_frame(40));
    EXPECT_TRUE(cap->contains("[VideoDecoder] Stream ended while skipping to frame 40 (at 10)"));
    decoder.reset();
    EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST(StreamingDecoder, FailedStartsLeaveNoFile) {
    kavri_test::TempDir tmp;
    kavri_test::TempDir empty_path;
    kavri_test::EnvOverride tmpdir("TMPDIR", tmp.path().string());
    auto swf = tiny_swf();

    VideoStreamRecord zero = kTiny;
    zero.width = 0;
    EXPECT_FALSE(StreamingDecoder::start(swf, zero));
    VideoStreamRecord huge = kTiny;
    huge.width = 9000;
    EXPECT_FALSE(StreamingDecoder::start(swf, huge));
    std::vector<uint8_t> not_swf = {'X', 'W', 'S', 10, 20, 0, 0, 0, 1, 2, 3};
    EXPECT_FALSE(StreamingDecoder::start(not_swf, kTiny));
    // A folder is no program: the spawn fails after the file was written.
    EXPECT_FALSE(StreamingDecoder::start_with(empty_path.path(), swf, kTiny));
    {
        // No FFmpeg anywhere: the bare name does not resolve.
        kavri_test::EnvOverride path("PATH", empty_path.path().string());
        EXPECT_FALSE(StreamingDecoder::start(swf, kTiny));
    }
    EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST(StreamingDecoder, ReadFailureMessages) {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    kavri_test::EnvOverride tmpdir("TMPDIR", tmp.path().string());
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    auto swf = tiny_swf();

    {
        // One whole image, then a short one, then the output closes while the process lives on.
        auto ffmpeg = fake_ffmpeg(dir, "printf 'aaaabbbbccccddddxyz'; exec 1>&-; exec sleep 30");
        auto decoder = StreamingDecoder::start_with(ffmpeg, swf, kTiny);
        ASSERT_TRUE(decoder);
        auto first = decoder->read_frame(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "aaaabbbbccccdddd");
        EXPECT_FALSE(decoder->read_frame(1));
        EXPECT_EQ(decoder->current_frame(), 1u);
        EXPECT_TRUE(cap->contains(
            "[StreamingDecoder] Failed to read frame 1 from ffmpeg stream: failed to fill whole buffer (frame_bytes=16)"));
        EXPECT_TRUE(cap->contains("[StreamingDecoder] ffmpeg still running but no data available"));
    }  // dropping the decoder kills the sleeping process
    {
        auto ffmpeg = fake_ffmpeg(dir, "exit 3");
        auto decoder = StreamingDecoder::start_with(ffmpeg, swf, kTiny);
        ASSERT_TRUE(decoder);
        ASSERT_TRUE(kavri_test::eventually(children_ended));  // the fake ends first
        EXPECT_FALSE(decoder->read_frame(0));
        EXPECT_TRUE(cap->contains("[StreamingDecoder] ffmpeg exited with status: exit code: 3"));
    }
    {
        // With SIGCHLD ignored the system reaps the child itself: the status query fails, and the
        // decoder's end never signals the id the system has already freed.
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
        auto ffmpeg = fake_ffmpeg(dir, "exit 3");
        auto decoder = StreamingDecoder::start_with(ffmpeg, swf, kTiny);
        const bool ended = kavri_test::eventually(children_ended);
        const bool read = decoder && decoder->read_frame(0);
        decoder.reset();
        ::sigaction(SIGCHLD, &old, nullptr);
        ASSERT_TRUE(ended);
        ASSERT_FALSE(read);
        EXPECT_TRUE(cap->contains("[StreamingDecoder] Error checking ffmpeg status: No child processes (os error 10)"));
    }
    EXPECT_TRUE(files_in(tmp.path()).empty());
}

TEST(StreamingDecoder, StandardErrorIsLoggedThenDrained) {
    kavri_test::TempDir dir;
    kavri_test::TempDir tmp;
    kavri_test::EnvOverride tmpdir("TMPDIR", tmp.path().string());
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    // 30 numbered lines and an invalid one, then far more than a pipe holds, then the image:
    // the image arrives only if the reader keeps draining after its 20 logged lines.
    auto ffmpeg = fake_ffmpeg(dir,
                              "printf 'bad \\377 line\\n' >&2; i=1; while [ $i -le 30 ]; do echo \"line $i\" >&2; "
                              "i=$((i+1)); done; head -c 300000 /dev/zero | tr '\\0' 'x' >&2; printf '0123456789abcdef'");
    auto decoder = StreamingDecoder::start_with(ffmpeg, tiny_swf(), kTiny);
    ASSERT_TRUE(decoder);
    auto image = decoder->read_frame(0);
    ASSERT_TRUE(image);
    EXPECT_EQ(std::string(image->data.begin(), image->data.end()), "0123456789abcdef");
    decoder.reset();  // joins the reader
    EXPECT_TRUE(cap->contains("[StreamingDecoder] ffmpeg: line 1"));
    EXPECT_TRUE(cap->contains("[StreamingDecoder] ffmpeg: line 20"));
    EXPECT_FALSE(cap->contains("line 21"));
    EXPECT_FALSE(cap->contains("ffmpeg: bad"));
}
