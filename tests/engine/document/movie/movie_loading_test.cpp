// Movies made by the SWF test writer and by FFmpeg's SWF muxer, through the parser and parse_movie or load_movie.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "engine/document/swf_runtime.hpp"
#include "support/bench_movies.hpp"
#include "support/movie_fixtures.hpp"
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

using namespace kavriconverter_lib::engine;
namespace w = kavri_test::swf;

namespace {

// Parses in two steps, tags first and then the model. A parse failure is recorded without ending
// the test, and an empty movie comes back, so a caller has to check the frame count before it
// indexes frames. The error text is read only on failure, because calling error() on an expected
// that holds a value is undefined.
SwfMovie load(std::span<const std::uint8_t> bytes) {
    auto parsed = kavri_test::parse_swf_bytes(bytes);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return parsed ? kavri_test::movie_of(*parsed) : SwfMovie{};
}

// The id and the move flag together choose the operation: an id alone places a character, move
// with id 0 shifts what is already at that depth, and move with an id replaces it. Id 0 leaves
// character_id unset instead of storing a zero.
swf::PlaceObject place(std::uint16_t id, std::uint16_t depth, bool move = false) {
    swf::PlaceObject p;
    p.version = 2;
    p.depth = depth;
    p.is_move = move;
    if (id) p.character_id = id;
    return p;
}

// A closed square of 200 twips, which is 10 pixels, a side. The four edges bring the pen back to
// its start at (0, 0), so the fill has a complete outline.
swf::DefineShape square_shape(std::uint16_t id) {
    swf::DefineShape s;
    s.id = id;
    s.version = 3;
    s.shape.bounds = {0, 200, 0, 200};
    swf::FillStyle fill;
    fill.color = {255, 0, 0, 255};
    s.shape.fill_styles = {fill};
    swf::StyleChange move;
    move.move_x = 0;
    move.move_y = 0;
    // Fill style indices count from 1 in SWF; 0 would mean no fill.
    move.fill_style1 = 1;
    s.shape.records = {move, swf::StraightEdge{200, 0}, swf::StraightEdge{0, 200}, swf::StraightEdge{-200, 0},
                       swf::StraightEdge{0, -200}};
    return s;
}

// The movie's timelines, tag by tag, and what it holds besides.
void expect_same_movie(const SwfMovie& got, const SwfMovie& want) {
    EXPECT_EQ(got.frame_count, want.frame_count);
    EXPECT_EQ(got.background, want.background);
    EXPECT_EQ(got.characters.size(), want.characters.size());
    // The sizes are asserted before the loops, since the indexing below would otherwise run past
    // the shorter movie. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(got.frames.size(), want.frames.size());
    for (std::size_t f = 0; f < want.frames.size(); ++f) {
        ASSERT_EQ(got.frames[f].size(), want.frames[f].size()) << "frame " << f;
        for (std::size_t t = 0; t < want.frames[f].size(); ++t) {
            const FrameTag& a = got.frames[f][t];
            const FrameTag& b = want.frames[f][t];
            // Once the kinds match, a.get returns a record wherever b.get does, so the
            // dereferences below cannot hit null.
            ASSERT_EQ(a.kind(), b.kind()) << "frame " << f << " tag " << t;
            if (const auto* place = b.get<frame_tag::PlaceObject>()) {
                EXPECT_EQ(*a.get<frame_tag::PlaceObject>(), *place);
            }
            if (const auto* remove = b.get<frame_tag::RemoveObject>()) {
                EXPECT_EQ(*a.get<frame_tag::RemoveObject>(), *remove);
            }
        }
    }
}

// Takes the one-step route: load_movie gets the decompressed file itself, not a finished tag list.
// The stage size and frame rate come from the file header, and a decompression error is passed on
// unchanged.
std::expected<SwfMovie, std::string> load_while_reading(std::span<const std::uint8_t> bytes,
                                                        const swf::ParseLimits& limits = {}) {
    auto file = swf::decompress(bytes);
    if (!file) return std::unexpected(file.error());
    const swf::SwfHeader& h = file->header;
    return load_movie(*file, stage_pixels(h.frame_size.x_min, h.frame_size.x_max),
                      stage_pixels(h.frame_size.y_min, h.frame_size.y_max), h.frame_rate_fps(), kMoviePixelBudget,
                      limits);
}

// On Linux ru_maxrss is in KiB. It is the high-water mark of the whole process, so it never goes
// down and includes whatever ran earlier in the same process.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Four frames: a shape and a sprite placed, then the shape moved, replaced and removed.
std::vector<std::uint8_t> place_move_replace_remove_movie() {
    w::MovieWriter movie;
    movie.frame_count = 4;
    // The sprite needs a timeline of its own: shape 1 placed at depth 1, then a ShowFrame (tag
    // code 1 with an empty body) that closes its single frame.
    auto nested_tags = w::frame_tag(w::encode(place(1, 1)));
    auto show = w::frame_tag(1, {});
    nested_tags.insert(nested_tags.end(), show.begin(), show.end());
    movie.add(w::encode(square_shape(1)))
        .add(w::encode(square_shape(2)))
        .add(w::define_sprite(3, 1, nested_tags))
        .add(w::encode(place(1, 5)))
        .add(w::encode(place(3, 1)))
        .show_frame()
        .add(w::encode(place(0, 5, true)))
        .show_frame()
        .add(w::encode(place(2, 5, true)))
        .show_frame();
    // A version 2 remove names only the depth, so it takes away whatever character is there by
    // then, here shape 2.
    swf::RemoveObject remove;
    remove.version = 2;
    remove.depth = 5;
    movie.add(w::encode(remove)).show_frame().end();
    return movie.fws();
}

}  // namespace

TEST(MovieLoading, TimelineOfPlaceMoveReplaceRemoveAcrossCompressions) {
    auto fws = place_move_replace_remove_movie();

    for (const auto& bytes : {fws, w::to_cws(fws), w::to_zws(fws)}) {
        SwfMovie m = load(bytes);
        ASSERT_EQ(m.frames.size(), 4u);
        EXPECT_EQ(m.width, 550u);
        EXPECT_EQ(m.height, 400u);
        // One list lives through all frames because each frame holds only changes to the one
        // before; a fresh list per frame would lose the sprite after frame 0.
        DisplayList list;
        std::vector<std::vector<std::uint16_t>> per_frame;
        for (const auto& frame : m.frames) {
            list.apply_tags(frame);
            std::vector<std::uint16_t> ids;
            for (const auto& [depth, item] : list.items()) ids.push_back(item.character_id);
            per_frame.push_back(ids);
        }
        // Ids are listed by rising depth: sprite 3 at depth 1, then the shape at depth 5. The move
        // in frame 1 keeps id 1, the replacement in frame 2 turns it into 2, and the removal in
        // frame 3 leaves the sprite alone.
        EXPECT_EQ(per_frame, (std::vector<std::vector<std::uint16_t>>{{3, 1}, {3, 1}, {3, 2}, {3}}));
        const auto& sprite = std::get<character::Sprite>(m.characters.at(3));
        EXPECT_EQ(sprite.frames.size(), 1u);
        const auto& shape = std::get<character::Shape>(m.characters.at(1));
        // One style change and four straight edges.
        EXPECT_EQ(shape.records.size(), 5u);
        EXPECT_FALSE(shape.non_zero_winding);
    }
}

// A decoded frame takes 640 * 480 * 4 = 1,228,800 bytes, so 3000 of them would need about 3.4 GiB.
// The 300 MiB ceiling can hold only if the frames' pixels are not all kept in memory at once.
TEST(MovieLoading, FfmpegJpegStreamKeepsMemoryBounded) {
    auto ffmpeg = kavri_test::require_program("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    kavri_test::TempDir dir;
    auto path = dir / "stream.swf";
    ASSERT_EQ(kavri_test::run_shell(ffmpeg.string() + " -v error -y -f lavfi -i testsrc=size=640x480:rate=25 "
                                    "-frames:v 3000 -c:v mjpeg '" + path.string() + "'"),
              0);
    long before = peak_rss_kib();
    {
        std::vector<std::uint8_t> bytes = kavri_test::read_file_bytes(path);
        SwfMovie m = load(bytes);
        EXPECT_EQ(m.frames.size(), 3000u);
        ASSERT_EQ(m.frame_bitmaps.size(), 3000u);
        EXPECT_TRUE(m.frame_bitmaps.back().has_rgba());
        EXPECT_EQ(m.frame_bitmaps.back().width, 640u);
        auto pixels = m.frame_bitmaps[1500].pixels->rgba();
        EXPECT_EQ(pixels->size(), 640u * 480 * 4);
        std::printf("loaded; peak RSS so far %ld MiB\n", peak_rss_kib() / 1024);
    }
    // Reading the peak after the movie is destroyed loses nothing, as the mark does not fall when
    // memory is released.
    long peak = peak_rss_kib();
    EXPECT_LT(peak, 300 * 1024) << "peak RSS " << peak / 1024 << " MiB (before loading " << before / 1024 << " MiB)";
}

// The engine builds the model while the tags are read; it must be the model of the whole list.
TEST(MovieLoading, LoadingWhileReadingGivesTheModelOfTheWholeTagList) {
    for (const auto& bytes : {place_move_replace_remove_movie(), kavri_test::moving_shapes_movie(12, 9, 320, 240)}) {
        auto streamed = load_while_reading(bytes);
        ASSERT_TRUE(streamed.has_value()) << streamed.error();
        expect_same_movie(*streamed, load(bytes));
    }

    // A limit is refused with the parser's own error.
    const auto bytes = kavri_test::moving_shapes_movie(12, 9, 320, 240);
    // The movie must hold more than 40 tags for this to be refused; a smaller one would load and
    // fail the assertion below.
    const swf::ParseLimits limits{.max_tags = 40};
    auto streamed = load_while_reading(bytes, limits);
    ASSERT_FALSE(streamed.has_value());
    auto file = swf::decompress(bytes);
    ASSERT_TRUE(file.has_value());
    auto whole = swf::parse(*file, limits);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(streamed.error(), whole.error());
}
