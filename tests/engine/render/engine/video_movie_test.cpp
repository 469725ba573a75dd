// Video SWFs and JPEG-stream movies through the render engine: FFmpeg-made files (H.263 through
// the streaming decoder, JPEG frames) and a test-writer Screen Video movie, on both renderers.
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "engine/image/image_encode.hpp"
#include "log.hpp"
#include "engine/media/video/video_fixtures.hpp"

using namespace engine_test;
namespace klog = kavriconverter_lib::log;

namespace {

class VideoMovies : public testing::TestWithParam<Backend> {};

// These must match the size written into the FFmpeg command below; they also give the row length
// used to index the reference images.
constexpr std::uint32_t kW = 160, kH = 120;

struct FfmpegMovie {
    kavri_test::TempDir dir;
    Bytes swf;
    std::vector<Bytes> reference;  // FFmpeg's own decode of the SWF, RGBA
};

// A 2 s, 10 fps test-pattern clip in FFmpeg's SWF muxer with the given codec.
std::unique_ptr<FfmpegMovie> ffmpeg_movie(const std::string& codec) {
    // Two seconds at 10 frames per second make 20 frames, the count the tests check before they
    // index the reference list.
    auto movie = std::make_unique<FfmpegMovie>();
    const auto path = movie->dir / "movie.swf";
    video_test::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v " + codec + " -f swf " +
                       video_test::quote(path));
    movie->swf = video_test::read_bytes(path);
    // The reference is decoded from the finished SWF, not taken from the source pattern. The
    // codec's own loss is then on both sides, and a comparison shows only how the two decodes
    // differ.
    movie->reference = video_test::ffmpeg_rgba_frames(path, movie->dir / "reference.raw", kW, kH);
    return movie;
}

// The largest channel difference between a frame and a reference image over a grid of points.
int worst_difference(const eng::RgbaFrame& frame, const Bytes& reference) {
    // Samples 13 rows (4 to 112) by 15 columns (4 to 158). Steps of 9 and 11 share no factor with
    // 8 or 16, so the points fall at varying places within codec blocks. Alpha is left out.
    int worst = 0;
    for (std::uint32_t y = 4; y < kH; y += 9)
        for (std::uint32_t x = 4; x < kW; x += 11)
            for (int c = 0; c < 3; ++c) {
                // Both buffers need kW * 4 bytes per row. Row 13, column 15, green gives (13 * 160
                // + 15) * 4 + 1 = 8381.
                const std::size_t i = (std::size_t(y) * kW + x) * 4 + c;
                worst = std::max(worst, std::abs(int(frame.data[i]) - int(reference[i])));
            }
    return worst;
}

}  // namespace

TEST_P(VideoMovies, H263MovieStreamsThroughFfmpegAndSeeksBack) {
    auto movie = ffmpeg_movie("flv1");
    ASSERT_EQ(movie->reference.size(), 20u);
    // The sink is in place before the movie is loaded, so the decoder's start message is caught
    // whether it comes at load or at the first render.
    auto sink = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(sink);
    auto engine = loaded(GetParam(), movie->swf, kW, kH);
    ASSERT_TRUE(engine.is_video_swf());
    ASSERT_EQ(engine.total_frames(), 20u);

    std::vector<Bytes> played;
    for (std::uint32_t n = 0; n < 20; ++n) {
        auto frame = render(engine, n);
        ASSERT_EQ(frame.data.size(), std::size_t(kW) * kH * 4);
        EXPECT_LE(worst_difference(frame, movie->reference[n]), 2) << "frame " << n;
        EXPECT_DOUBLE_EQ(frame.timestamp, n / 10.0);
        // The pixels are kept because the seeks below must reproduce them byte for byte, a
        // stricter test than the difference of 2 allowed against the reference.
        played.push_back(std::move(frame.data));
    }
    // Shows that the picture really changes over the clip; with a still picture, a seek to the
    // wrong frame would go unnoticed.
    EXPECT_NE(played[0], played[19]);
    EXPECT_TRUE(sink->contains("[VideoDecoder] Starting streaming decoder for codec=H263, swf_data="));

    // Backward without reset: the decoder restarts itself.
    auto back = render(engine, 3);
    EXPECT_EQ(back.data, played[3]);
    EXPECT_TRUE(sink->contains("[VideoDecoder] Restarting stream decoder for backward seek to frame 3"));
    // Seeking: reset, then the target.
    for (std::uint32_t target : {15u, 4u}) {
        // After the step back to frame 3, target 15 lies ahead of the last drawn frame and target
        // 4 behind it, so reset is tried before a seek in either direction.
        engine.reset();
        EXPECT_EQ(render(engine, target).data, played[target]) << target;
    }
}

TEST_P(VideoMovies, H263MovieIsScaledOntoAnotherSize) {
    auto movie = ffmpeg_movie("flv1");
    auto engine = loaded(GetParam(), movie->swf, 2 * kW, 2 * kH);
    auto frame = render(engine, 0);
    ASSERT_EQ(frame.width, 2 * kW);
    for (std::uint32_t y : {10u, 60u, 100u})
        for (std::uint32_t x : {5u, 40u, 90u, 150u}) {
            // The reference keeps its 160-pixel rows while the output is 320 wide: reference point
            // (150, 100) is compared with output pixel (300, 200).
            const std::uint8_t* r = movie->reference[0].data() + (std::size_t(y) * kW + x) * 4;
            EXPECT_TRUE(near(pixel(frame, 2 * x, 2 * y), px(r[0], r[1], r[2]), 2)) << x << "," << y;
        }
}

TEST_P(VideoMovies, JpegStreamMovieShowsItsStreamBitmap) {
    auto movie = ffmpeg_movie("mjpeg");
    ASSERT_EQ(movie->reference.size(), 20u);
    auto engine = loaded(GetParam(), movie->swf, kW, kH);
    // A movie made of JPEG frames does not count as a video SWF. It is recognised by its stream
    // bitmap id instead, and has no optimized frame graph.
    ASSERT_FALSE(engine.is_video_swf());
    ASSERT_TRUE(engine.jpeg_stream_id().has_value());
    EXPECT_EQ(engine.optimized_frame_graph(), nullptr);
    ASSERT_EQ(engine.total_frames(), 20u);
    std::vector<Bytes> played;
    for (std::uint32_t n = 0; n < 20; ++n) {
        auto frame = render(engine, n);
        EXPECT_LE(worst_difference(frame, movie->reference[n]), 12) << "frame " << n;
        played.push_back(std::move(frame.data));
    }
    EXPECT_NE(played[0], played[19]);
    engine.reset();
    // Jumping straight to frame 12 after a reset must give the same bytes as reaching it by
    // playing frames 0 to 11 first.
    EXPECT_EQ(render(engine, 12).data, played[12]);
}

TEST_P(VideoMovies, ScreenVideoFramesDecodeAgainstTheStreamsLastImage) {
    // With blocks of 16 x 16 this size makes a grid of four blocks, one for each of the four flags
    // passed with the second packet.
    constexpr std::uint32_t vw = 32, vh = 32;
    const Bytes first_image = video_test::pattern_image(vw, vh, 1);
    // Starting from a copy leaves the other three blocks equal to frame 0, which is what the
    // decoder has to carry over.
    Bytes second_image = first_image;
    // Only the top-left block (the grid's last row, first column) changes in frame 1.
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) {
            std::uint8_t* p = second_image.data() + (std::size_t(y) * vw + x) * 4;
            p[0] = 250, p[1] = 10, p[2] = 10;
        }
    // The stream id ties a frame to the video stream character with the same id; the frame number
    // is the position within that stream.
    auto frame_tag = [](std::uint16_t stream_id, std::uint16_t num, Bytes data) {
        model::VideoFrame f;
        f.stream_id = stream_id;
        f.frame_num = num;
        f.data = std::move(data);
        return w::encode(f);
    };
    Movie movie(vw, vh);
    movie.add(video_stream(4, 3, vw, vh, 2))
        .add(place(4, 1))
        .add(frame_tag(4, 0, video_test::sv1_packet(vw, vh, 16, 16, first_image)))
        .show()
        .add(frame_tag(4, 1, video_test::sv1_packet(vw, vh, 16, 16, second_image, {false, false, true, false})))
        // No VideoStream character has id 9: ignored.
        .add(frame_tag(9, 1, video_test::sv1_packet(vw, vh, 16, 16, video_test::pattern_image(vw, vh, 7))))
        .show();
    auto engine = loaded(GetParam(), movie.fws(), vw, vh);
    ASSERT_TRUE(engine.is_video_swf());
    EXPECT_EQ(render(engine, 0).data, first_image);
    // Blocks are listed from the bottom row up, so the third flag is the top-left one. The rest of
    // this picture can only be right if the image of frame 0 was kept. Screen Video is lossless,
    // hence the exact comparison.
    EXPECT_EQ(render(engine, 1).data, second_image);
}

INSTANTIATE_TEST_SUITE_P(Renderers, VideoMovies, testing::ValuesIn(backends()), backend_name);

TEST(VideoMovieFailures, UnstartableStreamingDecoderGivesBackgroundFramesAndRetries) {
    // A Vp6 stream while no FFmpeg can be found: every frame retries, none fails.
    kavri_test::TempDir empty;
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable.
    const std::optional<std::string> old_path =
        std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
    setenv("PATH", empty.path().c_str(), 1);
    // The background is blue rather than black, so a frame that shows the background can be told
    // from one that was never filled.
    Movie movie(16, 16, rgba(0, 0, 200));
    movie.add(video_stream(2, 4, 16, 16, 7)).add(place(2, 1));
    for (std::uint16_t f = 0; f < 7; ++f) {
        model::VideoFrame frame;
        frame.stream_id = 2;
        frame.frame_num = f;
        frame.data = {0, 1, 2, 3};
        movie.add(frame).show();
    }
    auto sink = std::make_shared<klog::CaptureSink>();
    {
        // The inner scope ends the engine's life before PATH is put back, so each attempt to start
        // the decoder sees the empty directory.
        klog::ScopedSink guard(sink);
        auto engine = loaded(Backend::Cpu, movie.fws(), 16, 16);
        for (std::uint32_t n = 0; n < 7; ++n) {
            auto frame = render(engine, n);
            EXPECT_EQ(pixel(frame, 8, 8), px(0, 0, 200));
        }
        EXPECT_EQ(engine.streaming_decoder(), nullptr);
    }
    // PATH belongs to the whole process, and other tests here need FFmpeg. The pixel and decoder
    // checks above are EXPECTs, so a failing one does not return before this line.
    if (old_path) setenv("PATH", old_path->c_str(), 1);
    // Compares only the start of each message, since the text after it varies, such as the data
    // size or the frame number.
    auto count = [&](klog::Level level, std::string_view prefix) {
        auto messages = sink->messages(level);
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.starts_with(prefix); });
    };
    EXPECT_EQ(count(klog::Level::Info, "[VideoDecoder] Starting streaming decoder for codec=Vp6, swf_data="), 7);
    EXPECT_EQ(count(klog::Level::Error, "[VideoDecoder] Failed to start streaming decoder for codec=Vp6. FFmpeg may "
                                        "not support this SWF video codec. Conversion will produce blank frames."),
              7);
    // Warnings stop after five while the start attempts go on: seven frames give seven starts and
    // seven errors, but five of each warning.
    EXPECT_EQ(count(klog::Level::Warn, "[VideoDecoder] No streaming decoder available for frame "), 5);
    EXPECT_EQ(count(klog::Level::Warn, "[Render] Video SWF frame "), 5);
}

namespace {

// A flat-coloured JPEG of 16 x 16 pixels as a DefineBitsJPEG2 body.
model::DefineBitsJpeg2 flat_jpeg(std::uint16_t id, Pixel color) {
    Bytes rgba;
    for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), color.begin(), color.end());
    // JPEG is lossy even at quality 95, so callers compare these colours with a tolerance of 6
    // instead of exactly.
    auto jpeg = eng::encode_jpeg(rgba, 16, 16, 95);
    EXPECT_TRUE(jpeg.has_value());
    model::DefineBitsJpeg2 tag;
    tag.id = id;
    // A failed encode is reported above and the tag goes out without image data. ASSERT is no
    // option here, because it cannot be used in a function that returns a value.
    if (jpeg) tag.image_data = std::move(*jpeg);
    return tag;
}

}  // namespace

TEST_P(VideoMovies, JpegStreamStartsAtItsFirstBitmapAndPicturesStayOnTheDisplayList) {
    // Frame 0: a shape only; frames 1 and 2 redefine bitmap 7 (red, then blue).
    Movie stream(32, 32, rgba(255, 255, 255));
    stream.add(rect_shape(1, 8, 8, rgba(0, 160, 0)))
        .add(place(1, 1))
        .show()
        .add(flat_jpeg(7, px(250, 0, 0)))
        .show()
        .add(flat_jpeg(7, px(0, 0, 250)))
        .show();
    auto engine = loaded(GetParam(), stream.fws(), 32, 32);
    // The id is already known before the first render, although bitmap 7 is not defined until
    // frame 1.
    ASSERT_EQ(engine.jpeg_stream_id(), std::optional<std::uint16_t>(7));
    auto first = render(engine, 0);
    EXPECT_EQ(pixel(first, 4, 4), px(0, 160, 0));
    EXPECT_EQ(pixel(first, 20, 20), px(255, 255, 255));
    auto second = render(engine, 1);
    EXPECT_TRUE(near(pixel(second, 4, 4), px(250, 0, 0), 6));
    // The bitmap is 16 x 16, yet (20, 20) is red too: the stream bitmap fills the 32 x 32 stage
    // and covers the green shape as well.
    EXPECT_TRUE(near(pixel(second, 20, 20), px(250, 0, 0), 6));
    auto third = render(engine, 2);
    EXPECT_TRUE(near(pixel(third, 20, 20), px(0, 0, 250), 6));
    // The stream bitmap is also placed above everything on the display list.
    const auto& items = engine.display_list().items();
    ASSERT_FALSE(items.empty());
    // The last entry is the topmost one: the shape sits at depth 1, so the stream bitmap takes
    // depth 2.
    EXPECT_EQ(items.rbegin()->second.character_id, 7);
    EXPECT_EQ(items.rbegin()->first, 2);

    // One JPEG bitmap used as a picture is drawn from the display list.
    Movie picture(32, 32, rgba(255, 255, 255));
    // The second show adds no tags, so frame 1 has the picture only if it stayed on the display
    // list. Moved by 16, it covers 16 to 32 both ways: (24, 24) is inside and (8, 8) outside.
    picture.add(flat_jpeg(8, px(0, 0, 250))).add(place(8, 1, translate(16, 16))).show().show();
    auto still = loaded(GetParam(), picture.fws(), 32, 32);
    EXPECT_FALSE(still.jpeg_stream_id().has_value());
    ASSERT_NE(still.optimized_frame_graph(), nullptr);
    auto frame = render(still, 1);
    EXPECT_EQ(pixel(frame, 8, 8), px(255, 255, 255));
    EXPECT_TRUE(near(pixel(frame, 24, 24), px(0, 0, 250), 6));
}
