// Bounded zlib inflation: caps, streams that end early, and corrupt streams.
#include <gtest/gtest.h>

#include "engine/swf/zlib_inflate.hpp"
#include "support/swf_writer.hpp"

namespace {

namespace swf = kavriconverter_lib::engine::swf;
namespace w = kavri_test::swf;
using swf::Bytes;

// 200,000 bytes that do not repeat in short runs, so the stream spans several output steps.
Bytes pattern(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 12345;
    for (auto& b : out) {
        // Unsigned arithmetic wraps at 32 bits, and the fixed start value gives the same bytes on
        // every run. The byte comes from bits 16 to 23 because the low bits of such a generator
        // repeat after a few steps.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

swf::Inflated inflated(std::span<const std::uint8_t> in, std::size_t max_output) {
    // The small initial capacity makes larger outputs outgrow the first buffer. On an error the
    // test is marked failed but goes on with an empty result.
    auto result = swf::inflate_zlib(in, {.max_output = max_output, .initial_capacity = 4096});
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : swf::Inflated{};
}

TEST(ZlibInflateHostile, BombStopsAtTheCapAndKnowsItHoldsMore) {
    // 64 MiB of output from under 200,000 bytes of input; deflate can shrink runs by about a
    // thousand to one.
    const Bytes bomb = w::zlib_zero_stream({}, 64u << 20);
    ASSERT_LT(bomb.size(), 200000u);
    const swf::Inflated out = inflated(bomb, 40000);
    EXPECT_EQ(out.data.size(), 40000u);
    EXPECT_FALSE(out.stream_ended);
    EXPECT_TRUE(out.holds_more);
}

TEST(ZlibInflateHostile, WholeStreamUnderOrAtTheCap) {
    const Bytes raw = pattern(200000);
    const Bytes stream = w::zlib_compress(raw);
    const swf::Inflated roomy = inflated(stream, raw.size() + 1);
    EXPECT_EQ(roomy.data, raw);
    EXPECT_TRUE(roomy.stream_ended);
    EXPECT_FALSE(roomy.holds_more);
    // Exactly at the cap: nothing beyond it.
    const swf::Inflated exact = inflated(stream, raw.size());
    EXPECT_EQ(exact.data, raw);
    EXPECT_FALSE(exact.holds_more);
    // Under the cap: the first bytes, and more behind them.
    const swf::Inflated part = inflated(stream, 70000);
    EXPECT_EQ(part.data, Bytes(raw.begin(), raw.begin() + 70000));
    EXPECT_TRUE(part.holds_more);
}

TEST(ZlibInflateHostile, TruncatedStreamKeepsWhatCameOut) {
    const Bytes raw = pattern(100000);
    // Level 0 stores the bytes uncompressed, so half the stream still carries a good part of the
    // data.
    Bytes stream = w::zlib_compress(raw, 0);
    stream.resize(stream.size() / 2);
    const swf::Inflated out = inflated(stream, raw.size());
    ASSERT_FALSE(out.data.empty());
    EXPECT_LT(out.data.size(), raw.size());
    EXPECT_EQ(out.data, Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(out.data.size())));
    // Both flags are false when the input ran out: the end was not reached, yet no further output
    // is waiting.
    EXPECT_FALSE(out.stream_ended);
    EXPECT_FALSE(out.holds_more);
    // No input at all, and a cap of nothing.
    EXPECT_TRUE(inflated({}, 100).data.empty());
    EXPECT_TRUE(inflated(w::zlib_compress(raw), 0).data.empty());
}

TEST(ZlibInflateHostile, CorruptStreamIsAnError) {
    Bytes header_broken = w::zlib_compress(pattern(1000));
    // The low four bits of the first byte name the method, 8 for deflate. Flipping them gives 7,
    // which is refused.
    header_broken[0] ^= 0xFF;
    Bytes body_broken = w::zlib_compress(pattern(1000));
    // Starts at 2 to leave the two header bytes intact, so the failure comes from the data behind
    // them.
    for (std::size_t i = 2; i < body_broken.size(); i += 3) body_broken[i] ^= 0x5A;
    for (const Bytes* stream : {&header_broken, &body_broken}) {
        auto result = swf::inflate_zlib(*stream, {.max_output = 1 << 20, .initial_capacity = 0});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("zlib stream is corrupt (")) << result.error();
    }
}

}  // namespace
