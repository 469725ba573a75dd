/*
 * Exercises operations on RGBA frames held as flat byte vectors of four bytes per pixel: cropping,
 * nearest scaling, both in one pass, flattening over a colour, and the helpers for colours, crop
 * rectangles and frame sizes. Most pixel tests build a numbered frame, run the operation and
 * compare target pixels with source pixels by index, so a wrong offset shows up as a wrong value.
 * The one-pass functions are compared with crop followed by scale, so their results are only as
 * good as those two, which have their own tables of expected values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline/frame_ops.hpp"

namespace kavriconverter_lib::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixel i is (i, i + 1, i + 2, 200 - i) modulo 256, so that every pixel and its alpha differ.
Bytes numbered_frame(std::uint32_t width, std::uint32_t height) {
    // Values repeat every 256 pixels; in a frame 1920 wide, an error of one row still shows, as a
    // shift of 1920 mod 256 = 128.
    Bytes out;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        for (std::uint32_t c = 0; c < 3; ++c) out.push_back(static_cast<std::uint8_t>(i + c));
        // The unsigned subtraction wraps once i passes 200 and the cast keeps the low byte, so
        // pixel 201 gets alpha 255.
        out.push_back(static_cast<std::uint8_t>(200 - i));
    }
    return out;
}

// Copies the four bytes of one pixel without a bounds check, so the caller must know that index *
// 4 + 4 lies within the frame.
Bytes pixel_of(const Bytes& frame, std::uint64_t index) {
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(index * 4),
                 frame.begin() + static_cast<std::ptrdiff_t>(index * 4 + 4));
}

struct CropCase {
    std::uint32_t width, height;
    CropConfig rect;
    CropConfig expected;
};

TEST(CropRgba, NormalisesTheRectangle) {
    // Only the sizes are made even, never the corner: in the 7 x 5 case the corner (2, 1) stays
    // and 3 x 3 shrinks to 2 x 2. The corner moves only when the rectangle would otherwise leave
    // the frame.
    const CropCase cases[] = {
        {1281, 720, {0, 0, 1281, 720}, {0, 0, 1280, 720}},        // odd full width drops the last column
        {1920, 1080, {5000, 0, 100, 1080}, {1918, 0, 2, 1080}},   // corner clamped, one column widened to two
        {1920, 1080, {10, 10, 0, 0}, {10, 10, 2, 2}},             // zero size becomes 2 x 2
        {1920, 1080, {10, 10, 1, 1}, {10, 10, 2, 2}},
        {1920, 1080, {1919, 1079, 1, 1}, {1918, 1078, 2, 2}},     // last pixel: moved back one
        {1, 5, {0, 0, 1, 5}, {0, 0, 1, 4}},                       // one pixel wide keeps width 1
        {1, 1, {3, 3, 9, 9}, {0, 0, 1, 1}},
        {7, 5, {2, 1, 3, 3}, {2, 1, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_text(c.rect));
        EXPECT_EQ(normalize_crop(c.rect, c.width, c.height), c.expected);
        const Bytes frame = numbered_frame(c.width, c.height);
        const CroppedFrame cropped = crop_rgba(frame, c.width, c.height, c.rect);
        ASSERT_EQ(cropped.width, c.expected.width);
        ASSERT_EQ(cropped.height, c.expected.height);
        // A fatal check, because the loops below index into the buffer on the strength of this
        // size.
        ASSERT_EQ(cropped.rgba.size(), std::size_t{cropped.width} * cropped.height * 4);
        // Every output pixel, alpha included, is the source pixel at the normalised corner's offset.
        for (std::uint32_t y = 0; y < cropped.height; y += std::max(1u, cropped.height / 7)) {
            for (std::uint32_t x = 0; x < cropped.width; ++x) {
                // For the 7 x 5 case with corner (2, 1), output pixel (0, 1) comes from (1 + 1) *
                // 7 + 2 + 0 = 16.
                const std::uint64_t source = std::uint64_t{c.expected.y + y} * c.width + c.expected.x + x;
                ASSERT_EQ(pixel_of(cropped.rgba, std::uint64_t{y} * cropped.width + x), pixel_of(frame, source));
            }
        }
    }
}

TEST(CropRgba, WholeFrameAndEmptyFrameAreCopies) {
    const Bytes frame = numbered_frame(4, 2);
    const CroppedFrame whole = crop_rgba(frame, 4, 2, {0, 0, 4, 2});
    EXPECT_EQ(whole.rgba, frame);
    EXPECT_EQ(whole.width, 4u);

    // Three bytes do not even make one pixel. With a zero side the input comes back untouched with
    // its given dimensions, and the rectangle is ignored.
    const Bytes odd = {1, 2, 3};
    const CroppedFrame empty = crop_rgba(odd, 0, 7, {1, 1, 2, 2});
    EXPECT_EQ(empty.rgba, odd);
    EXPECT_EQ(empty.width, 0u);
    EXPECT_EQ(empty.height, 7u);
}

TEST(CropRgba, RowsPastAShortBufferStayTransparentBlack) {
    Bytes frame = numbered_frame(4, 4);
    frame.resize(4 * 4 * 3);  // the last row is missing
    // The crop takes rows 2 and 3 of a frame that holds only pixels 0 to 11. Row 2 starts at pixel
    // 8 and is copied; row 3 would start at pixel 12, so output pixels 2 and 3 stay zero while the
    // output keeps its full 2 x 2 size.
    const CroppedFrame cropped = crop_rgba(frame, 4, 4, {0, 2, 2, 2});
    ASSERT_EQ(cropped.rgba.size(), 16u);
    EXPECT_EQ(pixel_of(cropped.rgba, 0), pixel_of(frame, 8));
    EXPECT_EQ(pixel_of(cropped.rgba, 2), Bytes(4, 0));
    EXPECT_EQ(pixel_of(cropped.rgba, 3), Bytes(4, 0));
}

// The sources run row by row, and their count doubles as the expected number of target pixels, dw
// * dh.
struct ScaleCase {
    std::uint32_t sw, sh, dw, dh;
    std::vector<std::uint64_t> sources;  // source pixel of each target pixel
};

TEST(ScaleNearest, SamplesWithoutHalfPixelOffset) {
    // Each axis maps as target * source size / target size, rounded down. For 3 x 3 to 2 x 2,
    // target (1, 1) reads column 1 * 3 / 2 = 1 and row 1, which is pixel 1 * 3 + 1 = 4. Sampling
    // at pixel centres would give 1.5 * 1.5 = 2.25 and so column 2 instead.
    const ScaleCase cases[] = {
        {4, 1, 2, 1, {0, 2}},
        {2, 1, 4, 1, {0, 0, 1, 1}},
        {1, 1, 3, 2, {0, 0, 0, 0, 0, 0}},
        {3, 3, 2, 2, {0, 1, 3, 4}},
        {2, 2, 3, 1, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        const Bytes frame = numbered_frame(c.sw, c.sh);
        const Bytes scaled = scale_nearest(frame, c.sw, c.sh, c.dw, c.dh);
        ASSERT_EQ(scaled.size(), c.sources.size() * 4);
        for (std::size_t i = 0; i < c.sources.size(); ++i) EXPECT_EQ(pixel_of(scaled, i), pixel_of(frame, c.sources[i]));
    }
}

TEST(ScaleNearest, ZeroSizesSameSizeAndShortBuffers) {
    const Bytes frame = numbered_frame(2, 2);
    // A source without pixels still gives a target of full size, 3 * 2 * 4 = 24 zero bytes,
    // whereas a zero target side gives an empty buffer.
    EXPECT_EQ(scale_nearest(frame, 0, 2, 3, 2), Bytes(24, 0));
    EXPECT_EQ(scale_nearest(frame, 2, 2, 0, 5), Bytes());
    EXPECT_EQ(scale_nearest(frame, 2, 2, 2, 2), frame);
    const Bytes short_frame(frame.begin(), frame.begin() + 10);
    // Equal sizes return the input as it is, so a short buffer is not padded to the 16 bytes of a
    // full 2 x 2 frame.
    EXPECT_EQ(scale_nearest(short_frame, 2, 2, 2, 2), short_frame);
    // Pixels the short buffer does not hold in full stay zero.
    const Bytes up = scale_nearest(short_frame, 2, 2, 4, 4);
    EXPECT_EQ(pixel_of(up, 0), pixel_of(frame, 0));
    // Doubling maps target column 2 to source column 2 * 2 / 4 = 1. Target pixel 8 starts row 2
    // and so reads source pixel 2, which needs bytes 8 to 11 of a buffer that ends after byte 9.
    EXPECT_EQ(pixel_of(up, 2), pixel_of(frame, 1));
    EXPECT_EQ(pixel_of(up, 8), Bytes(4, 0));  // source pixel 2 is cut short
    EXPECT_EQ(pixel_of(up, 15), Bytes(4, 0));
}

TEST(ScaleNearest, RowIndexProductBeyond32Bits) {
    // y * source height reaches 4.9e9 for the last rows; 32-bit arithmetic would wrap.
    const std::uint32_t sh = 70000, dh = 69999;
    const Bytes frame = numbered_frame(1, sh);
    const Bytes scaled = scale_nearest(frame, 1, sh, 1, dh);
    ASSERT_EQ(scaled.size(), std::size_t{dh} * 4);
    // The last target row is 69998, and 69998 * 70000 / 69999 is just under 69999, so it rounds
    // down to 69998, which is sh - 2. Row 40000 below has the product 2.8e9, which still fits in
    // 32 bits, so both sides of the limit are covered.
    EXPECT_EQ(pixel_of(scaled, dh - 1), pixel_of(frame, sh - 2));
    EXPECT_EQ(pixel_of(scaled, 40000), pixel_of(frame, 40000));
}

// The allocating functions serve as the reference for the versions that write into a caller's
// buffer, so a change to rounding, clamping or short-buffer handling has to be made in both.
TEST(ScaleInto, SamePixelsAsCropThenScale) {
    struct Case {
        std::uint32_t width, height;
        std::optional<CropConfig> crop;
        std::uint32_t dw, dh;
        std::size_t buffer_bytes;  // 0: the whole frame
    };
    // The short buffers end inside the sampled area: 20 * 5 * 4 + 30 = 430 bytes stop halfway
    // through column 7 of row 5, while the crop spans columns 2 to 11 and rows 2 to 7.
    const Case cases[] = {
        {7, 5, CropConfig{1, 1, 4, 2}, 9, 7, 0},         // odd sides, stretched up
        {1281, 721, CropConfig{0, 0, 1281, 721}, 1280, 720, 0},  // odd full crop: rows copied
        {33, 17, CropConfig{40, 20, 5, 5}, 10, 6, 0},    // corner beyond the frame: clamped to the border
        {33, 17, CropConfig{31, 0, 2, 17}, 3, 31, 0},    // the last two columns
        {20, 10, CropConfig{2, 2, 10, 6}, 7, 3, 0},      // shrunk
        {9, 9, CropConfig{0, 0, 9, 9}, 5, 4, 0},         // the whole frame, then scaled
        {20, 10, CropConfig{2, 2, 10, 6}, 30, 20, 20 * 5 * 4 + 30},  // short buffer: missing rows stay zero
        {9, 9, CropConfig{0, 0, 9, 9}, 13, 11, 9 * 4 * 4 + 6},       // whole frame, short: pixel by pixel
        {5, 3, std::nullopt, 11, 7, 0},
        {11, 7, std::nullopt, 5, 3, 0},
        {6, 6, std::nullopt, 13, 2, 6 * 6 * 4 - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " -> " << c.dw << "x" << c.dh
                                        << (c.crop ? " crop " + debug_text(*c.crop) : std::string()));
        Bytes frame = numbered_frame(c.width, c.height);
        if (c.buffer_bytes != 0) frame.resize(c.buffer_bytes);
        Bytes expected;
        if (c.crop) {
            const CroppedFrame cropped = crop_rgba(frame, c.width, c.height, *c.crop);
            expected = scale_nearest(cropped.rgba, cropped.width, cropped.height, c.dw, c.dh);
        } else {
            expected = scale_nearest(frame, c.width, c.height, c.dw, c.dh);
        }
        Bytes out(std::size_t{c.dw} * c.dh * 4, 0xAB);  // a reused buffer holds the last frame's bytes
        if (c.crop) {
            crop_scale_into(frame, c.width, c.height, *c.crop, out, c.dw, c.dh);
        } else {
            scale_nearest_into(frame, c.width, c.height, out, c.dw, c.dh);
        }
        // Comparing the whole buffer also exposes bytes still at 0xAB: pixels missing from a short
        // source must be written as zeros, since the buffer does not start out cleared.
        EXPECT_EQ(out, expected);
    }
}

TEST(ParseHexColor, AcceptsOnlySixHexDigits) {
    // Outer whitespace is trimmed, Unicode spaces such as U+3000 and U+00A0 included, and the hash
    // may be absent or repeated. A space after the hash is refused, as are full-width letters that
    // merely look like hex digits.
    const std::pair<std::string, std::optional<Rgb>> cases[] = {
        {"#FF3333", Rgb{255, 51, 51}},
        {"#ff3333", Rgb{255, 51, 51}},
        {"  #00ff7F \t", Rgb{0, 255, 127}},
        {"00ff7F", Rgb{0, 255, 127}},
        {"##00ff7F", Rgb{0, 255, 127}},
        {"\u3000#000000\u00a0", Rgb{0, 0, 0}},
        {"", std::nullopt},
        {"#F33", std::nullopt},
        {"#FFFFF", std::nullopt},
        {"#FFFFFFF", std::nullopt},
        {"#FF3333FF", std::nullopt},
        {"red", std::nullopt},
        {"#GG3333", std::nullopt},
        {"# FF3333", std::nullopt},
        {"#ＦＦ3333", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hex_color(text), expected) << text;
}

TEST(FlattenOverBackground, BlendsAllButOpaquePixelsAndMakesThemOpaque) {
    Bytes frame = {10, 20, 30, 0, 10, 20, 30, 255, 10, 20, 30, 128, 10, 20, 30, 254};
    flatten_over_background(frame, 4, 1, Rgb{255, 255, 255});
    const float a128 = 128.0f / 255.0f, a254 = 254.0f / 255.0f;
    auto blend = [](float channel, float a) {
        return static_cast<std::uint8_t>(std::round((1.0f - a) * 255.0f + channel * a));
    };
    const Bytes expected = {255, 255, 255, 255, 10, 20, 30, 255,
                            blend(10, a128), blend(20, a128), blend(30, a128), 255,
                            blend(10, a254), blend(20, a254), blend(30, a254), 255};
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(frame[8], 132);  // round(0.498 * 255 + 0.502 * 10)
    // 254 / 255 is about 0.996, so channel 10 over white becomes 1 + 9.96 and rounds to 11. Of the
    // 256 alpha values only 255 passes the cut-off and keeps its colour.
    EXPECT_NE(frame[12], 10);  // alpha 254 is below the 0.999 cut-off
}

TEST(FlattenOverBackground, EveryAlphaAndChannelAsTheFloatFormula) {
    // All 65536 (channel, alpha) pairs, then three pixels past a group of four, over many colours.
    Bytes source;
    for (int alpha = 0; alpha < 256; ++alpha) {
        for (int channel = 0; channel < 256; ++channel) {
            const auto value = static_cast<std::uint8_t>(channel);
            // Green runs opposite to red and blue, so a mix-up between neighbouring channels
            // changes the result.
            source.insert(source.end(), {value, static_cast<std::uint8_t>(255 - channel), value,
                                         static_cast<std::uint8_t>(alpha)});
        }
    }
    // The 65536 pixels before these divide evenly by four, so the three extra ones form a
    // remainder that code working in groups of four has to handle separately.
    source.insert(source.end(), {7, 200, 99, 3, 250, 1, 128, 254, 0, 255, 17, 128});
    const auto pixels = static_cast<std::uint32_t>(source.size() / 4);
    // Steps of 3 from 0 to 255 give 86 backgrounds; blue is b * 7 modulo 256, so the three
    // channels vary at different rates.
    for (int b = 0; b < 256; b += 3) {
        const Rgb color{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(255 - b),
                        static_cast<std::uint8_t>(b * 7)};
        SCOPED_TRACE(testing::Message() << "background " << b);
        Bytes frame = source;
        flatten_over_background(frame, pixels, 1, color);
        const std::uint8_t background[3] = {color.r, color.g, color.b};
        // Mismatches are counted and asserted once per background, since a check on each byte
        // would run more than 22 million assertions.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < source.size(); i += 4) {
            const float a = static_cast<float>(source[i + 3]) / 255.0f;
            for (int c = 0; c < 3; ++c) {
                const float blended = (1.0f - a) * static_cast<float>(background[c]) + static_cast<float>(source[i + c]) * a;
                // The expected value must follow the float formula to the last rounding step, so a
                // faster integer version is acceptable only if it agrees on every pair here.
                const auto expected = a >= 0.999f ? source[i + c] : static_cast<std::uint8_t>(std::round(blended));
                wrong += frame[i + c] != expected;
            }
            wrong += frame[i + 3] != 255;
        }
        ASSERT_EQ(wrong, 0u);
    }
}

TEST(FlattenOverBackground, LeavesEmptyOrShortFramesUnchanged) {
    Bytes frame = {1, 2, 3, 0, 4, 5, 6, 0};
    const Bytes original = frame;
    // Three pixels need 12 bytes and the buffer has 8. The two complete pixels are left alone too:
    // a short frame is not blended in part.
    flatten_over_background(frame, 3, 1, Rgb{9, 9, 9});
    EXPECT_EQ(frame, original);
    flatten_over_background(frame, 0, 1, Rgb{9, 9, 9});
    EXPECT_EQ(frame, original);
}

// An empty crop stands for the whole frame, both in the input and in the expected result.
struct MapCase {
    std::optional<CropConfig> crop;
    std::uint32_t sw, sh, dw, dh;
    std::optional<CropConfig> expected;
};

TEST(MapCropRect, CarriesTheCropToTheTargetGrid) {
    // Corner and size scale with the grid, and a result that covers the whole target becomes an
    // empty crop. In the last case corner 5000 scales to 10000, far outside a target of 20, and
    // ends at 20 - 2 = 18 with the minimum size of 2. The sizes near 2^32 make sure that adding or
    // scaling does not wrap.
    const MapCase cases[] = {
        {std::nullopt, 1920, 1080, 1920, 1080, std::nullopt},
        {std::nullopt, 1920, 1080, 1921, 1081, CropConfig{0, 0, 1920, 1080}},
        {CropConfig{100, 50, 640, 360}, 1920, 1080, 960, 540, CropConfig{50, 25, 320, 180}},
        {CropConfig{100, 50, 640, 360}, 1920, 1080, 1920, 1080, CropConfig{100, 50, 640, 360}},
        {CropConfig{0, 0, 1920, 1080}, 1920, 1080, 1280, 720, std::nullopt},
        {CropConfig{3, 3, 1, 1}, 1000, 1000, 10, 10, CropConfig{0, 0, 2, 2}},     // scaled to 0 x 0, raised
        {CropConfig{10, 10, 50, 50}, 0, 100, 200, 100, CropConfig{10, 10, 50, 50}},  // zero source: unchanged
        {CropConfig{10, 10, 50, 50}, 100, 100, 0, 50, CropConfig{0, 0, 1, 50}},
        {std::nullopt, 100, 100, 0, 0, CropConfig{0, 0, 1, 1}},
        {CropConfig{5000, 5000, 4294967295u, 4294967295u}, 10, 10, 20, 20, CropConfig{18, 18, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_text(c.crop));
        EXPECT_EQ(map_crop_rect(c.crop, c.sw, c.sh, c.dw, c.dh), c.expected);
    }
}

TEST(CheckFrameSize, RefusesSizesBeyondTheAllocationLimit) {
    EXPECT_TRUE(check_frame_size(7680, 4320).has_value());
    // The pixel count is 10^10, which 32 bits cannot hold: a wrapped product would be 1410065408.
    // The error text has to name the refused size.
    const auto huge = check_frame_size(100000, 100000);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind(), AppError::Kind::Pipeline);
    EXPECT_NE(huge.error().to_string().find("100000x100000"), std::string::npos);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
