// The generic pipeline's plan and route choice: no processes run here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/pipeline/generic_decoder.hpp"

namespace kavriconverter_lib::engine {
namespace {

ConvertSettings settings_for(OutputFormat format) {
    ConvertSettings settings;
    settings.output_format = format;
    settings.quality = 80;
    return settings;
}

MediaInfo media_of(InputFormat kind, std::uint32_t width = 320, std::uint32_t height = 240, double fps = 25,
                   std::uint32_t frames = 25) {
    MediaInfo media;
    media.input_format = kind;
    media.width = width;
    media.height = height;
    media.fps = fps;
    media.total_frames = frames;
    // Zero frames at a rate of 0 give a NaN duration here, so the tests that plan frames store
    // their own duration afterwards.
    media.duration_secs = frames / fps;
    return media;
}

// With no size requested, a source above the format's limit is shrunk to fit with its shape kept,
// and the last field of the result is true. For AVI, 2000x1000 becomes 1920 wide and 1000 * 1920 /
// 2000 = 960 high.
TEST(OutputSize, FormatLimitsShrinkOrRefuse) {
    struct Case {
        OutputFormat format;
        std::uint32_t source_width, source_height;
        std::optional<std::uint32_t> width, height;
        OutputSize expected;
    };
    // 7680x100 for 3GP would be 16.67 high and ends at 16, which is also the smallest size
    // allowed. AviAlpha does not share AVI's limit. Requested sizes are taken as they are, even
    // odd ones such as 641x481, and leave the flag false though the GIF comes out smaller than its
    // source.
    const Case cases[] = {
        {OutputFormat::Avi, 3840, 2160, {}, {}, {1920, 1080, true}},
        {OutputFormat::Avi, 2000, 1000, {}, {}, {1920, 960, true}},
        {OutputFormat::ThreeGp, 1920, 1080, {}, {}, {1280, 720, true}},
        {OutputFormat::ThreeGp, 7680, 100, {}, {}, {1280, 16, true}},
        {OutputFormat::AviAlpha, 3840, 2160, {}, {}, {3840, 2160, false}},
        {OutputFormat::Mp4, 7680, 4320, {}, {}, {7680, 4320, false}},
        {OutputFormat::Mp4, 320, 240, 641, 481, {641, 481, false}},
        {OutputFormat::Gif, 1921, 1081, 1920, 1080, {1920, 1080, false}},
    };
    for (const Case& c : cases) {
        ConvertSettings settings = settings_for(c.format);
        settings.width = c.width;
        settings.height = c.height;
        auto size = output_size_for_format(c.source_width, c.source_height, settings);
        ASSERT_TRUE(size) << c.source_width << "x" << c.source_height << ": " << size.error().to_string();
        EXPECT_EQ(*size, c.expected) << c.source_width << "x" << c.source_height;
    }
}

// A size the user asked for is refused instead of being shrunk: the same 3840x2160 AVI that is
// reduced above fails once the width is given explicitly.
TEST(OutputSize, ErrorTexts) {
    struct Case {
        OutputFormat format;
        std::uint32_t source_width, source_height;
        std::optional<std::uint32_t> width, height;
        const char* text;
    };
    // A missing dimension is filled from the source without keeping the shape, so width 15 on a
    // 320x240 clip is reported as 15x240. The general range is checked even for MP3, which has no
    // picture.
    const Case cases[] = {
        {OutputFormat::Avi, 3840, 2160, 3840, {},
         "Encoder error: AVI (MPEG-4) supports output up to 1920x1080; requested 3840x2160"},
        {OutputFormat::Mp4, 320, 240, 15, {},
         "Encoder error: Output resolution 15x240 is outside the supported range 16x16 to 7680x4320"},
        {OutputFormat::Mp4, 320, 240, {}, 4321,
         "Encoder error: Output resolution 320x4321 is outside the supported range 16x16 to 7680x4320"},
        {OutputFormat::Mp3, 8000, 4000, {}, {},
         "Encoder error: Output resolution 8000x4000 is outside the supported range 16x16 to 7680x4320"},
    };
    for (const Case& c : cases) {
        ConvertSettings settings = settings_for(c.format);
        settings.width = c.width;
        settings.height = c.height;
        auto size = output_size_for_format(c.source_width, c.source_height, settings);
        ASSERT_FALSE(size) << c.text;
        EXPECT_EQ(size.error().to_string(), c.text);
    }
}

TEST(FramePlan, RatesFallBackWhenUnknown) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double media_fps;
        std::optional<double> settings_fps;
        double target, source;
    };
    const Case cases[] = {
        {25, {}, 25, 25},   {0, {}, 30, 30},    {nan, {}, 30, 30},   {inf, {}, 30, 30},  {-5, {}, 30, 30},
        {0, 12.5, 12.5, 12.5}, {0, 0.5, 0.5, 1}, {25, 10, 10, 25},    {25, nan, 30, 25},
    };
    for (const Case& c : cases) {
        MediaInfo media = media_of(InputFormat::Mp4, 320, 240, c.media_fps, 0);
        // Replaces the duration derived in media_of, which is NaN or otherwise useless for several
        // of these rates.
        media.duration_secs = 0;
        ConvertSettings settings = settings_for(OutputFormat::Avi);
        settings.fps = c.settings_fps;
        FramePlan plan = plan_frames(media, settings, 320, 240);
        EXPECT_EQ(plan.target_fps, c.target) << c.media_fps;
        EXPECT_EQ(plan.source_fps, c.source) << c.media_fps;
    }
}

// The range counts source frames, while the progress total counts output frames. In "range
// resampled", frames 10 to 60 are 50 source frames, or 2 s at 25 fps, which makes 20 frames at 10
// fps.
TEST(FramePlan, RangeAndProgressTotal) {
    struct Case {
        const char* name;
        std::uint32_t total_frames;
        double duration_secs;
        std::uint64_t file_size;
        std::optional<std::uint32_t> start, end;
        std::optional<double> fps;
        std::uint32_t first, last, in_range, progress_total;
        std::optional<double> duration_arg;
    };
    // Without a frame count the length comes from the duration: starting at frame 25 skips 1 s of
    // 3, and the remaining 2 s give 50 frames, though the range itself stays 0. An explicit start
    // and end need neither. File size is the last resort, and the total never drops below 1, even
    // for an empty range. A duration argument appears once an end is set, even one past the last
    // frame, which is cut to 100 / 25 = 4 s.
    const Case cases[] = {
        {"whole source", 100, 4, 0, {}, {}, {}, 0, 100, 100, 100, {}},
        {"range", 100, 4, 0, 10, 60, {}, 10, 60, 50, 50, 2.0},
        {"range resampled", 100, 4, 0, 10, 60, 10.0, 10, 60, 50, 20, 2.0},
        {"clamped to the total", 100, 4, 0, 150, 200, {}, 100, 100, 0, 1, 0.0},
        {"end set beyond", 100, 4, 0, {}, 500, {}, 0, 100, 100, 100, 4.0},
        {"no frame count, by duration", 0, 3, 0, 25, {}, {}, 25, 25, 0, 50, {}},
        {"no count, no duration, range", 0, 0, 0, 5, 15, {}, 5, 15, 10, 10, 0.4},
        {"file size estimate", 0, 0, 1000000, {}, {}, {}, 0, 0, 0, 8, {}},
        {"nothing known", 0, 0, 0, {}, {}, {}, 0, 0, 0, 1, {}},
        {"tiny file", 0, 0, 10, {}, {}, {}, 0, 0, 0, 1, {}},
    };
    for (const Case& c : cases) {
        MediaInfo media = media_of(InputFormat::Mp4, 640, 480, 25, c.total_frames);
        media.duration_secs = c.duration_secs;
        media.file_size = c.file_size;
        ConvertSettings settings = settings_for(OutputFormat::Avi);
        settings.start_frame = c.start;
        settings.end_frame = c.end;
        settings.fps = c.fps;
        FramePlan plan = plan_frames(media, settings, 640, 480);
        EXPECT_EQ(plan.first_frame, c.first) << c.name;
        EXPECT_EQ(plan.end_frame, c.last) << c.name;
        EXPECT_EQ(plan.frames_in_range, c.in_range) << c.name;
        EXPECT_EQ(plan.progress_total, c.progress_total) << c.name;
        EXPECT_EQ(plan.duration_arg(), c.duration_arg) << c.name;
        // The start time follows the clamped frame: a request for frame 150 of 100 starts at 100 /
        // 25 = 4 s, not at 6 s.
        EXPECT_DOUBLE_EQ(plan.start_secs, c.first / 25.0) << c.name;
    }
}

// Stream copy is preferred when the streams can stay as they are. The cases that fall to the fast
// transcode all write MP4, and edits to the picture or the start send a clip through the frame
// pipeline. Audio outputs and image sequences have routes of their own.
TEST(Routes, FirstRouteThatFits) {
    struct Case {
        const char* name;
        InputFormat input;
        OutputFormat output;
        void (*edit)(ConvertSettings&);
        GenericRoute route;
    };
    // Captures nothing, so it converts to the plain function pointer in Case, as the other lambdas
    // in the table do.
    auto none = [](ConvertSettings&) {};
    // Several settings look like edits but are not. Quality and codec don't prevent a copy, a rate
    // within 0.04 counts as unchanged while 0.06 doesn't, and an end at or past the last frame
    // trims nothing. Watermark text made of blanks is ignored, including the wide space U+3000. A
    // background counts as soon as it is set, even when empty or unreadable. An audio sidecar
    // rules out the fast transcode but not the copy.
    const Case cases[] = {
        {"mkv to mkv, quality and codec changed", InputFormat::Mkv, OutputFormat::Mkv,
         [](ConvertSettings& s) {
             s.quality = 20;
             s.video_codec = VideoCodec::Hevc;
         }, GenericRoute::StreamCopy},
        {"fps off by 0.04", InputFormat::Mkv, OutputFormat::Mkv, [](ConvertSettings& s) { s.fps = 25.04; },
         GenericRoute::StreamCopy},
        {"fps off by 0.06", InputFormat::Mkv, OutputFormat::Mkv, [](ConvertSettings& s) { s.fps = 25.06; },
         GenericRoute::FramePipeline},
        {"mp4 to mov", InputFormat::Mp4, OutputFormat::Mov, none, GenericRoute::StreamCopy},
        {"mov to mp4", InputFormat::Mov, OutputFormat::Mp4, none, GenericRoute::StreamCopy},
        {"webm to mkv", InputFormat::WebM, OutputFormat::Mkv, none, GenericRoute::FramePipeline},
        {"mp4 new size", InputFormat::Mp4, OutputFormat::Mp4, [](ConvertSettings& s) { s.width = 160; },
         GenericRoute::FastTranscode},
        {"mkv to mp4", InputFormat::Mkv, OutputFormat::Mp4, none, GenericRoute::FastTranscode},
        {"unreadable background", InputFormat::Mp4, OutputFormat::Mp4,
         [](ConvertSettings& s) { s.background_color = "nonsense"; }, GenericRoute::FramePipeline},
        {"empty background", InputFormat::Mkv, OutputFormat::Mkv, [](ConvertSettings& s) { s.background_color = ""; },
         GenericRoute::FramePipeline},
        {"end at the total", InputFormat::Mkv, OutputFormat::Mkv, [](ConvertSettings& s) { s.end_frame = 25; },
         GenericRoute::StreamCopy},
        {"end beyond, mp4", InputFormat::WebM, OutputFormat::Mp4, [](ConvertSettings& s) { s.end_frame = 99; },
         GenericRoute::FastTranscode},
        {"start 1", InputFormat::Mkv, OutputFormat::Mkv, [](ConvertSettings& s) { s.start_frame = 1; },
         GenericRoute::FramePipeline},
        {"start 1, mp4", InputFormat::Mp4, OutputFormat::Mp4, [](ConvertSettings& s) { s.start_frame = 1; },
         GenericRoute::FramePipeline},
        {"blank text watermark", InputFormat::Mkv, OutputFormat::Mkv,
         [](ConvertSettings& s) { s.text_watermark = TextWatermarkConfig{.text = " \t\u3000"}; },
         GenericRoute::StreamCopy},
        {"text watermark", InputFormat::Mp4, OutputFormat::Mp4,
         [](ConvertSettings& s) { s.text_watermark = TextWatermarkConfig{.text = "hi"}; }, GenericRoute::FramePipeline},
        {"sidecar, mp4", InputFormat::WebM, OutputFormat::Mp4, [](ConvertSettings& s) { s.export_audio_sidecar = true; },
         GenericRoute::FramePipeline},
        {"sidecar, copy", InputFormat::Mkv, OutputFormat::Mkv, [](ConvertSettings& s) { s.export_audio_sidecar = true; },
         GenericRoute::StreamCopy},
        {"alpha", InputFormat::Mov, OutputFormat::Mov, [](ConvertSettings& s) { s.alpha_channel = true; },
         GenericRoute::FramePipeline},
        {"gif", InputFormat::Mp4, OutputFormat::Gif, none, GenericRoute::FramePipeline},
        {"png sequence", InputFormat::Mp4, OutputFormat::PngSeq, none, GenericRoute::ImageSequence},
        {"mp3", InputFormat::Mp4, OutputFormat::Mp3, none, GenericRoute::AudioOnly},
        {"wav", InputFormat::Wmv, OutputFormat::Wav, none, GenericRoute::AudioOnly},
        {"flv to flv", InputFormat::Flv, OutputFormat::Flv, none, GenericRoute::StreamCopy},
        {"avi to avi", InputFormat::Avi, OutputFormat::Avi, none, GenericRoute::StreamCopy},
        {"wmv to wmv", InputFormat::Wmv, OutputFormat::Wmv, none, GenericRoute::StreamCopy},
        {"webm to webm", InputFormat::WebM, OutputFormat::WebM, none, GenericRoute::StreamCopy},
    };
    for (const Case& c : cases) {
        ConvertSettings settings = settings_for(c.output);
        c.edit(settings);
        // The source is media_of's default, 320x240 with 25 frames at 25 fps. That is why width
        // 160 is a resize and end frame 25 is the whole clip.
        EXPECT_EQ(first_route(media_of(c.input), settings), c.route) << c.name;
    }
}

TEST(Routes, UnknownSourceRateDoesNotBlockStreamCopy) {
    ConvertSettings settings = settings_for(OutputFormat::Mkv);
    // With a source rate of 0 or NaN there is nothing to compare 24 with, so the request can't
    // count as a change and the copy goes ahead.
    settings.fps = 24;
    EXPECT_TRUE(can_stream_copy(media_of(InputFormat::Mkv, 320, 240, 0, 0), settings));
    EXPECT_TRUE(can_stream_copy(media_of(InputFormat::Mkv, 320, 240, std::nan(""), 0), settings));
    // The size is still known and still checked, and one pixel is enough to rule out the copy.
    settings.width = 321;
    EXPECT_FALSE(can_stream_copy(media_of(InputFormat::Mkv, 320, 240, 0, 0), settings));
}

}  // namespace
}  // namespace kavriconverter_lib::engine
