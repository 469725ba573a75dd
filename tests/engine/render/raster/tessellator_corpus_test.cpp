// Real SWF files (active when the corpus folder exists): every shape of every file tessellates
// into a valid mesh or none, and real outlines are filled, not replaced by their boxes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/tessellator.hpp"
#include "log.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

// The text in where names the file and the outline, since one test covers the whole corpus. A
// failed ASSERT returns from this helper only.
void expect_valid(const Mesh& m, const std::string& where) {
    ASSERT_EQ(m.indices.size() % 3, 0u) << where;
    for (auto i : m.indices) ASSERT_LT(i, m.vertices.size()) << where;
    ASSERT_EQ(m.draws.size(), 1u) << where;
    EXPECT_EQ(m.draws[0].index_count, m.indices.size()) << where;
}

TEST(TessellatorCorpus, EveryShapeGivesAValidMesh) {
    const auto corpus = kavri_test::swf_corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no SWF corpus";
    // Box fall-backs are logged as warnings, so the captured count stands for them at the end:
    // with 1000 outlines, at most 20 warnings pass.
    auto cap = std::make_shared<log::CaptureSink>(log::Level::Warn);
    log::ScopedSink guard(cap);
    size_t shapes = 0, meshes = 0;
    // Scale 2, then 20 px to the right and 10 px up (400 and -200 twips).
    const swf::Matrix scaled{2 * 65536, 0, 0, 2 * 65536, 400, -200};
    CpuRenderer renderer(64, 48);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".swf") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto file = swf::decompress(bytes);
        // Files that do not decompress or parse are passed over; the minimum number of outlines at
        // the end keeps the test from succeeding when too few were read.
        if (!file) continue;
        auto tags = swf::parse(*file);
        if (!tags) continue;
        // Runs one outline under both matrices. An ASSERT in the lambda ends only this call, so
        // the walk goes on with the next outline.
        auto outline = [&](const ShapeView& view, const std::string& where) {
            ++shapes;
            for (const auto& m : {swf::Matrix::identity(), scaled}) {
                auto mesh = tessellate_shape(view, m);
                if (!mesh) continue;
                ++meshes;
                expect_valid(*mesh, where);
                // The mesh is handed over here, so its check has to come before.
                ASSERT_TRUE(renderer.render_frame(0xFFFFFFFF, {DrawItem{std::move(*mesh), first_fill_color(view.fill_styles)}}));
            }
        };
        const std::string name = entry.path().filename().string();
        for (const auto& tag : *tags) {
            if (const auto* def = tag.get<swf::DefineShape>()) {
                outline(ShapeView{def->shape.records, def->shape.fill_styles, def->id, def->shape.non_zero_winding()},
                        name + " shape " + std::to_string(def->id));
            } else if (const auto* font = tag.get<swf::DefineFont2>()) {
                // Glyph outlines are filled with the even-odd rule and no fill style.
                for (const auto& glyph : font->glyphs) outline(ShapeView{glyph, {}, font->id, false}, name + " glyph");
            }
        }
    }
    EXPECT_GT(shapes, 100u);
    // Each outline is tried twice, so this asks for a mesh from more than about a quarter of the
    // attempts.
    EXPECT_GT(meshes, shapes / 2);
    // Box fall-backs after a failed fill are rare in real files.
    EXPECT_LT(cap->messages(log::Level::Warn).size(), shapes / 50 + 1);
    std::cout << shapes << " outlines, " << meshes << " meshes, " << cap->messages(log::Level::Warn).size()
              << " fall-backs\n";
}

}  // namespace
