// Hostile movies through the render engine: cut-off files, sprite fan-out bombs and cycles, stage
// rectangles that wrap. Each ends with an error or a frame, never a crash, hang or huge allocation.
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "log.hpp"

using namespace engine_test;
namespace klog = kavriconverter_lib::log;

namespace {

Bytes busy_movie() {
    Movie movie(64, 64);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0)))
        .add(lossless_bitmap(2, 2, 2, {px(1, 2, 3), px(4, 5, 6), px(7, 8, 9), px(10, 11, 12)}))
        .add(sprite(3, {{place(1, 1), place(2, 2, translate(3, 3))}, {place(3, 3, translate(1, 0))}}))
        .add(place(3, 1))
        .add(place(2, 2, scale_translate(4, 10, 10)))
        .show()
        .add(place(0, 1, translate(5, 5)))
        .add(remove(2))
        .show();
    return movie.fws();
}

}  // namespace

TEST(RenderEngineHostile, EveryTruncationLoadsOrFailsCleanly) {
    const Bytes full = busy_movie();
    for (const Bytes& whole : {full, w::to_cws(full)}) {
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            eng::RenderEngine engine = make_engine(Backend::Cpu, 32, 32);
            if (!engine.load_swf(cut)) continue;
            for (std::uint32_t n = 0; n < engine.total_frames() && n < 3; ++n) {
                ASSERT_TRUE(engine.prepare_frame(n).has_value());
                ASSERT_TRUE(engine.compose_frame(n).has_value());
            }
        }
    }
}

TEST(RenderEngineHostile, SpriteFanOutIsCutOffByTheFrameBudget) {
    // Sprite 5 holds a square and 16 instances of itself: 16^11 expansions without a bound.
    std::vector<w::EncodedTag> content{place(1, 1)};
    for (std::uint16_t d = 2; d < 18; ++d) content.push_back(place(5, d, translate(1, 0)));
    Movie movie(64, 64);
    movie.add(rect_shape(1, 4, 4, rgba(0, 0, 255))).add(sprite(5, {content})).add(place(5, 1)).show();
    auto sink = std::make_shared<klog::CaptureSink>(klog::Level::Warn);
    klog::ScopedSink guard(sink);
    auto engine = loaded(Backend::Cpu, movie.fws(), 64, 64);
    auto frame = render(engine, 0);
    EXPECT_EQ(pixel(frame, 1, 1), px(0, 0, 255));
    EXPECT_TRUE(sink->contains("  [SceneGraph] Sprite expansion limit reached"));
}

TEST(RenderEngineHostile, DeepSpriteCyclesEndInPreparation) {
    // 3000 sprites, each holding the next, the last holding the first.
    Movie movie(32, 32);
    constexpr std::uint16_t kCount = 3000;
    for (std::uint16_t i = 0; i < kCount; ++i) {
        const std::uint16_t next = static_cast<std::uint16_t>(10 + (i + 1) % kCount);
        movie.add(sprite(static_cast<std::uint16_t>(10 + i), {{place(next, 1)}}));
    }
    movie.add(place(10, 1)).show();
    auto engine = loaded(Backend::Cpu, movie.fws(), 32, 32);
    ASSERT_TRUE(engine.prepare_frame(0).has_value());
    EXPECT_EQ(engine.sprite_display_lists().size(), kCount);
    ASSERT_TRUE(engine.compose_frame(0).has_value());
}

TEST(RenderEngineHostile, WrappedStageRectanglesRender) {
    // x_max below x_min wraps the stage width; the picture is mapped, not allocated, at that size.
    Movie movie(10, 10);
    movie.writer.frame_size = {400, 0, 0, 200};
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0))).add(place(1, 1)).show();
    auto engine = loaded(Backend::Cpu, movie.fws(), 16, 16);
    auto frame = render(engine, 0);
    EXPECT_EQ(frame.width, 16u);
    EXPECT_EQ(frame.data.size(), 16u * 16u * 4u);
}
