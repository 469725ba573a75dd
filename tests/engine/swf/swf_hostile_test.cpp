// Hostile SWF input: every case ends in a clear error or a bounded result, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_env.hpp"
#include "swf_roundtrip.hpp"

using namespace swf_test;
using swf::TagKind;

namespace {

// A CWS file declaring `declared` bytes whose zlib stream inflates to `zeros` zero bytes after a
// valid header (so the body is a header followed by End tags).
std::vector<std::uint8_t> zlib_bomb(std::uint32_t declared, std::size_t zeros) {
    w::MovieWriter m;
    std::vector<std::uint8_t> fws = m.fws();  // header, no tags
    std::vector<std::uint8_t> out(fws.begin(), fws.begin() + 8);
    out[0] = 'C';
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
    const std::vector<std::uint8_t> body = w::zlib_zero_stream(std::span(fws).subspan(8), zeros);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(SwfHostile, ZlibBombStopsAtDeclaredLengthAndCeiling) {
    // 64 MiB of zeros behind a header that declares 1 MiB: the body stops at the declared length.
    auto small = zlib_bomb(1 << 20, 64u << 20);
    ASSERT_LT(small.size(), 200000u);
    auto r = swf::decompress(small);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LE(r->tag_data.size(), std::size_t{1} << 20);
    auto tags = swf::parse(*r);
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->size(), 1u);  // the zeros are End tags; the first ends the list

    // Declaring 4 GiB does not lift the ceiling: more data than the ceiling is an error.
    auto big = zlib_bomb(0xFFFFFFFFu, 16u << 20);
    auto refused = swf::decompress(big, 4u << 20);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("exceeds the limit"), std::string::npos) << refused.error();
    // Exactly at the ceiling is fine.
    const auto at_ceiling = zlib_bomb(0xFFFFFFFFu, 1000);
    auto fits = swf::decompress(at_ceiling, 4u << 20);
    EXPECT_TRUE(fits);
}

TEST(SwfHostile, LzmaBombHitsTheCeiling) {
    w::MovieWriter m;
    m.tags.assign(8u << 20, 0x40);  // 4 million ShowFrame tags (0x0040 little-endian)
    auto fws = m.fws();
    fws[4] = fws[5] = fws[6] = fws[7] = 0xFF;
    auto zws = w::to_zws(fws);
    ASSERT_LT(zws.size(), fws.size() / 100);
    auto r = swf::decompress(zws, 2u << 20);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("exceeds the limit"), std::string::npos) << r.error();
}

TEST(SwfHostile, TagCountAndRecordBudgetAreCapped) {
    w::MovieWriter m;
    m.tags.resize(std::size_t{3} << 20);
    for (std::size_t i = 0; i < m.tags.size(); i += 2) m.tags[i] = 0x40;  // ShowFrame
    const auto many = m.fws();
    auto file = swf::decompress(many);
    ASSERT_TRUE(file);
    auto tags = swf::parse(*file);
    ASSERT_FALSE(tags);
    EXPECT_NE(tags.error().find("more than 1048576 tags"), std::string::npos);

    // A DefineShape of 10-bit straight edges decodes to ~80 times its size in records.
    w::BitWriter bw;
    bw.u16(1);
    w::write_rect(bw, {0, 20, 0, 20});
    bw.u8(0);
    bw.u8(0);
    bw.ub(8, 0);
    for (std::size_t i = 0; i < 200'000; ++i) {
        bw.ub(10, 0b1100000100);  // straight, 2 bits, vertical, dy = 0
    }
    bw.ub(6, 0);
    w::MovieWriter shape;
    shape.add(2, bw.data()).end();
    const auto shape_bytes = shape.fws();
    auto shape_file = swf::decompress(shape_bytes);
    ASSERT_TRUE(shape_file);
    swf::ParseLimits limits;
    limits.max_decoded_bytes = 8u << 20;
    auto refused = swf::parse(*shape_file, limits);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("exceed the limit"), std::string::npos) << refused.error();
    auto fine = swf::parse(*shape_file);
    ASSERT_TRUE(fine);
    ASSERT_NE((*fine)[0].get<swf::DefineShape>(), nullptr);
    EXPECT_EQ((*fine)[0].get<swf::DefineShape>()->shape.records.size(), 200'000u);
}

TEST(SwfHostile, MillionNestedSpritesStopAtTheDepthCap) {
    constexpr std::size_t levels = 1'000'000;
    std::vector<std::uint8_t> tags;
    tags.reserve(levels * 10 + 2);
    for (std::size_t k = 0; k < levels; ++k) {
        std::uint32_t len = static_cast<std::uint32_t>((levels - k - 1) * 10 + 4 + 2);
        const std::uint8_t header[] = {static_cast<std::uint8_t>((39 << 6) | 0x3F), static_cast<std::uint8_t>(39 >> 2),
                                       static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24),
                                       1, 0, 1, 0};
        tags.insert(tags.end(), std::begin(header), std::end(header));
    }
    tags.push_back(0x40);  // a ShowFrame deep inside
    tags.push_back(0);
    w::MovieWriter m;
    m.tags = std::move(tags);
    for (const auto& bytes : {m.fws(), w::to_cws(m.fws())}) {
        Parsed p = parse_bytes(bytes);
        ASSERT_EQ(p.tags.size(), 1u);
        const swf::Tag* t = &p.tags[0];
        int depth = 0;
        while (const auto* s = t->get<swf::DefineSprite>()) {
            ASSERT_EQ(s->tags.size(), 1u);
            t = &s->tags[0];
            ++depth;
        }
        EXPECT_EQ(depth, swf::kMaxSpriteDepth);
        EXPECT_EQ(t->kind, TagKind::Unknown);
        EXPECT_EQ(t->code, 39);
    }
}

TEST(SwfHostile, EveryTruncationOfTheSeedsIsHandled) {
    for (const auto& [name, bytes] : w::seed_movies()) {
        for (std::size_t n = 0; n <= bytes.size(); n += (bytes.size() > 4000 ? 7 : 1)) {
            std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            auto file = swf::decompress(cut);
            if (!file) {
                EXPECT_FALSE(file.error().empty()) << name << " " << n;
                continue;
            }
            auto tags = swf::parse(*file);
            EXPECT_TRUE(tags) << name << " " << n;
        }
    }
}

TEST(SwfHostile, EveryByteOfTheSeedsFlipped) {
    for (const auto& [name, bytes] : w::seed_movies()) {
        if (bytes[0] != 'F') continue;
        for (std::size_t i = 8; i < bytes.size(); ++i) {
            for (std::uint8_t mask : {0xFF, 0x01, 0x80}) {
                auto bad = bytes;
                bad[i] ^= mask;
                auto file = swf::decompress(bad);
                if (file) {
                    EXPECT_TRUE(swf::parse(*file)) << name << " " << i;
                }
            }
        }
    }
}

TEST(SwfHostile, LengthsAndCountsPastTheEnd) {
    struct Case {
        std::uint16_t code;
        std::vector<std::uint8_t> body;
    } cases[] = {
        {2, {1, 0, 0, 0xFF, 0xFF, 0xFF}},                  // fill style count 0xFF escape to 65535, no data
        {83, {1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}},           // line style count past the end
        {10, {1, 0, 0xFE, 0xFF}},                          // font offset table past the end
        {48, {1, 0, 0x08, 0, 0, 0xFF, 0xFF}},              // wide offsets, huge glyph count
        {75, {1, 0, 0x8C, 0, 0, 2, 0, 4, 0, 8, 0, 0, 0}},  // offsets and layout past the end
        {11, {1, 0, 0, 0, 40, 40, 0x8F, 1, 0}},            // glyph bits 40
        {11, {1, 0, 0, 0, 8, 8, 0x8F, 1, 0, 0xFF}},        // 255 glyphs, no bits
        {35, {1, 0, 0xFF, 0xFF, 0xFF, 0x7F}},              // alpha offset past the end
        {56, {0xFF, 0xFF, 1, 0}},                          // 65535 assets
        {26, {0x80, 1, 0, 0, 0, 0, 0, 0, 0}},              // clip actions without end
        {70, {0x00, 0x01, 1, 0, 0xFF}},                    // 255 filters
        {70, {0x00, 0x01, 1, 0, 1, 5, 0xFF, 0xFF}},        // convolution 255x255
        {34, {1, 0, 0, 0, 0, 0x3F, 1, 0}},                 // button record cut short
        {46, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // morph offset and counts
        {37, {1, 0, 0, 0xFF, 0xFF}},                       // edit text flags with nothing behind
        {39, {1, 0, 1, 0, 0xBF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF}},  // sprite with a nested length past the end
        {15, {1, 0, 0x08, 0xFF}},                          // envelope count past the end
    };
    for (const auto& c : cases) {
        w::MovieWriter m;
        m.add(c.code, c.body);
        // A length far past the end of the data ends the list.
        const std::uint8_t huge[] = {0x3F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2};
        m.tags.insert(m.tags.end(), std::begin(huge), std::end(huge));
        Parsed p = parse_bytes(m.fws());
        ASSERT_EQ(p.tags.size(), 1u) << c.code;
        EXPECT_EQ(p.tags[0].code, c.code);
        if (c.code == 26 || c.code == 70) {
            // Bad optional trailing fields: the placement stays, without them.
            const auto* place = p.tags[0].get<swf::PlaceObject>();
            ASSERT_NE(place, nullptr) << c.code;
            EXPECT_TRUE(place->trailing_fields_skipped);
            EXPECT_EQ(place->depth, 1);
            EXPECT_FALSE(place->filters || place->clip_actions);
        } else if (c.code != 39) {
            EXPECT_EQ(p.tags[0].kind, TagKind::Unknown) << c.code;
        }
    }
}

// Each corpus file decompresses and parses, or is refused with an error text.
TEST(SwfHostile, CorpusDecompressesAndParses) {
    const auto paths = kavri_test::swf_corpus_files();
    if (paths.empty()) {
        GTEST_SKIP() << "no SWF corpus";
    }
    std::size_t files = 0;
    std::size_t parsed = 0;
    for (const auto& path : paths) {
        std::vector<std::uint8_t> bytes = kavri_test::read_file_bytes(path);
        ++files;
        auto file = swf::decompress(bytes);
        if (!file) {
            EXPECT_FALSE(file.error().empty()) << path;
            continue;
        }
        auto tags = swf::parse(*file);
        if (!tags) {
            EXPECT_FALSE(tags.error().empty()) << path;
            continue;
        }
        ++parsed;
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(parsed, files / 2);
}

}  // namespace
