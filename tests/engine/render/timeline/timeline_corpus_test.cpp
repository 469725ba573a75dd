// Real SWF files (active when the corpus folder exists): every timeline compiles and optimises
// consistently and every text lays out into valid meshes.
#include <gtest/gtest.h>


#include "engine/render/frame_graph.hpp"
#include "engine/render/frame_graph_optimizer.hpp"
#include "engine/render/text_layout.hpp"
#include "support/movie_fixtures.hpp"
#include "support/test_env.hpp"

using namespace kavriconverter_lib::engine;

// Checks properties that hold whatever a file contains, as no expected output exists for real
// movies. A failed ASSERT ends the whole run, so the path goes into each message.
TEST(TimelineCorpus, CompileOptimizeAndLayOutTexts) {
    const auto files = kavri_test::swf_corpus_files();
    if (files.empty()) GTEST_SKIP() << "no SWF corpus";
    std::size_t movies = 0, texts = 0, glyphs = 0;
    for (const auto& path : files) {
        auto parsed = kavri_test::parse_swf_bytes(kavri_test::read_file_bytes(path));
        // A file that does not parse is passed over and not counted as a failure.
        if (!parsed) continue;
        const SwfMovie movie = kavri_test::movie_of(*parsed);
        const std::string name = path.string();
        ++movies;

        // One budget serves the main timeline and then every sprite of the same movie.
        CompileBudget budget;
        const FrameGraph graph = TimelineCompiler::compile(movie, budget);
        ASSERT_EQ(graph.frames.size(), movie.frames.size()) << name;
        // Depths have to rise strictly, so no depth appears twice in a frame. Starting at 1 lets
        // frames with no or one node pass.
        for (const CompiledFrame& f : graph.frames)
            for (std::size_t i = 1; i < f.nodes.size(); ++i) ASSERT_LT(f.nodes[i - 1].depth, f.nodes[i].depth) << name;
        for (const auto& [id, character] : movie.characters) {
            if (const auto* sprite = std::get_if<character::Sprite>(&character)) {
                EXPECT_EQ(TimelineCompiler::compile_sprite(*sprite, budget).frames.size(), sprite->frames.size()) << name;
            }
        }

        const OptimizedFrameGraph optimized = FrameGraphOptimizer::optimize(graph);
        // The spans of the kept frames have to add up to the source frame count: ten frames kept
        // as spans of 4, 1 and 5 would do.
        std::uint64_t covered = 0;
        for (const OptimizedFrame& f : optimized.frames) {
            // Compares addresses: the lookup has to return this very element, not an equal copy.
            ASSERT_EQ(optimized.find_frame(f.frame_index), &f) << name;
            ASSERT_EQ(f.nodes, graph.frames[f.frame_index].nodes) << name;
            covered += f.delta.span;
        }
        EXPECT_EQ(covered, graph.frames.size()) << name;

        TextLayout layout;
        layout.add_fonts(movie);
        for (const auto& [id, character] : movie.characters) {
            const auto* text = std::get_if<character::Text>(&character);
            if (!text) continue;
            auto placed = layout.layout_text(*text);
            if (!placed) continue;
            ++texts;
            glyphs += placed->size();
            const auto items = layout.render_text(*placed, Matrix::identity());
            // One item per placed glyph, whether it was drawn from an outline or as a rectangle.
            ASSERT_EQ(items.size(), placed->size()) << name;
            for (const DrawItem& item : items) {
                ASSERT_EQ(item.mesh.indices.size() % 3, 0u) << name;
                for (std::uint32_t index : item.mesh.indices) ASSERT_LT(index, item.mesh.vertices.size()) << name;
            }
        }
    }
    // Without these totals a corpus in which nothing parsed would pass unnoticed.
    EXPECT_GT(movies, 0u);
    EXPECT_GT(texts, 0u);
    EXPECT_GT(glyphs, 0u);
}
