// Crafted files that cost far more than their size: huge declared bitmaps, JPEG headers without
// their data, damaged JPEGs, bad optional placement fields, files that are no regular files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/document/character_bitmaps.hpp"
#include "engine/document/display_list.hpp"
#include "engine/document/swf_runtime.hpp"
#include "engine/image/image_decode.hpp"
#include "engine/image/image_fixtures.hpp"
#include "log.hpp"
#include "peak_memory.hpp"
#include "support/movie_fixtures.hpp"
#include "support/test_env.hpp"
#include "swf_fixtures.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using namespace swf_load_test;
using namespace image_test;

constexpr std::uint64_t kLoadBudget = std::uint64_t{64} << 20;

// The JPEG up to its first scan header, without the scan data.
Bytes without_scan(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 3 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
            return Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        }
    ADD_FAILURE() << "no scan";
    return jpeg;
}

// Loads as the render engine does (parse and parse_movie), keeping the movie.
SwfMovie load_movie(const Bytes& file, std::uint64_t pixel_budget = kMoviePixelBudget) {
    auto parsed = kavri_test::parse_swf_bytes(file);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    return parse_movie(parsed->tags, 550, 400, 24.0, 1, pixel_budget);
}

TEST(SwfBombs, HugeLosslessBitmapsLoadWithoutTheirPixels) {
    // Five 11000 x 11000 bitmaps (484 MB each decoded) whose zlib data is a few bytes.
    Bytes tags;
    for (std::uint16_t id = 1; id <= 5; ++id) tags = concat({tags, define_bits_lossless2(id, 11000, 11000, zlib_compress(Bytes(16, 7)))});
    const Bytes file = swf_file(concat({tags, show_frame(), end_tag()}), Packing::Cws);
    EXPECT_LT(file.size(), 400u);
    SwfMovie movie;
    const std::uint64_t grown = peak_rss_growth([&] { movie = load_movie(file); });
    EXPECT_LT(grown, kLoadBudget) << grown;
    ASSERT_EQ(movie.characters.size(), 5u);
    const auto& bitmap = std::get<character::Bitmap>(movie.characters.at(3));
    EXPECT_EQ(bitmap.width, 11000u);
    EXPECT_EQ(bitmap.pixels->width(), 11000u);
}

TEST(SwfBombs, DecodedPixelsOfAMovieStayWithinItsBudget) {
    // Four 300 x 300 bitmaps (360,000 bytes decoded each) under a budget of 800,000 bytes.
    const Bytes pixels = pattern_rgba(300, 300);
    Bytes argb(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        argb[i] = pixels[i + 3];
        argb[i + 1] = pixels[i];
        argb[i + 2] = pixels[i + 1];
        argb[i + 3] = pixels[i + 2];
    }
    Bytes tags;
    for (std::uint16_t id = 1; id <= 4; ++id) tags = concat({tags, define_bits_lossless2(id, 300, 300, zlib_compress(argb))});
    auto cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard{cap};
    SwfMovie movie = load_movie(swf_file(concat({tags, show_frame(), end_tag()})), 800'000);
    auto pixels_of = [&](std::uint16_t id) { return std::get<character::Bitmap>(movie.characters.at(id)).pixels; };

    SharedBytes first = pixels_of(1)->rgba();
    SharedBytes second = pixels_of(2)->rgba();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, pixels);  // decoded on use, as it was stored
    EXPECT_EQ(pixels_of(1)->rgba(), first);  // shared while held
    EXPECT_EQ(pixels_of(3)->rgba(), nullptr);  // a third would pass the budget
    EXPECT_TRUE(cap->contains("Decoded bitmaps would exceed the movie's budget of 800000 bytes"));
    first.reset();
    EXPECT_NE(pixels_of(3)->rgba(), nullptr);  // the released bytes are free again

    // Alone, a bitmap larger than the whole budget still decodes.
    second.reset();
    SwfMovie small = load_movie(swf_file(concat({define_bits_lossless2(9, 300, 300, zlib_compress(argb)), show_frame()})), 1000);
    EXPECT_NE(std::get<character::Bitmap>(small.characters.at(9)).pixels->rgba(), nullptr);
}

TEST(SwfBombs, JpegHeadersWithoutTheirDataAreRefusedBeforeAllocating) {
    const Bytes small = encode_jpeg(pattern_rgba(32, 32), 32, 32);
    const Bytes header_only = with_jpeg_size(without_scan(small), 11000, 11000);
    const Bytes little_scan = with_jpeg_size(small, 11000, 11000);  // 32 x 32 worth of scan data
    for (const Bytes& jpeg : {header_only, little_scan}) {
        const std::uint64_t grown = peak_rss_growth([&] { EXPECT_FALSE(decode_image_rgba(jpeg, {})); });
        EXPECT_LT(grown, kLoadBudget);
        EXPECT_FALSE(image_rgba_size(jpeg));
        auto refused = decode_image(jpeg);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("too short for 11000x11000 pixels"), std::string::npos) << refused.error();
    }
    // Forty of them in one movie leave no character and cost no pixel buffer.
    Bytes tags;
    for (std::uint16_t id = 1; id <= 40; ++id) tags = concat({tags, define_bits_jpeg2(id, id % 2 ? header_only : little_scan)});
    const Bytes file = swf_file(concat({tags, show_frame(), end_tag()}), Packing::Cws);
    SwfMovie movie;
    const std::uint64_t grown = peak_rss_growth([&] { movie = load_movie(file); });
    EXPECT_LT(grown, kLoadBudget);
    EXPECT_TRUE(movie.characters.empty());
    // The same JPEG at its own size is a bitmap.
    EXPECT_EQ(load_movie(swf_file(concat({define_bits_jpeg2(1, small), show_frame()}))).characters.size(), 1u);
}

TEST(SwfBombs, DamagedJpegsDecodeWhatIsThere) {
    const Bytes rgba = pattern_rgba(128, 128);
    const Bytes jpeg = encode_jpeg(rgba, 128, 128);
    const Bytes no_end_marker(jpeg.begin(), jpeg.end() - 2);
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 7 / 10));
    Bytes stray = jpeg;
    stray.insert(stray.end() - 2, {0x12, 0x34, 0x56});  // extraneous bytes before the end marker
    for (const Bytes& damaged : {no_end_marker, cut, stray}) {
        auto decoded = decode_image_rgba(damaged, {});
        ASSERT_TRUE(decoded) << damaged.size();
        EXPECT_EQ(decoded->width, 128u);
        EXPECT_EQ(decoded->height, 128u);
        EXPECT_NEAR(decoded->rgba[0], rgba[0], 8);  // the first rows are there
        EXPECT_NEAR(decoded->rgba[1], rgba[1], 8);
    }
    // In a movie they are bitmaps.
    SwfMovie movie = load_movie(swf_file(concat({define_bits_jpeg2(1, no_end_marker), define_bits_jpeg2(2, cut), define_bits_jpeg2(3, stray),
                                                 show_frame()})));
    EXPECT_EQ(movie.characters.size(), 3u);
}

TEST(SwfBombs, PlacementsWithBadOptionalFieldsStayOnTheTimeline) {
    // PlaceObject3 (character 5 at depth 2) with an unknown filter id; PlaceObject2 (character 6
    // at depth 3) with clip actions that never end; PlaceObject3 (character 7 at depth 4) with
    // HasImage and HasCharacter but without the class name they imply.
    const Bytes unknown_filter = tag(70, {0x02, 0x01, 2, 0, 5, 0, 1, 9, 0, 0, 0});
    const Bytes endless_actions = tag(26, {0x82, 3, 0, 6, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x40, 0, 0, 0, 1, 2});
    const Bytes no_class_name = tag(70, {0x06, 0x10, 4, 0, 7, 0, 0});
    auto cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard{cap};
    SwfMovie movie = load_movie(swf_file(concat({define_shape(5), define_shape(6), define_shape(7), unknown_filter,
                                                 endless_actions, no_class_name, show_frame(), end_tag()})));
    ASSERT_EQ(movie.frames.size(), 1u);
    DisplayList list;
    list.apply_tags(movie.frames[0]);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.at(2)->character_id, 5);
    EXPECT_EQ(list.at(3)->character_id, 6);
    EXPECT_EQ(list.at(4)->character_id, 7);
    EXPECT_TRUE(cap->contains("  [parse] PlaceObject depth=2: unreadable optional fields (filters to clip actions) skipped"));
    EXPECT_TRUE(cap->contains("  [parse] PlaceObject depth=3: unreadable optional fields"));
    EXPECT_TRUE(cap->contains("  [parse] PlaceObject depth=4: unreadable class name (implied by the image flag) skipped"));
    EXPECT_TRUE(cap->contains("  PlaceObject = 3"));
}

TEST(SwfBombs, OnlyRegularFilesAreRead) {
    kavri_test::TempDir dir;
    const auto fifo = dir / "x.swf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody writes to the FIFO: a reader that waited would never return.
    auto bytes = read_swf_file_bytes(fifo);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "not a regular file");
    auto info = read_swf_info(fifo);
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().to_string().find("Failed to read file: not a regular file"), std::string::npos);
    EXPECT_EQ(read_swf_file_bytes(dir.path()).error(), "Is a directory (os error 21)");

    // A sparse file beyond the 1 GiB body and its header is refused before it is read.
    const auto big = dir / "big.swf";
    const Bytes head = swf_file(end_tag());
    std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    ASSERT_EQ(::truncate(big.c_str(), (off_t{1} << 30) + 9), 0);
    std::uint64_t grown = 0;
    grown = peak_rss_growth([&] {
        auto refused = read_swf_file_bytes(big);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "file is larger than the 1073741832 byte limit of an SWF");
    });
    EXPECT_LT(grown, kLoadBudget);
}

}  // namespace
