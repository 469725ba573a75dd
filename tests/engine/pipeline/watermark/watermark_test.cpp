/*
 * Checks that a watermark config becomes a ready RGBA picture with a place and an opacity, and
 * that this picture is blended into a frame buffer. Preparation reads or draws the picture, sizes
 * it against the frame and logs the result; `apply` then mixes it into the pixels and clips it at
 * the edges. Expected values come from small tables worked out by hand or from a plain per-pixel
 * formula. The fixtures hold a temporary directory and a log capture, so files and messages can be
 * checked after a call. The last test runs the whole path through a separate tool process.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/env_guard.hpp"
#include "engine/document/loading/peak_memory.hpp"
#include "engine/image/image_decode.hpp"
#include "engine/image/image_encode.hpp"
#include "engine/pipeline/watermark.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The text tests need this font installed at this very path. It serves as the forced font and is
// also the one expected for Latin text when nothing is forced.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Repeats the whole pixel width x height times, so the result has width x height x `pixel.size()`
// bytes and is empty when a side is 0.
Bytes solid(std::uint32_t width, std::uint32_t height, Bytes pixel) {
    Bytes out;
    // Widening the first factor makes the product 64-bit, so large sides do not wrap at 32 bits.
    for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// Expects four bytes per pixel and rows without padding. For width 50, (49, 4) gives (4 x 50 + 49)
// x 4 = byte 996. There is no range check: the caller keeps x below the width and y below the
// height.
Bytes pixel_at(const Bytes& rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const auto at = static_cast<std::ptrdiff_t>((std::uint64_t{y} * width + x) * 4);
    return Bytes(rgba.begin() + at, rgba.begin() + at + 4);
}

// Replaces an existing file. An empty vector leaves a file of zero bytes, which the font test
// relies on.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns the path so that it can go straight into a config. A failed write is recorded without
// ending the test, so the caller's own checks still run on the path.
fs::path write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, Bytes pixel) {
    EXPECT_TRUE(write_png_file(path, solid(width, height, std::move(pixel)), width, height).has_value());
    return path;
}

// The defaults put the picture top left at full opacity, for tests that look at size or errors.
// The arguments come in another order than the fields: scale is passed second but stored last.
WatermarkConfig image_config(fs::path path, float scale, float opacity = 1.0f,
                             WatermarkPosition position = WatermarkPosition::TopLeft) {
    return WatermarkConfig{std::move(path), position, opacity, scale};
}

// Position, colour and outline colour keep the defaults of the type. Tests that leave them alone
// expect the fill (255, 51, 51) and a white outline.
TextWatermarkConfig text_config(std::string text, std::uint32_t font_size = 24) {
    TextWatermarkConfig config;
    config.text = std::move(text);
    config.font_size = font_size;
    config.opacity = 1.0f;
    return config;
}

// ---- placement -------------------------------------------------------------------------------

TEST(PlaceWatermark, TenPixelMarginsAndCentre) {
    struct Case {
        WatermarkPosition position;
        std::uint32_t width, height;
        std::int32_t x, y;
    };
    // With a margin of 10, right means 1920 - 200 - 10 = 1710 and bottom 1080 - 100 - 10 = 970;
    // the centre is (1920 - 200) / 2 = 860 and (1080 - 100) / 2 = 490. A width of 1915 leaves 5
    // px, less than the margin, so x becomes 0 and not -5.
    const Case cases[] = {
        {WatermarkPosition::TopLeft, 200, 100, 10, 10},
        {WatermarkPosition::TopRight, 200, 100, 1710, 10},
        {WatermarkPosition::BottomLeft, 200, 100, 10, 970},
        {WatermarkPosition::BottomRight, 200, 100, 1710, 970},
        {WatermarkPosition::Center, 200, 100, 860, 490},
        {WatermarkPosition::TopRight, 3000, 100, 0, 10},      // wider than the frame
        {WatermarkPosition::BottomRight, 1915, 1075, 0, 0},   // margin saturates at 0
        {WatermarkPosition::Center, 3000, 2000, 0, 0},
    };
    for (const auto& c : cases) {
        const auto place = place_watermark(c.position, 1920, 1080, c.width, c.height);
        EXPECT_EQ(place.x, c.x) << identifier(c.position) << " " << c.width;
        EXPECT_EQ(place.y, c.y) << identifier(c.position) << " " << c.height;
    }
}

// ---- image watermark -------------------------------------------------------------------------

class ImageWatermark : public testing::Test {
protected:
    kavri_test::TempDir dir;
    // Has to stand before `scoped`: members are built in the order of declaration, and the scope
    // takes this pointer in its initialiser.
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped{capture};
};

TEST_F(ImageWatermark, ScaledAndFittedIntoTheFrame) {
    struct Case {
        std::uint32_t image_w, image_h;
        float scale;
        std::uint32_t frame_w, frame_h;
        std::uint32_t width, height;
    };
    // Sizes are cut down to whole pixels: 50 x 400 in a height of 360 - 20 = 340 gives a width of
    // 42.5, so 42. The floor of 8 applies to the width alone: 100 x 50 at 0.05 is 5 x 2.5 and
    // becomes 8 x 2, not 8 x 4. The floors 8 and 1 win over the frame, so on 5 x 5 the picture is
    // wider than the frame.
    const Case cases[] = {
        {200, 100, 3.0f, 1920, 1080, 200, 100},  // scale above 1 is 1
        {200, 100, 0.5f, 1920, 1080, 100, 50},
        {100, 50, 0.0f, 1920, 1080, 8, 2},       // scale 0 is 0.05; width floor 8
        {100, 50, 0.05f, 1920, 1080, 8, 2},
        {1000, 200, 1.0f, 640, 360, 620, 124},   // fitted to 640 - 20, height follows
        {50, 400, 1.0f, 640, 360, 42, 340},      // fitted by height
        {100, 50, 1.0f, 20, 20, 8, 1},           // tiny frame
        {100, 50, 1.0f, 5, 5, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image_w << "x" << c.image_h << " scale " << c.scale << " on "
                                        << c.frame_w << "x" << c.frame_h);
        // The same file name is written again for each row, so a picture remembered by its path
        // would show up as a wrong size. The half-transparent alpha shows whether scaling changes
        // colour or alpha.
        const auto path = write_png(dir / "logo.png", c.image_w, c.image_h, {255, 0, 0, 128});
        auto mark = prepare_image_watermark(image_config(path, c.scale), c.frame_w, c.frame_h);
        // Has to stop the test, because the result is dereferenced below. The message, and with it
        // `error()`, is evaluated when the check fails and not otherwise.
        ASSERT_TRUE(mark.has_value()) << mark.error().to_string();
        EXPECT_EQ(mark->width, c.width);
        EXPECT_EQ(mark->height, c.height);
        // The triangle filter keeps a uniform picture uniform, alpha included.
        EXPECT_EQ(mark->rgba, solid(c.width, c.height, {255, 0, 0, 128}));
    }
}

TEST_F(ImageWatermark, PlacedWithClampedOpacityAndLogged) {
    const auto path = write_png(dir / "logo.png", 200, 100, {0, 0, 255, 255});
    auto mark = prepare_image_watermark(image_config(path, 1.0f, 0.5f, WatermarkPosition::BottomRight), 1920, 1080);
    ASSERT_TRUE(mark.has_value());
    // The same numbers as the bottom right row of the placement table: 1920 - 200 - 10 and 1080 -
    // 100 - 10.
    EXPECT_EQ(mark->x, 1710);
    EXPECT_EQ(mark->y, 970);
    EXPECT_FLOAT_EQ(mark->opacity, 0.5f);
    EXPECT_TRUE(capture->contains("[Watermark] image 200x100 at (1710, 970), opacity=50%"));
    const auto records = capture->records();
    // Calling `back()` on an empty vector is undefined, so the test has to end here if nothing was
    // logged.
    ASSERT_FALSE(records.empty());
    // Looks at the last record, so the summary line has to be the final thing that preparing an
    // image logs.
    EXPECT_EQ(records.back().target, "kavriconverter_lib::engine::watermark");
    EXPECT_EQ(records.back().level, log::Level::Info);

    // Opacity is limited to 0 ... 1 during preparation: 1.7 becomes 1 and -1 becomes 0, and
    // neither is an error.
    EXPECT_FLOAT_EQ(prepare_image_watermark(image_config(path, 1.0f, 1.7f), 640, 360)->opacity, 1.0f);
    EXPECT_FLOAT_EQ(prepare_image_watermark(image_config(path, 1.0f, -1.0f), 640, 360)->opacity, 0.0f);
}

// Halves a picture of 100 x 10 whose left half is black and whose right half is white. The edge at
// source column 50 lands at column 25 of the 50 x 5 result.
TEST_F(ImageWatermark, ResamplesEdgesWithoutSpill) {
    Bytes halves;
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 0; x < 100; ++x) {
            const std::uint8_t v = x < 50 ? 0 : 255;
            halves.insert(halves.end(), {v, v, v, 255});
        }
    }
    ASSERT_TRUE(write_png_file(dir / "halves.png", halves, 100, 10).has_value());
    auto mark = prepare_image_watermark(image_config(dir / "halves.png", 0.5f), 1920, 1080);
    ASSERT_TRUE(mark.has_value());
    // The width is used below as the row length for `pixel_at`, so a different one would read the
    // wrong pixels.
    ASSERT_EQ(mark->width, 50u);
    EXPECT_EQ(pixel_at(mark->rgba, 50, 0, 0), (Bytes{0, 0, 0, 255}));
    EXPECT_EQ(pixel_at(mark->rgba, 50, 49, 4), (Bytes{255, 255, 255, 255}));
    // Column 23 stems from source columns 46 and 47, far enough from the edge to stay pure black.
    EXPECT_EQ(pixel_at(mark->rgba, 50, 23, 2), (Bytes{0, 0, 0, 255}));
    // Column 25 lies just on the white side. The filter may mix in some black there, so the test
    // asks for more than 0 and not for an exact value.
    const std::uint8_t edge = pixel_at(mark->rgba, 50, 25, 2)[0];
    EXPECT_GT(edge, 0);
}

TEST_F(ImageWatermark, DecodesJpegAndTiff) {
    const Bytes pixels = solid(30, 20, {10, 200, 30, 255});
    auto jpeg = encode_jpeg(pixels, 30, 20, 95);
    ASSERT_TRUE(jpeg.has_value());
    // The upper-case extension has to be accepted too, so matching it may not depend on case.
    write_bytes(dir / "logo.JPEG", *jpeg);
    ASSERT_TRUE(write_tiff_file(dir / "logo.tif", pixels, 30, 20).has_value());
    for (const auto* name : {"logo.JPEG", "logo.tif"}) {
        auto mark = prepare_image_watermark(image_config(dir / name, 1.0f), 640, 360);
        ASSERT_TRUE(mark.has_value()) << name << ": " << mark.error().to_string();
        EXPECT_EQ(mark->width, 30u);
        EXPECT_EQ(mark->height, 20u);
        const Bytes centre = pixel_at(mark->rgba, 30, 15, 10);
        // JPEG is lossy, hence the tolerance of 4. TIFF shares the check to keep one loop for
        // both.
        EXPECT_NEAR(centre[1], 200, 4) << name;
        // JPEG stores no alpha, so decoding has to fill it in as opaque; otherwise blending would
        // leave the picture invisible.
        EXPECT_EQ(centre[3], 255) << name;
    }
}

TEST_F(ImageWatermark, MissingOrUnreadableImagesAreReported) {
    const fs::path missing = dir / "missing.png";
    // A path that does not exist has a message of its own, without the "Failed to load" prefix
    // that the files further down get.
    auto not_found = prepare_image_watermark(image_config(missing, 1.0f), 640, 360);
    ASSERT_FALSE(not_found.has_value());
    EXPECT_EQ(not_found.error().kind(), AppError::Kind::Pipeline);
    EXPECT_EQ(not_found.error().to_string(), "Pipeline error: Watermark image not found: " + missing.string());

    const auto png = write_png(dir / "good.png", 16, 16, {1, 2, 3, 255});
    const Bytes png_bytes = kavri_test::read_file_bytes(png);
    // These three hold a valid PNG under names that are not accepted. They have to fail although
    // the content could be decoded, so the extension decides.
    write_bytes(dir / "logo.gif", png_bytes);
    write_bytes(dir / "logo.bmp", png_bytes);
    write_bytes(dir / "logo", png_bytes);
    // A PNG signature and its header chunk take 8 + 25 = 33 bytes, so a cut at 40 keeps the size
    // of the picture readable but drops all pixel data.
    write_bytes(dir / "truncated.png", Bytes(png_bytes.begin(), png_bytes.begin() + 40));
    write_bytes(dir / "text.jpg", Bytes{'h', 'e', 'l', 'l', 'o'});
    // A directory exists, so it passes the "not found" check and has to fail when it is read.
    fs::create_directory(dir / "folder.png");
    for (const auto* name : {"logo.gif", "logo.bmp", "logo", "truncated.png", "text.jpg", "folder.png"}) {
        auto failed = prepare_image_watermark(image_config(dir / name, 1.0f), 640, 360);
        ASSERT_FALSE(failed.has_value()) << name;
        EXPECT_EQ(failed.error().kind(), AppError::Kind::Pipeline);
        const std::string prefix = fmt::format("Pipeline error: Failed to load watermark {}: ", (dir / name).string());
        const std::string shown = failed.error().to_string();
        // A reason must follow the prefix, but its wording is left open because it differs from
        // case to case.
        EXPECT_TRUE(shown.starts_with(prefix) && shown.size() > prefix.size()) << shown;
    }
    auto folder = prepare_image_watermark(image_config(dir / "folder.png", 1.0f), 640, 360);
    EXPECT_TRUE(folder.error().to_string().contains("Is a directory")) << folder.error().to_string();
}

// A FIFO without a writer, a link to a zero device and pictures beyond the 64 MiB cap (a sparse
// file, a link to one) are refused at once, without waiting or reading them whole.
TEST_F(ImageWatermark, SpecialAndOversizedImagesAreRefusedUnread) {
    kavri_test::make_fifo(dir / "fifo.png");
    // Making a device node on Linux needs root or the matching capability; without it the test
    // ends here with a failure. The node has no picture extension, so the tests reach it through a
    // link that has one.
    ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    fs::create_symlink(dir / "zero", dir / "zero.png");
    std::ofstream(dir / "huge.png").close();
    // `truncate` needs an existing file, hence the empty one created just before. Growing it to 1
    // GiB, 16 times the cap, writes no data, so the file takes next to no disk space.
    ASSERT_EQ(::truncate((dir / "huge.png").c_str(), off_t{1} << 30), 0);
    fs::create_symlink(dir / "huge.png", dir / "link.png");
    const std::string too_large = "file is larger than the 67108864 byte limit";
    const std::pair<const char*, std::string> cases[] = {
        {"fifo.png", "not a regular file"},
        {"zero.png", "not a regular file"},
        {"huge.png", too_large},
        {"link.png", too_large},
    };
    for (const auto& [name, reason] : cases) {
        // The placeholder error makes the message check below fail if the callback never assigns a
        // result.
        Result<PreparedWatermark> mark = fail(AppError::other("not run"));
        const std::uint64_t grown = swf_load_test::peak_rss_growth([&] {
            kavri_test::run_releasing_fifos(
                [&] { mark = prepare_image_watermark(image_config(dir / name, 1.0f), 640, 360); }, {dir / "fifo.png"});
        });
        ASSERT_FALSE(mark.has_value()) << name;
        EXPECT_EQ(mark.error().to_string(),
                  fmt::format("Pipeline error: Failed to load watermark {}: {}", (dir / name).string(), reason));
        // The bound is 32 MiB, half of the cap, so reading up to the cap and refusing only then
        // would also be noticed.
        EXPECT_LT(grown, std::uint64_t{32} << 20) << name;
    }
}

// ---- blending --------------------------------------------------------------------------------

TEST(ApplyWatermark, BlendsOnlyVisibleOpaqueEnoughPixels) {
    const Bytes frame = solid(4, 3, {100, 100, 100, 77});
    // The fields are pixels, width, height, x, y and opacity. At (-1, 2) the picture covers
    // columns -1 and 0 and rows 2 and 3 of a frame with 4 columns and 3 rows.
    PreparedWatermark mark{solid(2, 2, {200, 0, 50, 255}), 2, 2, -1, 2, 1.0f};
    struct Case {
        float opacity;
        std::uint8_t picture_alpha;
        Bytes blended;  // the frame pixel (0, 2) afterwards
    };
    // The weight is a = alpha / 255 x opacity, and a channel becomes frame x (1 - a) + picture x
    // a. With alpha 51 that is 100 x 0.8 + 200 x 0.2 = 120, then 80 + 0 = 80 and 80 + 10 = 90.
    const Case cases[] = {
        {1.0f, 255, {200, 0, 50, 77}},  // replaces the colour, keeps the frame's alpha
        {0.5f, 255, {150, 50, 75, 77}},
        {1.0f, 51, {120, 80, 90, 77}},  // a = 0.2
        {0.0f, 255, {100, 100, 100, 77}},
        {1.0f, 0, {100, 100, 100, 77}},
        {0.2f, 1, {100, 100, 100, 77}},  // a = 0.00078 is below the cut-off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "opacity " << c.opacity << " alpha " << int{c.picture_alpha});
        mark.opacity = c.opacity;
        mark.rgba = solid(2, 2, {200, 0, 50, c.picture_alpha});
        // A fresh copy for each row, because `apply` changes the buffer in place and blends would
        // otherwise add up.
        Bytes out = frame;
        mark.apply(out, 4, 3);
        // Only column 0 of row 2 is inside the frame: the rest hangs over the left and bottom edges.
        Bytes expected = frame;
        // Pixel (0, 2) is number 2 x 4 + 0 = 8, at four bytes each. Comparing whole buffers also
        // catches writes outside this pixel.
        std::copy(c.blended.begin(), c.blended.end(), expected.begin() + 8 * 4);
        EXPECT_EQ(out, expected);
    }
}

TEST(ApplyWatermark, EveryPlacementOverTheEdgesAsThePerPixelFormula) {
    // A picture whose alpha and colours vary from pixel to pixel, on an odd-sized frame.
    const std::uint32_t w = 9, h = 5, fw = 13, fh = 7;
    Bytes picture;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // The cast wraps at 256 on purpose, so neighbours differ widely: i = 7 gives 259, stored
        // as 3.
        const auto v = static_cast<std::uint8_t>(i * 37);
        picture.insert(picture.end(), {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(i * 11),
                                       static_cast<std::uint8_t>(i % 3 == 0 ? 255 : i * 23)});
    }
    Bytes frame;
    // The alpha of each of the 91 frame pixels is its own index, so a changed alpha or a shifted
    // row shows in the comparison.
    for (std::uint32_t i = 0; i < fw * fh; ++i) {
        frame.insert(frame.end(), {static_cast<std::uint8_t>(i * 5), static_cast<std::uint8_t>(i * 3),
                                   static_cast<std::uint8_t>(250 - i), static_cast<std::uint8_t>(i)});
    }
    // The picture is 9 wide and 5 high. x = -12 and 13 and y = -6 and 7 lie fully outside; -4
    // keeps columns 4 to 8 of the picture and 10 keeps its first three. Of the rows, -2 keeps the
    // last three and 4 the first three.
    for (const std::int32_t x : {-12, -4, 0, 3, 10, 13}) {
        for (const std::int32_t y : {-6, -2, 0, 4, 7}) {
            SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
            const PreparedWatermark mark{picture, w, h, x, y, 0.7f};
            Bytes out = frame;
            mark.apply(out, fw, fh);
            Bytes expected = frame;
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(h); ++i) {
                for (std::int32_t j = 0; j < static_cast<std::int32_t>(w); ++j) {
                    // Signed on purpose: left of or above the frame these are negative, and an
                    // unsigned value would wrap to a huge one.
                    const std::int32_t column = x + j, row = y + i;
                    if (column < 0 || row < 0 || column >= static_cast<std::int32_t>(fw) ||
                        row >= static_cast<std::int32_t>(fh)) {
                        continue;
                    }
                    const std::uint8_t* p = &picture[(i * w + j) * 4];
                    // The buffers are compared byte for byte, so a change in the order of these
                    // float steps can move a channel by one.
                    const float a = (static_cast<float>(p[3]) / 255.0f) * 0.7f;
                    if (a <= 0.001f) continue;
                    std::uint8_t* f = &expected[(row * fw + column) * 4];
                    for (int c = 0; c < 3; ++c) {
                        // Three channels are mixed and the fourth stays as it was: the frame keeps
                        // its alpha. `std::round` takes halves away from zero, so 74.5 becomes 75.
                        const float v = static_cast<float>(f[c]) * (1.0f - a) + static_cast<float>(p[c]) * a;
                        f[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
                    }
                }
            }
            EXPECT_EQ(out, expected);
        }
    }
}

// `apply` may trust neither the stated size alone nor the buffer alone. The first call promises
// two rows with one present, and that row must still be blended.
TEST(ApplyWatermark, FramesBeyondSigned32BitsOrShortBuffersAreSafe) {
    PreparedWatermark mark{solid(2, 2, {200, 0, 50, 255}), 2, 2, 0, 0, 1.0f};
    Bytes frame = solid(2, 1, {1, 1, 1, 255});
    mark.apply(frame, 2, 2);  // second row missing from the buffer
    EXPECT_EQ(frame, solid(2, 1, {200, 0, 50, 255}));
    Bytes wide = solid(2, 1, {1, 1, 1, 255});
    mark.apply(wide, 0x80000000u, 1);  // negative as a signed width: nothing is inside
    EXPECT_EQ(wide, solid(2, 1, {1, 1, 1, 255}));
}

// ---- text watermark --------------------------------------------------------------------------

class TextWatermark : public testing::Test {
protected:
    // Forces one known font before each test, so sizes do not depend on what else is installed.
    // Tests about font choice change or unset the variable themselves.
    void SetUp() override { env.set("KAVRI_FONT_FILE", kDejaVu.string()); }

    EnvGuard env;
    kavri_test::TempDir dir;
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped{capture};
};

// Each pixel falls into exactly one kind, so the four counts add up to width x height. `other` at
// 0 means that no unexpected colour or alpha occurs.
struct PixelKinds {
    std::size_t fill = 0, outline = 0, clear = 0, other = 0;
};

// Sorts pixels by colour and alpha as prepared, before opacity is applied. Empty colours match no
// pixel, which leaves just `clear` and `other`.
PixelKinds classify(const PreparedWatermark& mark, Bytes fill, Bytes outline) {
    PixelKinds kinds;
    for (std::size_t i = 0; i < mark.rgba.size(); i += 4) {
        const Bytes rgb(mark.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                        mark.rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
        const std::uint8_t alpha = mark.rgba[i + 3];
        // The order decides ties: clear comes first, then fill, so with equal colours an alpha of
        // 220 counts as fill. A fill fainter than 32 or an outline with another alpha is `other`.
        if (alpha == 0 && rgb == Bytes{0, 0, 0}) ++kinds.clear;
        else if (rgb == fill && alpha >= 32) ++kinds.fill;
        else if (rgb == outline && alpha == 220) ++kinds.outline;
        else ++kinds.other;
    }
    return kinds;
}

TEST_F(TextWatermark, EmptyTextIsRefused) {
    // The last text is an ideographic space, a plain space and a no-break space, so trimming has
    // to know Unicode white space and not just ASCII.
    for (const auto* text : {"", "   ", "\t\n", "\u3000 \u00a0"}) {
        auto mark = prepare_text_watermark(text_config(text), 640, 360);
        ASSERT_FALSE(mark.has_value());
        EXPECT_EQ(mark.error().to_string(), "Pipeline error: Text watermark is empty");
    }
}

TEST_F(TextWatermark, FontThatIsMissingEmptyOrNoFont) {
    write_bytes(dir / "empty.ttf", {});
    write_bytes(dir / "junk.ttf", Bytes(200, 7));
    // A forced font that is missing, empty or a directory counts as not found, and no other font
    // takes its place. The 200 junk bytes are accepted as a file and fail one step later, in
    // parsing.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "missing.ttf", "Pipeline error: No system font found for text watermark"},
        {dir / "empty.ttf", "Pipeline error: No system font found for text watermark"},
        {dir.path(), "Pipeline error: No system font found for text watermark"},
        {dir / "junk.ttf", "Pipeline error: Failed to parse font: unknown file format"},
    };
    for (const auto& [font, text] : cases) {
        env.set("KAVRI_FONT_FILE", font.string());
        auto mark = prepare_text_watermark(text_config("Hi"), 640, 360);
        ASSERT_FALSE(mark.has_value()) << font;
        EXPECT_EQ(mark.error().to_string(), text);
    }
}

TEST_F(TextWatermark, FilledOutlinedPlacedAndLogged) {
    TextWatermarkConfig config = text_config("  Kavri  ", 48);
    config.color = "#00ff7f";
    config.outline_color = "#000000";
    config.position = WatermarkPosition::BottomRight;
    config.opacity = 0.75f;
    auto mark = prepare_text_watermark(config, 640, 360);
    ASSERT_TRUE(mark.has_value()) << mark.error().to_string();
    // The subtraction is unsigned, so this form holds while the text is narrower than 630 px.
    EXPECT_EQ(mark->x, static_cast<std::int32_t>(640 - mark->width - 10));
    EXPECT_EQ(mark->y, static_cast<std::int32_t>(360 - mark->height - 10));
    EXPECT_FLOAT_EQ(mark->opacity, 0.75f);
    ASSERT_EQ(mark->rgba.size(), std::size_t{mark->width} * mark->height * 4);
    // Roughly 48 px high glyphs inside a border of radius 2 + 4 on each side.
    EXPECT_GT(mark->height, 40u);
    EXPECT_LT(mark->height, 70u);
    EXPECT_GT(mark->width, 2 * mark->height);

    // The outline still has alpha 220 although opacity is 0.75: opacity travels in its own field
    // and is not multiplied into the pixels.
    const PixelKinds kinds = classify(*mark, {0, 255, 127}, {0, 0, 0});
    // Lower bounds, because the exact counts depend on how the glyphs are rasterised.
    EXPECT_GT(kinds.fill, 500u);
    EXPECT_GT(kinds.outline, 100u);
    EXPECT_EQ(kinds.other, 0u);
    // The border around the text is clear.
    for (std::uint32_t x = 0; x < mark->width; ++x) EXPECT_EQ(pixel_at(mark->rgba, mark->width, x, 0)[3], 0);

    EXPECT_TRUE(capture->contains("[Watermark] Using font " + kDejaVu.string()));
    EXPECT_TRUE(capture->contains(fmt::format(
        "[Watermark] text \"Kavri\" {}x{} at ({}, {}), color=#00ff7f, outline=#000000, opacity=75%", mark->width,
        mark->height, mark->x, mark->y)));
}

TEST_F(TextWatermark, SurroundingWhiteSpaceIsNotDrawn) {
    auto trimmed = prepare_text_watermark(text_config("Hi"), 640, 360);
    auto padded = prepare_text_watermark(text_config(" \u3000Hi \t"), 640, 360);
    ASSERT_TRUE(trimmed.has_value() && padded.has_value());
    EXPECT_EQ(padded->width, trimmed->width);
    EXPECT_EQ(padded->rgba, trimmed->rgba);
}

TEST_F(TextWatermark, BadColoursFallBackAndAreLoggedAsGiven) {
    TextWatermarkConfig config = text_config("Ab", 32);
    config.color = "red";
    config.outline_color = "";
    auto mark = prepare_text_watermark(config, 640, 360);
    ASSERT_TRUE(mark.has_value());
    const PixelKinds kinds = classify(*mark, {255, 51, 51}, {255, 255, 255});
    EXPECT_GT(kinds.fill, 0u);
    EXPECT_GT(kinds.outline, 0u);
    EXPECT_EQ(kinds.other, 0u);
    EXPECT_TRUE(capture->contains("color=red, outline=, opacity=100%"));

    // Five hex digits are no colour either, so the result has to equal the picture made with "red"
    // byte for byte.
    config.color = "#FFFFF";
    auto five = prepare_text_watermark(config, 640, 360);
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(five->rgba, mark->rgba);
}

TEST_F(TextWatermark, PixelSizeClampAndOutlineRadiusOnAnUndrawnText) {
    // A zero-width space has no outline: the canvas is the fallback box G x G plus the border
    // r + 4 on each side, with r = round(G / 32) clamped to 1 ... 8.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 20}, {10, 20}, {48, 60}, {256, 280}, {1000, 280}};
    for (const auto& [font_size, side] : cases) {
        auto mark = prepare_text_watermark(text_config("\u200b", font_size), 640, 360);
        ASSERT_TRUE(mark.has_value()) << font_size;
        EXPECT_EQ(mark->width, side) << font_size;
        EXPECT_EQ(mark->height, side) << font_size;
        EXPECT_EQ(classify(*mark, {}, {}).clear, std::size_t{side} * side);
    }
}

TEST_F(TextWatermark, ChineseTextIsDrawnWithTheCjkFont) {
    // With no forced font the choice depends on the text, so this test needs the CJK font
    // installed at the path checked below.
    env.unset("KAVRI_FONT_FILE");
    auto mark = prepare_text_watermark(text_config("水印 Kavri", 40), 640, 360);
    ASSERT_TRUE(mark.has_value()) << mark.error().to_string();
    EXPECT_TRUE(capture->contains("[Watermark] Using font /usr/share/fonts/truetype/wqy/wqy-microhei.ttc"));
    const PixelKinds kinds = classify(*mark, {255, 51, 51}, {255, 255, 255});
    EXPECT_GT(kinds.fill, 400u);
    EXPECT_EQ(kinds.other, 0u);

    // Latin text keeps the first common font.
    capture->clear();
    ASSERT_TRUE(prepare_text_watermark(text_config("Kavri"), 640, 360).has_value());
    EXPECT_TRUE(capture->contains("[Watermark] Using font " + kDejaVu.string()));
}

TEST_F(TextWatermark, CanvasBeyondTheAllocationLimitIsAnError) {
    // The size is limited to 256, yet 6000 wide letters still ask for a canvas over a million
    // pixels wide. That has to come back as a pipeline error and not as a failed allocation.
    auto mark = prepare_text_watermark(text_config(std::string(6000, 'W'), 1000), 640, 360);
    ASSERT_FALSE(mark.has_value());
    EXPECT_EQ(mark.error().kind(), AppError::Kind::Pipeline);
    EXPECT_NE(mark.error().to_string().find("is too large"), std::string::npos);
}

TEST_F(TextWatermark, DevToolWritesTheWatermarkedFrame) {
    const auto frame = write_png(dir / "frame.png", 320, 180, {0, 0, 0, 255});
    const auto logo = write_png(dir / "logo.png", 200, 60, {0, 0, 255, 255});
    const fs::path out = dir / "out.png";
    auto run = platform::run_capture(KAVRI_DEV_TOOL,
                                     {"watermark", "--in", frame.native(), "--out", out.native(), "--text", "Kavri",
                                      "--color", "#00FF00", "--image", logo.native(), "--position", "top_left"});
    // Tells whether the process could be run at all; its exit status is a separate check.
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status.success()) << run->stderr_bytes;
    EXPECT_NE(run->stderr_bytes.find("[Watermark] image 200x60 at (10, 10), opacity=100%"), std::string::npos);
    auto image = decode_image(kavri_test::read_file_bytes(out));
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 320u);
    // The image watermark is drawn first, so the text covers part of it.
    EXPECT_EQ(pixel_at(image->rgba, 320, 190, 60), (Bytes{0, 0, 255, 255}));
    EXPECT_EQ(pixel_at(image->rgba, 320, 300, 170), (Bytes{0, 0, 0, 255}));
    std::size_t green = 0;
    // Frame and logo both have green 0, so these pixels stem from the text. The comparison adds 1
    // or 0 to the count.
    for (std::size_t i = 0; i < image->rgba.size(); i += 4) green += image->rgba[i + 1] == 255 && image->rgba[i] == 0;
    EXPECT_GT(green, 50u);

    auto missing = platform::run_capture(KAVRI_DEV_TOOL, {"watermark", "--in", frame.native(), "--out", out.native(),
                                                          "--image", (dir / "none.png").native()});
    ASSERT_TRUE(missing);
    // Exit code 1 stands for a watermark that could not be made, and 2 further down for arguments
    // that are incomplete, here without an output.
    EXPECT_EQ(missing->status.code, 1);
    EXPECT_NE(missing->stderr_bytes.find("Pipeline error: Watermark image not found: "), std::string::npos);
    auto usage = platform::run_capture(KAVRI_DEV_TOOL, {"watermark", "--in", frame.native()});
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->status.code, 2);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
