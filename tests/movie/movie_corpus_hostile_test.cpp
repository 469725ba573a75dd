// Real SWF files (active when the corpus folder exists): each builds its document model or is
// refused by the parser with an error text; parse_movie itself never fails.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/display_list.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "support/test_env.hpp"

using namespace kavriconverter_lib::engine;

// Decompression and parsing may refuse a file, but then must say why. Whatever passes both goes to
// parse_movie, which returns a movie directly and has no error to check.
TEST(MovieCorpus, EveryFileBuildsItsDocumentModelOrIsRefused) {
    const auto corpus = kavri_test::swf_corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no SWF corpus";
    std::size_t files = 0, built = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        // The extension is compared exactly, so a file ending in .SWF is not counted.
        if (!entry.is_regular_file() || entry.path().extension() != ".swf") continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto file = swf::decompress(bytes);
        if (!file) {
            EXPECT_FALSE(file.error().empty()) << entry.path();
            continue;
        }
        auto tags = swf::parse(*file);
        if (!tags) {
            EXPECT_FALSE(tags.error().empty()) << entry.path();
            continue;
        }
        const auto& h = file->header;
        SwfMovie movie = parse_movie(*tags, 550, 400, h.frame_rate_fps(), h.frame_count);
        ++built;
        EXPECT_EQ(movie.frame_bitmaps.size() <= movie.frames.size(), true) << entry.path();
        // Video movies and movies without frames are exempt from the match between declared and
        // built frames.
        if (!movie.is_video_swf && !movie.frames.empty()) EXPECT_EQ(movie.frame_count, movie.frames.size()) << entry.path();
        for (const auto& [id, character] : movie.characters) {
            if (const auto* bitmap = std::get_if<character::Bitmap>(&character)) {
                // Four bytes per pixel. Widening the width to size_t first keeps the product from
                // being computed in a narrower type.
                EXPECT_EQ(bitmap->pixels->rgba()->size(), std::size_t{bitmap->width} * bitmap->height * 4)
                    << entry.path() << " bitmap " << id;
            }
        }
    }
    // A corpus folder without SWF files fails here instead of passing unnoticed.
    EXPECT_GT(files, 0u);
    // Guards against a parser that refuses nearly everything. Integer division rounds down: of 5
    // files, at least 3 must build.
    EXPECT_GT(built, files / 2);
}
