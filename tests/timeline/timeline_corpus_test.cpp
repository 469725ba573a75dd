// Real SWF files (active when the corpus folder exists): every timeline compiles and optimises
// consistently and every text lays out into valid meshes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/frame_graph.hpp"
#include "engine/frame_graph_optimizer.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/text_layout.hpp"
#include "support/test_env.hpp"

using namespace kavriconverter_lib::engine;

// Each movie goes through the whole chain: unpack, parse, compile, optimise, then text layout.
// Compile and optimise results are checked against the movie they came from, so no expected values
// are stored per file.
TEST(TimelineCorpus, CompileOptimizeAndLayOutTexts) {
    const auto corpus = kavri_test::swf_corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no SWF corpus";
    std::size_t movies = 0, texts = 0, glyphs = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".swf") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto file = swf::decompress(bytes);
        // Files that do not unpack or parse are skipped, not failed; the counts at the end catch a
        // corpus where nothing got through.
        if (!file) continue;
        auto tags = swf::parse(*file);
        if (!tags) continue;
        const swf::Rect& r = file->header.frame_size;
        // The rectangle is in twips, 20 to a pixel, so a width of 11000 becomes 550. The frame
        // rate is 8.8 fixed point: 6144 / 256.0 is 24.
        const SwfMovie movie = parse_movie(*tags, static_cast<std::uint32_t>((r.x_max - r.x_min) / 20),
                                           static_cast<std::uint32_t>((r.y_max - r.y_min) / 20),
                                           file->header.frame_rate / 256.0, file->header.frame_count);
        const std::string name = entry.path().string();
        ++movies;

        // One budget per movie, handed to the main timeline and then to each of its sprites.
        CompileBudget budget;
        const FrameGraph graph = TimelineCompiler::compile(movie, budget);
        ASSERT_EQ(graph.frames.size(), movie.frames.size()) << name;
        // Strictly rising depths mean sorted nodes with no depth used twice. Starting at 1 also
        // lets empty frames pass.
        for (const CompiledFrame& f : graph.frames)
            for (std::size_t i = 1; i < f.nodes.size(); ++i) ASSERT_LT(f.nodes[i - 1].depth, f.nodes[i].depth) << name;
        for (const auto& [id, character] : movie.characters) {
            if (const auto* sprite = std::get_if<character::Sprite>(&character)) {
                EXPECT_EQ(TimelineCompiler::compile_sprite(*sprite, budget).frames.size(), sprite->frames.size()) << name;
            }
        }

        const OptimizedFrameGraph optimized = FrameGraphOptimizer::optimize(graph);
        // The spans must add up to the source frame count: 5 frames kept as spans of 3 and 2 give
        // 5.
        std::uint64_t covered = 0;
        for (const OptimizedFrame& f : optimized.frames) {
            // Compares addresses, so the lookup must return this very element and not an equal
            // one.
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
            const auto items = TextLayout::render_text(*placed, Matrix::identity());
            ASSERT_EQ(items.size(), placed->size()) << name;
            for (const DrawItem& item : items) {
                // Indices come in threes, one triangle each, and must stay inside the vertex list.
                ASSERT_EQ(item.mesh.indices.size() % 3, 0u) << name;
                for (std::uint32_t index : item.mesh.indices) ASSERT_LT(index, item.mesh.vertices.size()) << name;
            }
        }
    }
    // Without these, a corpus in which every file or text was skipped would pass unnoticed.
    EXPECT_GT(movies, 0u);
    EXPECT_GT(texts, 0u);
    EXPECT_GT(glyphs, 0u);
}
