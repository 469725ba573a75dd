// What loading costs in memory: a small file must not amplify into a large document model.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/document/display_list.hpp"
#include "peak_memory.hpp"
#include "support/movie_fixtures.hpp"
#include "swf_fixtures.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace swf_load_test;

TEST(SwfLoadMemory, MillionShowFramesStayUnderOneHundredMegabytes) {
    // An empty ShowFrame takes two bytes, so the movie unpacks to about 2 MB. The repetition is
    // what lets zlib bring it below 4096 bytes.
    const Bytes file = swf_file(concat({repeat(show_frame(), 1'000'000), end_tag()}), Packing::Cws);
    EXPECT_LT(file.size(), 4096u);
    std::size_t frames = 0;
    const std::uint64_t peak = peak_rss_growth([&] {
        auto parsed = kavri_test::parse_swf_bytes(file);
        // A failed assertion leaves only the lambda. frames then stays 0, and the count check
        // below fails as well.
        ASSERT_TRUE(parsed) << parsed.error();
        const SwfMovie movie = kavri_test::movie_of(*parsed);
        frames = movie.frames.size();
    });
    std::printf("peak memory of parse and parse_movie for 1,000,000 ShowFrame tags (%zu bytes of file): %.1f MB\n",
                file.size(), static_cast<double>(peak) / 1e6);
    RecordProperty("peak_bytes", std::to_string(peak));
    EXPECT_EQ(frames, 1'000'000u);
    // Spread over a million frames, the limit allows about 100 bytes for each.
    EXPECT_LT(peak, std::uint64_t{100'000'000});
}

}  // namespace
