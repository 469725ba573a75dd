// Real SWF files (active when the corpus folder exists): each builds its document model or is
// refused by the parser with an error text; parse_movie itself never fails.
#include <gtest/gtest.h>

#include "support/movie_fixtures.hpp"
#include "support/test_env.hpp"

using namespace kavriconverter_lib::engine;

TEST(MovieCorpus, EveryFileBuildsItsDocumentModelOrIsRefused) {
    const auto files = kavri_test::swf_corpus_files();
    if (files.empty()) GTEST_SKIP() << "no SWF corpus";
    std::size_t built = 0;
    for (const auto& path : files) {
        auto parsed = kavri_test::parse_swf_bytes(kavri_test::read_file_bytes(path));
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty()) << path;
            continue;
        }
        SwfMovie movie = kavri_test::movie_of(*parsed);
        ++built;
        EXPECT_LE(movie.frame_bitmaps.size(), movie.frames.size()) << path;
        if (!movie.is_video_swf && !movie.frames.empty()) {
            EXPECT_EQ(movie.frame_count, movie.frames.size()) << path;
        }
        for (const auto& [id, character] : movie.characters) {
            if (const auto* bitmap = std::get_if<character::Bitmap>(&character)) {
                EXPECT_EQ(bitmap->pixels->rgba()->size(), std::size_t{bitmap->width} * bitmap->height * 4)
                    << path << " bitmap " << id;
            }
        }
    }
    EXPECT_GT(built, files.size() / 2);
}
