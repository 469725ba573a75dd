// The edits every frame of both pipelines goes through: background, crop or scale, watermarks.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/pipeline/frame_edits.hpp"

namespace kavriconverter_lib::engine {
namespace {

// A frame whose pixel (x, y) holds (x, y, 7, alpha).
std::vector<std::uint8_t> coordinate_frame(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
    // Widening before the multiplication keeps the byte count from wrapping in 32 bits.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &frame[(static_cast<std::size_t>(y) * width + x) * 4];
            // Coordinates are narrowed to a byte, so a value names one column or row only while
            // the frame is at most 256 wide and high.
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 7;
            p[3] = alpha;
        }
    }
    return frame;
}

// Rows are tightly packed, so width must be that of the frame passed in. Reading a scaled result
// with the source's width would land on another pixel.
const std::uint8_t* pixel(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    return &frame[(static_cast<std::size_t>(y) * width + x) * 4];
}

TEST(EditFrame, OddDecodeSizeIsTrimmedNotScaled) {
    std::vector<std::uint8_t> frame = coordinate_frame(161, 121);
    FrameEdits edits;
    // No crop is asked for, yet a rectangle comes back because 161x121 is odd. It drops the last
    // column and row, so output pixel (159, 119) still holds its own coordinates.
    edits.crop = map_crop_rect(std::nullopt, 161, 121, 161, 121);
    ASSERT_TRUE(edits.crop);
    std::vector<std::uint8_t> scratch;
    auto out = edit_frame(frame, 161, 121, edits, 160, 120, scratch);
    ASSERT_EQ(out.size(), 160u * 120 * 4);
    EXPECT_EQ(pixel(out, 160, 159, 119)[0], 159);
    EXPECT_EQ(pixel(out, 160, 159, 119)[1], 119);
    EXPECT_EQ(pixel(out, 160, 80, 3)[0], 80);
}

TEST(EditFrame, CropIsStretchedToTheFullSize) {
    std::vector<std::uint8_t> frame = coordinate_frame(200, 100);
    FrameEdits edits;
    // A 100-pixel-wide crop fills 200 columns, so each source column is shown twice: output column
    // 199 reads 99 and column 100 reads 50.
    edits.crop = map_crop_rect(CropConfig{0, 0, 100, 100}, 200, 100, 200, 100);
    std::vector<std::uint8_t> scratch;
    auto out = edit_frame(frame, 200, 100, edits, 200, 100, scratch);
    ASSERT_EQ(out.size(), 200u * 100 * 4);
    EXPECT_EQ(pixel(out, 200, 199, 50)[0], 99);  // the right edge shows the crop's last column
    EXPECT_EQ(pixel(out, 200, 100, 50)[0], 50);
}

TEST(EditFrame, UneditedFrameIsPassedThroughAndScaledOnlyWhenSizesDiffer) {
    std::vector<std::uint8_t> frame = coordinate_frame(64, 32);
    std::vector<std::uint8_t> scratch;
    // With nothing to do, the result points at the input itself. Otherwise it points into scratch,
    // so the caller must keep both buffers alive and use the result before the next call that
    // shares scratch.
    auto same = edit_frame(frame, 64, 32, {}, 64, 32, scratch);
    EXPECT_EQ(same.data(), frame.data());
    auto scaled = edit_frame(frame, 64, 32, {}, 32, 16, scratch);
    EXPECT_EQ(scaled.data(), scratch.data());
    ASSERT_EQ(scaled.size(), 32u * 16 * 4);
    // Halving the width maps output column 31 to source column 31 * 64 / 32 = 62.
    EXPECT_EQ(pixel(scaled, 32, 31, 15)[0], 62);
}

TEST(EditFrame, TransparentFrameOnBlackBecomesOpaqueBlack) {
    // At alpha 0 the colours stored in the pixels must contribute nothing: the coordinates and the
    // 7 all have to vanish, and alpha must end at 255.
    std::vector<std::uint8_t> frame = coordinate_frame(8, 8, 0);
    FrameEdits edits;
    edits.background = Rgb{0, 0, 0};
    std::vector<std::uint8_t> scratch;
    auto out = edit_frame(frame, 8, 8, edits, 8, 8, scratch);
    for (std::size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ(out[i], 0);
        ASSERT_EQ(out[i + 1], 0);
        ASSERT_EQ(out[i + 2], 0);
        ASSERT_EQ(out[i + 3], 255);
    }
}

TEST(EditFrame, WatermarksAreBlendedImageFirstThenText) {
    std::vector<std::uint8_t> frame(4 * 4 * 4, 0);
    FrameEdits edits;
    // Both marks are opaque single pixels on the same spot, (1, 1), so the one drawn last hides
    // the other. Blue without red shows that the text went on top.
    edits.image_watermark = PreparedWatermark{{255, 0, 0, 255}, 1, 1, 1, 1, 1.0f};
    edits.text_watermark = PreparedWatermark{{0, 0, 255, 255}, 1, 1, 1, 1, 1.0f};
    std::vector<std::uint8_t> scratch;
    auto out = edit_frame(frame, 4, 4, edits, 4, 4, scratch);
    EXPECT_EQ(pixel(out, 4, 1, 1)[0], 0);
    EXPECT_EQ(pixel(out, 4, 1, 1)[2], 255);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
