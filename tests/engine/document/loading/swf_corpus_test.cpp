// Real SWF files (active when the corpus folder exists): every file loads, describes and
// analyses consistently, or fails with one of the documented messages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/document/character_bitmaps.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/document/swf_analyzer.hpp"
#include "engine/document/swf_runtime.hpp"
#include "support/movie_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib::engine;

// Searching backwards from position 0 can only match at the start, so the rest of the string is
// not scanned. A string shorter than the prefix gives false.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(SwfCorpus, LoadInfoAndAnalysisAgree) {
    const auto files = kavri_test::swf_corpus_files();
    // An empty list must skip here, because the closing check would otherwise compare 0 with 0 and
    // fail.
    if (files.empty()) GTEST_SKIP() << "no SWF corpus";
    std::size_t loaded_count = 0;
    for (const auto& path : files) {
        const std::vector<std::uint8_t> bytes = kavri_test::read_file_bytes(path);
        const std::string name = path.string();

        auto loaded = load_swf_bytes(bytes);
        auto info = read_swf_info(path);
        auto analysis = analyze_bytes(bytes);
        // When loading fails, only its message is checked, and the other two results are ignored
        // for that file.
        if (!loaded) {
            const std::string& m = loaded.error().message();
            EXPECT_TRUE(starts_with(m, "Failed to decompress SWF: ") || starts_with(m, "Failed to parse SWF: ") ||
                        m == "Invalid SWF signature" || m == "File too small to be a valid SWF")
                << name << ": " << m;
            continue;
        }
        ++loaded_count;
        // From here on the load has succeeded, so the other two readers must succeed too. The
        // assertions guard the dereferences below and end the whole test, not just this file's
        // turn.
        ASSERT_TRUE(info) << name << ": " << info.error().to_string();
        ASSERT_TRUE(analysis) << name << ": " << analysis.error();
        EXPECT_EQ(info->width, loaded->width) << name;
        EXPECT_EQ(info->height, loaded->height) << name;
        EXPECT_EQ(info->total_frames, loaded->frame_count) << name;
        EXPECT_EQ(info->version, loaded->version) << name;
        // The rates are compared exactly, without a tolerance, so both readers must derive the
        // same double from the header field.
        EXPECT_EQ(info->fps, loaded->frame_rate) << name;
        // This is the size of the file as stored, so a compressed movie counts its packed bytes.
        EXPECT_EQ(info->file_size, bytes.size()) << name;
        EXPECT_EQ(analysis->stats.total_frames, loaded->frame_count) << name;
        EXPECT_GE(analysis->score, 20) << name;
        EXPECT_LE(analysis->score, 100) << name;
        EXPECT_NE(analysis->content_type, SwfContentType::Unknown) << name;
    }
    // Integer division with a strict comparison demands a real majority: with 5 files, 5 / 2 is 2,
    // so at least 3 must load.
    EXPECT_GT(loaded_count, files.size() / 2);
}

// Every top-level bitmap tag of the corpus decodes or comes back absent, with consistent sizes.
TEST(SwfCorpus, BitmapsDecodeToTheirSize) {
    const auto files = kavri_test::swf_corpus_files();
    if (files.empty()) GTEST_SKIP() << "no SWF corpus";
    std::size_t bitmaps = 0, decoded = 0;
    for (const auto& path : files) {
        auto parsed = kavri_test::parse_swf_bytes(kavri_test::read_file_bytes(path));
        // A file that does not parse adds to neither counter, so it cannot shift the ratio checked
        // at the end.
        if (!parsed) continue;
        for (const swf::Tag& tag : parsed->tags) {
            std::optional<DecodedBitmap> image;
            if (const auto* b = tag.get<swf::DefineBits>()) image = decode_image_rgba(b->jpeg_data, {});
            else if (const auto* b2 = tag.get<swf::DefineBitsJpeg2>()) image = decode_image_rgba(b2->image_data, {});
            else if (const auto* b3 = tag.get<swf::DefineBitsJpeg3>()) image = decode_image_rgba(b3->image_data, b3->alpha_data);
            else if (const auto* l = tag.get<swf::DefineBitsLossless>()) {
                // Lossless tags are counted and checked inside this branch because their decoder
                // returns a plain byte buffer, not a DecodedBitmap. The continue then keeps them
                // from being counted again below.
                ++bitmaps;
                auto rgba = decode_lossless_bitmap(l->version, l->format, l->color_table_size, l->width, l->height, l->data);
                if (rgba) {
                    ++decoded;
                    // Widening the width first makes the whole product std::size_t. At 65535 by
                    // 65535 the four-byte pixels need 17,179,344,900 bytes, which would overflow
                    // int.
                    EXPECT_EQ(rgba->size(), std::size_t{l->width} * l->height * 4) << path;
                }
                continue;
            } else {
                continue;
            }
            ++bitmaps;
            if (image) {
                ++decoded;
                EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4) << path;
            }
        }
    }
    // An undecodable bitmap is tolerated as long as more than half decode. A corpus with no bitmap
    // at all fails here, since 0 is not greater than 0.
    EXPECT_GT(decoded, bitmaps / 2);
}

}  // namespace
