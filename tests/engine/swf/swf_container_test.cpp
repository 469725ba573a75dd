/*
 * Builds one small movie in memory and checks that swf::decompress and swf::parse read its header,
 * tag stream and declared length the same way whether the bytes are stored plain, zlib-packed or
 * LZMA-packed. Most tests start from sample_movie, re-encode or damage a copy of its bytes, and
 * compare the result with the undamaged reading. The byte positions they patch follow the SWF
 * layout: signature at 0 to 2, version at 3, little-endian length at 4 to 7, body from 8.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "swf_roundtrip.hpp"

using namespace swf_test;
using swf::Compression;

namespace {

// Yields six tags: the background colour, the action block, three ShowFrames and the End tag,
// which the parser lists too. Tests below rely on that count and on a 21-byte header, so changing
// the frame rectangle or the tags means updating their numbers.
std::vector<std::uint8_t> sample_movie() {
    w::MovieWriter m;
    m.version = 9;
    m.frame_size = {0, 11010, -20, 8000};
    m.frame_rate = 0x0C80;  // 12.5 fps
    m.frame_count = 3;
    m.add(w::encode(swf::SetBackgroundColor{{1, 2, 3, 255}}));
    // A body over 62 bytes does not fit the short tag header, so this tag carries the long form
    // with a 32-bit length.
    std::vector<std::uint8_t> big(5000, 0xAB);
    m.add(w::encode(swf::DoAction{big}));
    m.show_frame().show_frame().show_frame().end();
    return m.fws();
}

TEST(SwfContainer, HeaderFromDecompressAlone) {
    auto fws = sample_movie();
    auto file = swf::decompress(fws);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->header.compression, Compression::Uncompressed);
    EXPECT_EQ(file->header.version, 9);
    EXPECT_EQ(file->header.file_length, fws.size());
    EXPECT_EQ(file->header.frame_size, (swf::Rect{0, 11010, -20, 8000}));
    EXPECT_EQ(file->header.frame_rate, 0x0C80);
    EXPECT_DOUBLE_EQ(file->header.frame_rate_fps(), 12.5);
    EXPECT_EQ(file->header.frame_count, 3);
    // The tag stream starts right after the header: the first tag is SetBackgroundColor.
    ASSERT_GE(file->tag_data.size(), 2u);
    // A tag header is a little-endian 16-bit word with the code in the upper ten bits and the
    // length in the lower six: a 3-byte colour gives 9 << 6 | 3 = 0x0243.
    EXPECT_EQ((file->tag_data[0] | (file->tag_data[1] << 8)) >> 6, 9);
}

TEST(SwfContainer, SameMovieAsFwsCwsZwsParsesIdentically) {
    auto fws = sample_movie();
    auto cws = w::to_cws(fws);
    auto zws = w::to_zws(fws);
    ASSERT_FALSE(cws.empty());
    ASSERT_FALSE(zws.empty());
    Parsed a = parse_bytes(fws);
    Parsed b = parse_bytes(cws);
    Parsed c = parse_bytes(zws);
    EXPECT_EQ(b.file.header.compression, Compression::Zlib);
    EXPECT_EQ(c.file.header.compression, Compression::Lzma);
    // Compression is the one header field expected to differ; levelling it lets the comparisons
    // below cover all the others, the declared length included.
    b.file.header.compression = c.file.header.compression = Compression::Uncompressed;
    EXPECT_EQ(a.file.header, b.file.header);
    EXPECT_EQ(a.file.header, c.file.header);
    EXPECT_TRUE(std::ranges::equal(a.file.tag_data, b.file.tag_data));
    EXPECT_TRUE(std::ranges::equal(a.file.tag_data, c.file.tag_data));
    ASSERT_EQ(a.tags.size(), 6u);
    // The loop indexes all three lists by the first one's size, so unequal sizes must stop the
    // test here.
    ASSERT_EQ(b.tags.size(), a.tags.size());
    ASSERT_EQ(c.tags.size(), a.tags.size());
    for (std::size_t i = 0; i < a.tags.size(); ++i) {
        EXPECT_EQ(a.tags[i].code, b.tags[i].code);
        EXPECT_EQ(a.tags[i].code, c.tags[i].code);
        EXPECT_TRUE(std::ranges::equal(a.tags[i].data, c.tags[i].data));
        EXPECT_TRUE(std::ranges::equal(a.tags[i].data, b.tags[i].data));
    }
}

TEST(SwfContainer, FrameRateAndStageEdgeValues) {
    // The rate is 8.8 fixed point, so 0x0C80 is 12 + 128/256. 0x8000 must be read as unsigned, or
    // it would come out negative.
    struct Case {
        std::uint16_t rate;
        double fps;
    } cases[] = {{0x1800, 24.0}, {0x0C80, 12.5}, {0x8000, 128.0}, {0, 0.0}};
    for (auto c : cases) {
        w::MovieWriter m;
        m.frame_rate = c.rate;
        m.frame_size = {0, 11010, 0, 0};
        const auto bytes = m.end().fws();
        auto file = swf::decompress(bytes);
        ASSERT_TRUE(file);
        EXPECT_DOUBLE_EQ(file->header.frame_rate_fps(), c.fps);
        EXPECT_EQ(file->header.frame_size.x_max, 11010);
        EXPECT_TRUE(file->tag_data.size() == 2);
    }
}

TEST(SwfContainer, RefusesBadInputWithErrorText) {
    auto fws = sample_movie();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* needle;
    };
    std::vector<Case> cases;
    // Seven bytes, one short of the fixed part of the header.
    cases.push_back({"too short", {'F', 'W', 'S', 9, 8, 0, 0}, "too short"});
    auto bad = fws;
    bad[0] = 'X';
    cases.push_back({"bad letter", bad, "signature"});
    bad = fws;
    bad[2] = 'X';
    cases.push_back({"FWX", bad, "signature"});
    cases.push_back({"header only", {'F', 'W', 'S', 9, 8, 0, 0, 0}, "header is truncated"});
    auto cws = w::to_cws(fws);
    cws.resize(12);
    cws[9] ^= 0xFF;  // broken zlib header
    cases.push_back({"corrupt zlib", cws, "zlib"});
    auto zws = w::to_zws(fws);
    // A ZWS file has a 4-byte compressed size at 8, then the LZMA properties byte at 12 and the
    // dictionary size at 13 to 16. Cutting at 17 keeps all of these and no data.
    zws.resize(17);
    cases.push_back({"zws without data", zws, "LZMA"});
    auto zws2 = w::to_zws(fws);
    zws2[13] = 0xFF;  // dictionary size 4 GiB - beyond the memory limit
    zws2[14] = 0xFF;
    zws2[15] = 0xFF;
    zws2[16] = 0xFF;
    cases.push_back({"lzma dictionary", zws2, "memory limit"});
    for (const auto& c : cases) {
        auto r = swf::decompress(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.what << ": " << r.error();
    }
}

TEST(SwfContainer, BodyStopsAtDeclaredLength) {
    auto fws = sample_movie();
    auto extra = fws;
    // Only the tail grows; the length field still holds the shorter size.
    extra.insert(extra.end(), {0x40, 0x00, 0x40, 0x00});  // trailing ShowFrames beyond the length
    auto a = swf::decompress(extra);
    ASSERT_TRUE(a);
    auto b = swf::decompress(fws);
    EXPECT_TRUE(std::ranges::equal(a->tag_data, b->tag_data));
    auto cws = w::to_cws(extra);
    // Declared length of the shorter file: inflation stops there.
    for (int i = 0; i < 4; ++i) cws[4 + i] = fws[4 + i];
    auto c = swf::decompress(cws);
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::ranges::equal(c->tag_data, b->tag_data));
}

TEST(SwfContainer, LengthTooSmallForTheMovieHeaderReadsToTheEnd) {
    auto fws = sample_movie();
    auto whole = swf::decompress(fws);
    ASSERT_TRUE(whole);
    // All three end before byte 21: 8 stops right after the fixed part, 12 inside the frame
    // rectangle.
    for (std::uint32_t length : {0u, 8u, 12u}) {
        auto bytes = fws;
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        auto r = swf::decompress(bytes);
        ASSERT_TRUE(r) << length << ": " << r.error();
        EXPECT_TRUE(std::ranges::equal(r->tag_data, whole->tag_data)) << length;
        EXPECT_EQ(r->header.frame_count, 3u);
        EXPECT_EQ(swf::parse(*r).value().size(), 6u);
    }
    // A length that holds the header (21 bytes here) still ends the body.
    auto bytes = fws;
    bytes[4] = 30;
    bytes[5] = bytes[6] = bytes[7] = 0;
    auto r = swf::decompress(bytes);
    ASSERT_TRUE(r);
    // Of the 30 declared bytes, 8 are the fixed part and 13 the rectangle (9), rate (2) and frame
    // count (2), which leaves 9 bytes of tags.
    EXPECT_EQ(r->tag_data.size(), 30u - 8 - 13);
}

TEST(SwfContainer, TruncatedCompressedStreamKeepsWhatInflated) {
    auto fws = sample_movie();
    for (auto bytes : {w::to_cws(fws), w::to_zws(fws)}) {
        // In the zlib file the last four bytes are the checksum, so cutting eight removes
        // compressed data as well.
        bytes.resize(bytes.size() - 8);
        auto r = swf::decompress(bytes);
        ASSERT_TRUE(r) << r.error();
        EXPECT_LT(r->tag_data.size() + 8, fws.size());
        auto tags = swf::parse(*r);
        ASSERT_TRUE(tags);
        ASSERT_FALSE(tags->empty());
        EXPECT_EQ(tags->front().kind, swf::TagKind::SetBackgroundColor);
    }
}

}  // namespace
