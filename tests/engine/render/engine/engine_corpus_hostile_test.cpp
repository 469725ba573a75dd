// Real SWF files (active when the corpus folder exists): each loads or is refused with an error
// text; the first frames of every loaded movie compose, and seeking to one gives the frame
// played up to it. Movies with FFmpeg-streamed video are loaded only.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixtures.hpp"

using namespace engine_test;

TEST(EngineCorpus, FirstFramesComposeAndSeekingMatchesPlaying) {
    const auto paths = kavri_test::swf_corpus_files();
    if (paths.empty()) GTEST_SKIP() << "no SWF corpus";
    constexpr std::uint32_t kWidth = 96, kHeight = 72, kFrames = 3;
    std::size_t files = 0, played = 0;
    for (const auto& path : paths) {
        ++files;
        const Bytes bytes = kavri_test::read_file_bytes(path);
        eng::RenderEngine engine(std::make_unique<eng::CpuRenderer>(kWidth, kHeight));
        auto status = engine.load_swf(bytes);
        if (!status) {
            EXPECT_FALSE(status.error().to_string().empty()) << path;
            continue;
        }
        if (engine.is_video_swf()) {
            const auto& streams = engine.video_streams();
            if (std::any_of(streams.begin(), streams.end(),
                            [](const auto& s) { return s.second.codec == 2 || s.second.codec == 4 || s.second.codec == 5; }))
                continue;
        }
        ++played;
        const std::uint32_t frames = std::min(engine.total_frames(), kFrames);
        std::vector<Bytes> composed;
        for (std::uint32_t n = 0; n < frames; ++n) {
            ASSERT_TRUE(engine.prepare_frame(n).has_value()) << path;
            auto frame = engine.compose_frame(n);
            ASSERT_TRUE(frame.has_value()) << path << ": " << frame.error().to_string();
            ASSERT_EQ(frame->data.size(), std::size_t{kWidth} * kHeight * 4) << path;
            composed.push_back(std::move(frame->data));
        }
        // Video frames are deltas of their predecessors: only timelines seek directly.
        if (frames == 0 || engine.is_video_swf()) continue;
        engine.reset();
        ASSERT_TRUE(engine.prepare_frame(frames - 1).has_value());
        auto seeked = engine.compose_frame(frames - 1);
        ASSERT_TRUE(seeked.has_value());
        EXPECT_EQ(seeked->data, composed.back()) << path;
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(played, files / 2);
}
