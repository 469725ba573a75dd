// Media previews through FFmpeg processes: pictures, sound chunks, seeking, the restart at the
// end, the frame numbers of a fast source, the size cap and the processes' lifetime.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/media/media_probe.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "preview_fixtures.hpp"
#include "settings.hpp"

using namespace preview_test;
namespace eng = kavriconverter_lib::engine;

namespace {

const Pixel kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};

// The registry is shared by the whole process, so tests compare it with a snapshot taken earlier
// instead of expecting it to be empty.
std::vector<std::uint32_t> new_pids(const std::vector<std::uint32_t>& before) {
    std::vector<std::uint32_t> added;
    for (std::uint32_t pid : eng::registered_pids())
        if (std::find(before.begin(), before.end(), pid) == before.end()) added.push_back(pid);
    return added;
}

// The ids in registry log lines that begin with the prefix, sorted.
std::vector<std::string> logged_pids(const kavriconverter_lib::log::CaptureSink& sink, std::string_view prefix) {
    std::vector<std::string> ids;
    for (const auto& message : sink.messages())
        if (message.starts_with(prefix)) ids.push_back(message.substr(prefix.size()));
    // Processes may be unregistered in a different order than they were registered; sorting lets
    // the two lists be compared directly.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The threshold of 1000, out of a 16-bit peak of 32767, keeps faint noise from counting as sound.
// Widening to int first keeps the absolute value of -32768 representable. An empty chunk has no
// sound.
bool has_sound(const std::vector<std::int16_t>& samples) {
    return std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(int(s)) > 1000; });
}

// Checks one pixel at the centre of the 64x48 picture, with a tolerance because lossy encoding
// shifts the colours a little. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void expect_media_frame(const kavriconverter_lib::Result<service::PreviewFrame>& frame, std::uint32_t number,
                        const Pixel& colour) {
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(frame->frame, number);
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    EXPECT_TRUE(near(pixel(*frame, 32, 24), colour)) << "frame " << number << ": " << describe(pixel(*frame, 32, 24));
}

}  // namespace

TEST(PreviewMedia, LoadsAdvancesWithSoundSeeksAndRestartsAtTheEnd) {
    kavri_test::TempDir dir;
    const auto path = colour_movie(dir / "red-blue.mp4", {"red", "blue"}, 1, "24", true);
    const auto before = eng::registered_pids();
    auto sink = std::make_shared<kavriconverter_lib::log::CaptureSink>();
    kavriconverter_lib::log::ScopedSink capture(sink);
    PreviewThread preview;
    auto info = preview->load_media(path.string());
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    EXPECT_EQ(info->file_name, "red-blue.mp4");
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->total_frames, 48u);
    EXPECT_EQ(info->version, 0u);
    EXPECT_TRUE(info->has_audio);
    EXPECT_EQ(new_pids(before).size(), 2u);  // picture and sound processes, registered

    auto first = preview->get_frame();
    expect_media_frame(first, 0, kRed);
    EXPECT_TRUE(first->audio_pcm.empty());
    EXPECT_EQ(first->audio_sample_rate, 0u);

    auto next = preview->advance();
    expect_media_frame(next, 1, kRed);
    EXPECT_EQ(next->audio_sample_rate, 48000u);
    EXPECT_EQ(next->audio_channels, 2u);
    EXPECT_EQ(next->audio_pcm.size(), 4000u);  // 2000 sample frames at 24 fps
    EXPECT_TRUE(has_sound(next->audio_pcm));

    ASSERT_TRUE(preview->seek(36).has_value());  // 1.5 s: blue
    expect_media_frame(preview->get_frame(), 36, kBlue);
    EXPECT_EQ(new_pids(before).size(), 2u);  // the old processes were replaced, not added to

    ASSERT_TRUE(preview->seek(10000).has_value());  // clamped to the last frame
    expect_media_frame(preview->get_frame(), 47, kBlue);
    auto wrapped = preview->advance();  // past the end: both processes start again at 0
    expect_media_frame(wrapped, 0, kRed);
    EXPECT_TRUE(has_sound(wrapped->audio_pcm));
    expect_media_frame(preview->advance(), 1, kRed);

    ASSERT_TRUE(preview->unload().has_value());
    EXPECT_TRUE(new_pids(before).empty());
    // Every process started was unregistered once, and nothing else was.
    const auto registered = logged_pids(*sink, "[ProcessRegistry] Registered FFmpeg PID: ");
    // The load's ffprobe run and its three hardware-decoder probes, then load, two seeks and the
    // restart: two processes each.
    EXPECT_EQ(registered.size(), 12u);
    EXPECT_EQ(logged_pids(*sink, "[ProcessRegistry] Unregistered FFmpeg PID: "), registered);
}

// The preview moves 1/24 s per advance, whatever the source rate, so a 60 fps file skips frames.
TEST(PreviewMedia, FastSourceFramesFollowTheAccumulatedPreviewClock) {
    kavri_test::TempDir dir;
    const auto path = colour_movie(dir / "fast.mp4", {"red"}, 1, "60", false);
    PreviewThread preview;
    ASSERT_TRUE(preview->load_media(path.string()).has_value());
    std::vector<std::uint32_t> frames;
    for (int i = 0; i < 6; ++i) {
        auto frame = preview->advance();
        ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
        EXPECT_TRUE(frame->audio_pcm.empty());  // no sound: empty chunk, still 48000 Hz stereo
        EXPECT_EQ(frame->audio_sample_rate, 48000u);
        EXPECT_EQ(frame->audio_channels, 2u);
        frames.push_back(frame->frame);
    }
    // Each step covers 2.5 source frames: 2.5, 5, 7.5, 10, 12.5, 15. The halves round up to 3 and
    // 8, yet the fifth value is 12, because a time summed step by step in floating point can land
    // just under 12.5. Computing the time as step count times 1/24 could change that value.
    EXPECT_EQ(frames, (std::vector<std::uint32_t>{3, 5, 8, 10, 12, 15}));
    auto silent = preview->advance();
    ASSERT_TRUE(silent.has_value());
    // An empty chunk is left out of the JSON altogether instead of being written as an empty
    // field.
    EXPECT_EQ(service::preview_frame_to_json(*silent).find("audio_pcm"), std::string::npos);
}

// 1920x1080 is scaled by two thirds to 1280x720, which keeps the aspect ratio, and the pixel
// buffer must have the scaled size.
TEST(PreviewMedia, LargeVideoIsPreviewedUnderTheCapAndTheProcessesEndWithTheThread) {
    kavri_test::TempDir dir;
    const auto path = colour_movie(dir / "hd.mp4", {"blue"}, 0.25, "24", true, "1920x1080");
    const auto before = eng::registered_pids();
    PreviewThread preview;
    ASSERT_TRUE(preview->load_media(path.string()).has_value());
    auto frame = preview->advance();
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    EXPECT_EQ(frame->rgba.size(), 1280u * 720u * 4u);
    EXPECT_TRUE(near(pixel(*frame, 640, 360), kBlue)) << describe(pixel(*frame, 640, 360));
    EXPECT_EQ(new_pids(before).size(), 2u);
    preview.end();  // the last handle gone: the thread stops its processes
    // end has waited for the thread, so this check does not race with the processes being stopped.
    EXPECT_TRUE(new_pids(before).empty());
}

// Three loads fail in different ways: a text file as media, a picture that is too wide, and the
// same text file as SWF. Each must leave the earlier clip loaded and at its position.
TEST(PreviewMedia, FailedMediaLoadKeepsTheLoadedMediaAndItsFrame) {
    kavri_test::TempDir dir;
    const auto path = colour_movie(dir / "red-blue.mp4", {"red", "blue"}, 1, "24", false);
    write_file(dir / "broken.mp4", {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'v', 'i', 'e'});
    // One raw picture of 8200x2 is a valid video that exceeds the limit of 8192 on a side by its
    // width alone, while the file stays small.
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8200x2:d=0.04", "-frames:v", "1", "-c:v", "rawvideo",
                (dir / "wide.mkv").string()});
    PreviewThread preview;
    ASSERT_TRUE(preview->load_media(path.string()).has_value());
    ASSERT_TRUE(preview->seek(30).has_value());
    EXPECT_FALSE(preview->load_media((dir / "broken.mp4").string()).has_value());
    auto wide = preview->load_media((dir / "wide.mkv").string());
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().to_string(), "Render error: Preview video size 8200x2 exceeds 8192 pixels on a side");
    EXPECT_FALSE(preview->load_swf((dir / "broken.mp4").string()).has_value());
    // Frame 30 lies at 1.25 s, in the blue half, so a clip that had been reloaded or rewound to
    // its red start would fail here.
    expect_media_frame(preview->get_frame(), 30, kBlue);
}

// Files that FFmpeg misreads when asked to seek to 0 (B-frames in AVI and FLV): frame 0 of the
// preview, at load and after a seek back, is FFmpeg's own first picture of the file.
struct FirstFrameCase {
    const char* name;
    const char* extension;
    std::vector<std::string> codec_args;
};

void PrintTo(const FirstFrameCase& c, std::ostream* out) { *out << c.name; }

class PreviewMediaFirstFrame : public ::testing::TestWithParam<FirstFrameCase> {};

std::vector<std::uint8_t> ffmpeg_first_picture(const std::filesystem::path& path) {
    auto run = platform::run_capture(kavri_test::require_program("ffmpeg"),
                                     {"-hide_banner", "-loglevel", "error", "-i", path.string(), "-frames:v", "1",
                                      "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"},
                                     std::size_t{1} << 24);
    EXPECT_TRUE(run.has_value());
    if (!run) return {};
    EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
    return {run->stdout_bytes.begin(), run->stdout_bytes.end()};
}

TEST_P(PreviewMediaFirstFrame, FrameZeroIsFfmpegsFirstPicture) {
    const FirstFrameCase& c = GetParam();
    kavri_test::TempDir dir;
    const auto path = dir / (std::string("clip.") + c.extension);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=3"};
    args.insert(args.end(), c.codec_args.begin(), c.codec_args.end());
    args.push_back(path.string());
    run_ffmpeg(args);
    const std::vector<std::uint8_t> expected = ffmpeg_first_picture(path);
    ASSERT_EQ(expected.size(), 160u * 120u * 4u);

    PreviewThread preview;
    auto info = preview->load_media(path.string());
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    auto loaded = preview->get_frame();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->frame, 0u);
    EXPECT_TRUE(loaded->rgba == expected) << "the loaded frame 0 differs from FFmpeg's first picture";

    ASSERT_TRUE(preview->seek(40).has_value());
    ASSERT_TRUE(preview->seek(0).has_value());
    auto sought = preview->get_frame();
    ASSERT_TRUE(sought.has_value()) << sought.error().to_string();
    EXPECT_EQ(sought->frame, 0u);
    EXPECT_TRUE(sought->rgba == expected) << "frame 0 after a seek differs from FFmpeg's first picture";
}

INSTANTIATE_TEST_SUITE_P(
    BFrames, PreviewMediaFirstFrame,
    ::testing::Values(
        FirstFrameCase{"H264Avi", "avi", {"-c:v", "libx264", "-preset", "fast", "-bf", "3", "-pix_fmt", "yuv420p"}},
        FirstFrameCase{"Mpeg2Avi", "avi", {"-c:v", "mpeg2video", "-bf", "2", "-g", "12"}},
        FirstFrameCase{"Mpeg4Avi", "avi", {"-c:v", "mpeg4", "-bf", "2"}},
        FirstFrameCase{"H264Flv", "flv", {"-c:v", "libx264", "-preset", "fast", "-bf", "3", "-pix_fmt", "yuv420p"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A variable-rate file that counts fewer frames than its duration holds at its rate: 30 red
// frames in the first second, then 30 blue ones spread over 2.9 s. The preview runs and seeks
// through the whole duration.
TEST(PreviewMedia, VariableRateFileRunsToTheEndOfItsDuration) {
    kavri_test::TempDir dir;
    const auto path = dir / "vfr.mp4";
    run_ffmpeg({"-f", "lavfi", "-i",
                "color=c=red:s=64x48:r=30:d=1[a];color=c=blue:s=64x48:r=30:d=1[b];[a][b]concat=n=2:v=1:a=0,"
                "setpts='if(lt(N,30),N,30+(N-30)*3)/30/TB'",
                "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                path.string()});
    auto probed = eng::probe_media(path, kavriconverter_lib::AppSettings::defaults());
    ASSERT_TRUE(probed.has_value()) << probed.error().to_string();
    ASSERT_EQ(probed->total_frames, 60u);
    ASSERT_EQ(probed->fps, 30.0);
    ASSERT_NEAR(probed->duration_secs, 3.933, 0.01);

    PreviewThread preview;
    auto info = preview->load_media(path.string());
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    EXPECT_EQ(info->total_frames, 118u);  // the duration at the probed rate

    std::uint32_t previous = 0;
    while (previous <= 60) {
        auto next = preview->advance();
        ASSERT_TRUE(next.has_value()) << next.error().to_string();
        ASSERT_GT(next->frame, previous) << "wrapped after frame " << previous;
        previous = next->frame;
    }
    expect_media_frame(preview->get_frame(), previous, kBlue);

    ASSERT_TRUE(preview->seek(90).has_value());  // 3 s
    expect_media_frame(preview->get_frame(), 90, kBlue);
    ASSERT_TRUE(preview->seek(100000).has_value());  // the last frame, 117
    auto last = preview->get_frame();
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_GE(last->frame, 110u);
    EXPECT_LE(last->frame, 117u);
    EXPECT_TRUE(near(pixel(*last, 32, 24), kBlue)) << describe(pixel(*last, 32, 24));
}

// The end of a file at common rates and containers, and of files whose sound or start offset
// makes the container last longer than the video (the probed frame count then runs past the last
// picture): FFmpeg delivers no picture from the start time of the frames beyond, so the preview
// starts earlier and shows the last frame it can reach; advancing runs into the end of the stream
// and starts again at frame 0.
struct EndCase {
    const char* name;
    const char* rate;
    const char* extension;
    MovieExtras extras{};
    std::uint32_t last_picture = 0;  // the video's last frame; 0: the last frame probed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// EndCase.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.rate << " fps " << c.extension; }

class PreviewMediaEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PreviewMediaEnd, SeeksToTheLastFrameAndPastItThenAdvancesAcrossTheEnd) {
    const EndCase& c = GetParam();
    kavri_test::TempDir dir;
    const auto path =
        colour_movie(dir / (std::string("clip.") + c.extension), {"red", "blue"}, 1, c.rate, true, "64x48", c.extras);
    PreviewThread preview;
    auto info = preview->load_media(path.string());
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    ASSERT_GT(info->total_frames, 8u);
    const std::uint32_t last = c.last_picture > 0 ? c.last_picture : info->total_frames - 1;
    ASSERT_LE(last, info->total_frames - 1);

    for (std::uint32_t target : {info->total_frames - 1, 100000u}) {
        ASSERT_TRUE(preview->seek(target).has_value()) << "seek " << target;
        auto shown = preview->get_frame();
        ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
        EXPECT_LE(shown->frame, last);
        EXPECT_GE(shown->frame + 2, last) << "seek " << target << " reached " << shown->frame;
        EXPECT_TRUE(near(pixel(*shown, 32, 24), kBlue)) << describe(pixel(*shown, 32, 24));
    }

    std::uint32_t previous = preview->get_frame()->frame;
    bool wrapped = false;
    for (int step = 0; step < 16 && !wrapped; ++step) {
        auto next = preview->advance();
        ASSERT_TRUE(next.has_value()) << "advance " << step << " after frame " << previous << ": "
                                      << next.error().to_string();
        wrapped = next->frame == 0;
        if (wrapped) {
            EXPECT_TRUE(near(pixel(*next, 32, 24), kRed)) << describe(pixel(*next, 32, 24));
        } else {
            EXPECT_GT(next->frame, previous);
        }
        previous = next->frame;
    }
    EXPECT_TRUE(wrapped);
    auto after = preview->advance();
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_GT(after->frame, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PreviewMediaEnd,
    ::testing::Values(EndCase{"Fps12Mp4", "12", "mp4"}, EndCase{"Fps25Mkv", "25", "mkv"},
                      EndCase{"Fps2997Mkv", "30000/1001", "mkv"}, EndCase{"Fps2997Mov", "30000/1001", "mov"},
                      EndCase{"Fps2997Flv", "30000/1001", "flv"}, EndCase{"Fps30Mp4", "30", "mp4"},
                      EndCase{"Fps60Mp4", "60", "mp4"},
                      EndCase{"SoundOutlastsVideoMkv", "30", "mkv", {.sound_seconds = 5}, 59},
                      EndCase{"StartOffsetMkv", "30", "mkv", {.output_args = {"-output_ts_offset", "10"}}, 59}),
    [](const auto& info) { return std::string(info.param.name); });
