// kavri-dev swf-dump on a movie made by the test writer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/test_env.hpp"
#include "swf_roundtrip.hpp"

using namespace swf_test;

namespace {

TEST(SwfDump, PrintsHeaderTagsAndRecords) {
    kavri_test::TempDir dir;
    // The sprite body is one ShowFrame and one End tag, each a two-byte header with no data. With
    // the sprite's id and frame count of two bytes each, that makes the len=8 and tags=2 expected
    // below.
    w::Bytes inner = w::frame_tag(1, {});
    w::Bytes end = w::frame_tag(0, {});
    inner.insert(inner.end(), end.begin(), end.end());
    w::MovieWriter m;
    swf::DefineShape shape;
    shape.id = 1;
    shape.shape.fill_styles = {swf::FillStyle{}};
    swf::StyleChange sc;
    sc.move_x = 20;
    sc.move_y = 40;
    // Style indices count from 1 and 0 means no style, so this selects the single fill above.
    sc.fill_style0 = 1;
    shape.shape.records = {sc, swf::StraightEdge{100, 0}};
    m.add(w::encode(shape)).add(w::define_sprite(2, 1, inner));
    // Read as a class name, the bytes 1, 0 after the depth would leave one byte for a two-byte
    // character id. Skipping the name gives character 1 and a one-byte matrix, which is what the
    // dump line must show.
    m.add(70, std::vector<std::uint8_t>{0x06, 0x10, 1, 0, 1, 0, 0});  // no class name though HasImage implies one
    m.show_frame().end();
    auto path = dir / "movie.swf";
    {
        auto bytes = w::to_cws(m.fws());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the tool opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    auto out = dir / "dump.txt";
    ASSERT_EQ(kavri_test::run_shell(std::string(KAVRI_DEV_TOOL) + " swf-dump --records '" + path.string() + "' > '" +
                                    out.string() + "'"),
              0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("version=10 compression=Zlib"), std::string::npos) << text;
    EXPECT_NE(text.find("DefineShape code=2 len="), std::string::npos) << text;
    EXPECT_NE(text.find("    style move=20,40 fill0=1"), std::string::npos) << text;
    EXPECT_NE(text.find("    line 100 0"), std::string::npos) << text;
    EXPECT_NE(text.find("PlaceObject code=70 len=7 v3 depth=1 char=1 matrix="), std::string::npos) << text;
    EXPECT_NE(text.find(" implied_class_name_skipped\n"), std::string::npos) << text;
    // The two-space indent before ShowFrame is part of the match: tags inside a sprite must be
    // printed one level deeper than the sprite.
    EXPECT_NE(text.find("DefineSprite code=39 len=8 id=2 frames=1 tags=2\n  ShowFrame code=1 len=0\n  End"),
              std::string::npos)
        << text;
    // --movie prints the document model's statistics and the diagnostics at the chosen level.
    auto movie_out = dir / "movie.txt";
    // Standard error is joined to the output file, so the searches below work whichever stream
    // carries the diagnostics.
    ASSERT_EQ(kavri_test::run_shell(std::string(KAVRI_DEV_TOOL) + " swf-dump --movie --level debug '" + path.string() +
                                    "' > '" + movie_out.string() + "' 2>&1"),
              0);
    std::ifstream movie_in(movie_out);
    std::string movie_text((std::istreambuf_iterator<char>(movie_in)), std::istreambuf_iterator<char>());
    // The two characters are the shape with id 1 and the sprite with id 2; the placement defines
    // none.
    EXPECT_NE(movie_text.find("frames 1 (frame_count 1), characters 2"), std::string::npos) << movie_text;
    EXPECT_NE(movie_text.find("[parse_movie] === Tag Statistics ==="), std::string::npos) << movie_text;
    EXPECT_NE(movie_text.find("  [parse] DefineSprite id=2 num_frames=1 frame_tag_groups=1"), std::string::npos)
        << movie_text;
    // A folder in place of the file is refused with a message, not a crash.
    EXPECT_NE(kavri_test::run_shell(std::string(KAVRI_DEV_TOOL) + " swf-dump '" + dir.path().string() + "' 2>/dev/null"), 0);
}

}  // namespace
