/*
 * Checks the GPU renderer by drawing rectangles over a packed background colour and reading single
 * pixels from the returned RGBA bytes. A factory makes each renderer and hands back either the
 * object or an error, so the tests check that result before they draw. The thread tests rest on
 * one rule: a context stays current on the thread that last drew with it, and another thread can
 * take over once that one has ended, but not before. In a build without GPU support a single test
 * remains, which expects creation to fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "engine/render/swf_gpu_renderer.hpp"
#include "engine/render/gpu/gpu_scene.hpp"
#include "log.hpp"

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using kavri_test::rect;

#if KAVRI_HAVE_GPU

namespace {

// Rows are packed at exactly the frame's width, so no padding enters the index. The caller must
// keep x and y inside the frame.
std::array<uint8_t, 4> pixel(const RgbaFrame& f, uint32_t x, uint32_t y) {
    const uint8_t* p = &f.data[(size_t{y} * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(GpuRenderer, RendersTopDownRowsOfExactlyWidthPixels) {
    // 100 is not a multiple of 64: the read-back rows are 128 pixels, the frame's rows 100.
    auto renderer = GpuRenderer::create(100, 40);
    ASSERT_TRUE(renderer) << renderer.error().to_string();
    EXPECT_EQ((*renderer)->padded_width(), 128u);
    EXPECT_EQ((*renderer)->size(), (std::pair<uint32_t, uint32_t>{100, 40}));

    // The packed colour is 0xAABBGGRR, so this background is opaque red. A rectangle in the top
    // right corner shows up both a flipped picture and a wrong row length.
    auto frame = (*renderer)->render_frame(0xFF0000FFu, {rect(90, 0, 100, 10, {0, 1, 0, 1})});
    ASSERT_TRUE(frame) << frame.error().to_string();
    // That is 16000 bytes; with the padded rows of 128 pixels left in, it would be 20480.
    EXPECT_EQ(frame->data.size(), 100u * 40 * 4);
    EXPECT_EQ(frame->width, 100u);
    EXPECT_EQ(frame->height, 40u);
    EXPECT_EQ(frame->timestamp, 0.0);
    EXPECT_EQ(frame->frame_number, 0u);
    using P = std::array<uint8_t, 4>;
    EXPECT_EQ(pixel(*frame, 95, 5), (P{0, 255, 0, 255}));   // top right: the rectangle
    EXPECT_EQ(pixel(*frame, 95, 35), (P{255, 0, 0, 255}));  // bottom right: background
    EXPECT_EQ(pixel(*frame, 5, 5), (P{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*frame, 0, 0), (P{255, 0, 0, 255}));
}

// A renderer made on a thread that has ended can still be used and destroyed elsewhere: the
// ended thread released its context, so the objects are deleted instead of leaked.
TEST(GpuRenderer, OutlivesTheThreadThatCreatedIt) {
    std::unique_ptr<GpuRenderer> renderer;
    // Joining at once both ends the thread, which is the point of the test, and makes its write to
    // the renderer visible here.
    std::thread([&] {
        auto created = GpuRenderer::create(64, 32);
        if (created) renderer = std::move(*created);
    }).join();
    ASSERT_TRUE(renderer);
    std::optional<Result<RgbaFrame>> frame;
    std::thread([&] { frame = renderer->render_frame(0xFF0000FFu, {rect(0, 0, 8, 8, {0, 1, 0, 1})}); }).join();
    ASSERT_TRUE(frame && *frame) << (*frame).error().to_string();
    EXPECT_EQ(pixel(**frame, 4, 4), (std::array<uint8_t, 4>{0, 255, 0, 255}));

    // Destroyed here after the last thread that used it has ended: no warning.
    auto capture = std::make_shared<log::CaptureSink>();
    {
        log::ScopedSink guard(capture);
        // Reset by hand inside the scope, so that the destructor runs while the capturing sink is
        // installed and a warning from it would be recorded.
        renderer.reset();
    }
    for (const auto& record : capture->records()) EXPECT_NE(record.level, log::Level::Warn) << record.message;
}

TEST(GpuRenderer, EveryFrameStartsFromTheBackground) {
    auto renderer = GpuRenderer::create(16, 16);
    ASSERT_TRUE(renderer);
    // The first frame is painted black all over, so anything left from it would show in the
    // second, which has no items.
    ASSERT_TRUE((*renderer)->render_frame(0xFFFFFFFFu, {rect(0, 0, 16, 16, {0, 0, 0, 1})}));
    auto frame = (*renderer)->render_frame(0x80402010u, {});
    ASSERT_TRUE(frame);
    // The lowest byte of the packed colour is red: 0x80402010 comes out as 10, 20, 40, 80 in
    // memory. A half-transparent background keeps its alpha and is not multiplied by it.
    for (size_t i = 0; i < frame->data.size(); i += 4) {
        ASSERT_EQ(frame->data[i], 0x10);
        ASSERT_EQ(frame->data[i + 1], 0x20);
        ASSERT_EQ(frame->data[i + 2], 0x40);
        ASSERT_EQ(frame->data[i + 3], 0x80);
    }
}

TEST(GpuRenderer, UsesTheItemColourAndSkipsBrokenTriangles) {
    auto renderer = GpuRenderer::create(20, 20);
    ASSERT_TRUE(renderer);
    using P = std::array<uint8_t, 4>;

    auto item = rect(0, 0, 10, 10, {0, 0, 1, 1});
    item.color = {1, 0, 0, 1};  // the item's colour wins over the vertex colours

    auto out_of_range = rect(10, 0, 20, 10, {0, 1, 0, 1});
    out_of_range.mesh.indices = {0, 1, 7, 0, 2, 3, 1};  // first triangle bad, trailing index ignored

    // The next two items each lack one half of their mesh. They have to be skipped without failing
    // the frame, and the second still has indices that now point at nothing.
    auto no_indices = rect(0, 10, 10, 20, {0, 1, 0, 1});
    no_indices.mesh.indices.clear();
    auto no_vertices = rect(10, 10, 20, 20, {0, 1, 0, 1});
    no_vertices.mesh.vertices.clear();
    // Drawn last over the whole frame with alpha 0; if its alpha were ignored, the checks below
    // would all find black.
    auto invisible = rect(0, 0, 20, 20, {0, 0, 0, 0});

    auto frame = (*renderer)->render_frame(0xFFFFFFFFu, {item, out_of_range, no_indices, no_vertices, invisible});
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(pixel(*frame, 5, 5), (P{255, 0, 0, 255}));
    // The diagonal runs from (10, 0) to (20, 10). (12, 8) lies below it in the valid triangle,
    // while (18, 2) lies above it, where only the background is left.
    EXPECT_EQ(pixel(*frame, 12, 8), (P{0, 255, 0, 255}));    // triangle 0, 2, 3 (lower left half)
    EXPECT_EQ(pixel(*frame, 18, 2), (P{255, 255, 255, 255}));  // triangle 0, 1, 7 skipped
    EXPECT_EQ(pixel(*frame, 5, 15), (P{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*frame, 15, 15), (P{255, 255, 255, 255}));
}

TEST(GpuRenderer, StraightAlphaBlendingAsConfigured) {
    auto renderer = GpuRenderer::create(8, 8);
    ASSERT_TRUE(renderer);
    // colour = src * a + dst * (1 - a); alpha = a + dst_alpha * (1 - a)
    auto frame = (*renderer)->render_frame(0xFFFFFFFFu, {rect(0, 0, 8, 8, {0, 0, 0, 128.0f / 255})});
    ASSERT_TRUE(frame);
    auto p = pixel(*frame, 4, 4);
    // White keeps the share 1 - 128 / 255, so 255 becomes 127. Alpha adds up to 128 + 127 = 255,
    // and the frame stays opaque.
    EXPECT_NEAR(p[0], 127, 1);
    EXPECT_EQ(p[3], 255);
    frame = (*renderer)->render_frame(0x00000000u, {rect(0, 0, 8, 8, {1, 1, 1, 128.0f / 255})});
    ASSERT_TRUE(frame);
    p = pixel(*frame, 4, 4);
    // Over a transparent background, white at alpha 128 gives a colour of 128, not 255: the stored
    // colour is already scaled by the alpha.
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_NEAR(p[3], 128, 1);
}

TEST(GpuRenderer, RefusesSizesOutsideItsLimits) {
    struct Case {
        uint32_t width, height;
        const char* text;
    };
    // Each side is tried at zero and above the limit, with 8193 as the first width refused. The
    // message repeats the requested size.
    const Case cases[] = {
        {0, 10, "Render error: GPU device creation failed: render target size 0x10 is outside 1..8192"},
        {10, 0, "Render error: GPU device creation failed: render target size 10x0 is outside 1..8192"},
        {8193, 1, "Render error: GPU device creation failed: render target size 8193x1 is outside 1..8192"},
        {1, 100000, "Render error: GPU device creation failed: render target size 1x100000 is outside 1..8192"},
    };
    for (const Case& c : cases) {
        auto renderer = GpuRenderer::create(c.width, c.height);
        ASSERT_FALSE(renderer) << c.width << "x" << c.height;
        EXPECT_EQ(renderer.error().kind(), AppError::Kind::Render);
        EXPECT_EQ(renderer.error().to_string(), c.text);
    }
    // The smallest allowed size still works after the four refusals.
    EXPECT_TRUE(GpuRenderer::create(1, 1));
}

TEST(GpuRenderer, FailedReadBackIsAnErrorNotABlankFrame) {
    auto renderer = GpuRenderer::create(32, 8);
    ASSERT_TRUE(renderer);
    (*renderer)->fail_next_readback_for_testing();
    auto frame = (*renderer)->render_frame(0xFFFFFFFFu, {rect(0, 0, 4, 4, {1, 0, 0, 1})});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), AppError::Kind::Render);
    EXPECT_EQ(frame.error().to_string(), "Render error: GPU read-back failed: the read-back buffer could not be mapped");
    // The next frame works again.
    frame = (*renderer)->render_frame(0xFFFFFFFFu, {});
    // The forced failure applies to one read-back only, so the same renderer needs no re-creation
    // after an error.
    ASSERT_TRUE(frame);
    EXPECT_EQ(pixel(*frame, 0, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

TEST(GpuRenderer, SeveralRenderersAndThreads) {
    // Renderers share the process's EGL display; dropping one leaves the others working.
    auto first = GpuRenderer::create(8, 8);
    auto second = GpuRenderer::create(8, 8);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->render_frame(0xFF0000FFu, {}));
    // This destroys the first renderer itself, not just the result that held it, before the second
    // one draws for the first time.
    first->reset();
    auto frame = (*second)->render_frame(0xFF00FF00u, {});
    ASSERT_TRUE(frame);
    EXPECT_EQ(pixel(*frame, 3, 3), (std::array<uint8_t, 4>{0, 255, 0, 255}));

    // Engines on different threads, each with its own renderer.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The counter can be shared by reference, since all threads are joined before it goes
        // out of scope.
        threads.emplace_back([&good, t] {
            auto renderer = GpuRenderer::create(64, 64);
            if (!renderer) return;
            const float shade = static_cast<float>(t) / 4;
            for (int i = 0; i < 5; ++i) {
                auto f = (*renderer)->render_frame(0xFFFFFFFFu, {rect(0, 0, 64, 64, {shade, 0, 0, 1})});
                // The cast drops the fraction, so the expected red values are 0, 63, 127 and 191.
                // They differ by thread, so pixels taken from another thread's renderer would be
                // noticed. A thread that fails returns early and is not counted.
                if (!f || f->data[0] != static_cast<uint8_t>(shade * 255)) return;
            }
            ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);

    // A renderer whose context is current on its own thread cannot be used from another one.
    std::optional<Result<RgbaFrame>> elsewhere;
    // The second renderer last drew on the main thread, which is still running, so its context is
    // current there and this call must return an error.
    std::thread([&] { elsewhere = (*second)->render_frame(0xFFFFFFFFu, {}); }).join();
    ASSERT_TRUE(elsewhere.has_value());
    ASSERT_FALSE(*elsewhere);
    EXPECT_NE(elsewhere->error().message().find("GPU context could not be made current"), std::string::npos);
    // The refused call leaves the renderer intact for the thread that holds its context.
    EXPECT_TRUE((*second)->render_frame(0xFFFFFFFFu, {}));
}

#else

// The factory exists in this build too and reports the lack of a GPU as an ordinary error, so
// callers can handle it at run time.
TEST(GpuRenderer, BuildWithoutGpuHasNoAdapter) {
    auto renderer = GpuRenderer::create(64, 64);
    ASSERT_FALSE(renderer);
    EXPECT_EQ(renderer.error().to_string(), "Render error: No suitable GPU adapter found");
}

#endif
