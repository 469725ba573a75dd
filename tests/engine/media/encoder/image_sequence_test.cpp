/*
 * Checks single frames written as BMP, PNG, TIFF or JPEG from RGBA bytes, and the choice of the
 * folder that holds them. Files are read back with libpng, libtiff and TurboJPEG or compared byte
 * by byte, so the results do not rest on the writer's own code. Failure tests use frames that are
 * too short, folders in the way and a device that is always full, and compare the kind or text of
 * the error. The folder tests work in a fresh temporary directory and check that a taken name
 * leads to the next free numbered one, also between threads.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <tuple>
#include <iterator>
#include <vector>

#include "engine/media/image_sequence.hpp"
#include "log.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector and no error, so callers notice a missing
// file through the size or content they compare.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A frame whose every byte differs from its neighbours, alpha included.
Bytes pattern(std::uint32_t w, std::uint32_t h) {
    // The cast comes first so that the product is computed in std::size_t and cannot wrap at 32
    // bits.
    Bytes frame(static_cast<std::size_t>(w) * h * 4);
    // The values run 11, 48, 85, 122 and so on, modulo 256. As 37 is odd, they repeat after 256
    // bytes and not before, so swapped channels or shifted rows show up in a comparison.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return frame;
}

// Six digits are a minimum width: a seven-digit index is written in full and not cut.
TEST(ImageSequence, FrameFileNames) {
    EXPECT_EQ(frame_file_name(7, "png"), "frame_000007.png");
    EXPECT_EQ(frame_file_name(42, "bmp"), "frame_000042.bmp");
    EXPECT_EQ(frame_file_name(1000000, "jpg"), "frame_1000000.jpg");
}

TEST(ImageSequence, BmpGoldenBytes) {
    kavri_test::TempDir dir;
    // 3x2: row 0 = red, green, blue; row 1 = white, black, (10,20,30).
    const Bytes frame = {255, 0, 0, 1, 0, 255, 0, 2, 0, 0, 255, 3, 255, 255, 255, 4, 0, 0, 0, 5, 10, 20, 30, 6};
    // The alpha values 1 to 6 must not appear in the file, which stores three bytes per pixel in
    // the order blue, green, red.
    ASSERT_TRUE(write_image_frame(frame, 3, 2, dir.path(), 0, OutputFormat::BmpSeq, 80));
    // A row has 3 * 3 = 9 bytes and is padded to 12, so two rows make 24 and the whole file 54 +
    // 24 = 78, the sizes in the two headers.
    const Bytes golden = {
        'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                                      // file header
        40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 24, 0, 0, 0,           // info header
        0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                          // 2835 dpm, palette
        255, 255, 255, 0, 0, 0, 30, 20, 10, 0, 0, 0,                                         // bottom row first
        0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0,                                            // top row
    };
    EXPECT_EQ(read_file(dir / "frame_000000.bmp"), golden);
}

TEST(ImageSequence, BmpStrides) {
    kavri_test::TempDir dir;
    // BMP rows are padded to a multiple of 4: four pixels are 12 bytes and need nothing, one pixel
    // is 3 bytes and gets one more.
    ASSERT_TRUE(write_bmp(dir / "a.bmp", pattern(4, 1), 4, 1));
    EXPECT_EQ(read_file(dir / "a.bmp").size(), 54u + 12u);
    ASSERT_TRUE(write_bmp(dir / "b.bmp", pattern(1, 1), 1, 1));
    EXPECT_EQ(read_file(dir / "b.bmp").size(), 54u + 4u);
}

TEST(ImageSequence, BmpShortFrameIsBlackAtTheEnd) {
    kavri_test::TempDir dir;
    Bytes frame(2 * 2 * 4, 200);
    frame.resize(frame.size() - 4);  // one pixel short: the bottom-right pixel
    ASSERT_TRUE(write_bmp(dir / "s.bmp", frame, 2, 2));
    Bytes bmp = read_file(dir / "s.bmp");
    // Two pixels are 6 bytes, padded to 8 per row, so two rows give 16.
    ASSERT_EQ(bmp.size(), 54u + 16u);
    // The bottom row comes first in the file: its left pixel is 200, the missing right pixel is
    // zero, and two padding bytes follow. The top row after it is complete.
    EXPECT_EQ(Bytes(bmp.begin() + 54, bmp.begin() + 62), (Bytes{200, 200, 200, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(bmp.begin() + 62, bmp.end()), (Bytes{200, 200, 200, 200, 200, 200, 0, 0}));
    // An empty frame still gives a full-size black image.
    ASSERT_TRUE(write_bmp(dir / "e.bmp", {}, 2, 2));
    EXPECT_EQ(read_file(dir / "e.bmp").size(), 70u);
}

TEST(ImageSequence, BmpSizeTheHeaderCannotHoldIsRefused) {
    kavri_test::TempDir dir;
    // The width alone fits the header's signed 32-bit field, but 1,610,612,736 pixels * 3 =
    // 4,831,838,208 bytes do not fit the 32-bit size fields. The refusal has to come before a file
    // is created.
    auto r = write_bmp(dir / "huge.bmp", {}, 0x60000000u, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Encoder);
    EXPECT_FALSE(fs::exists(dir / "huge.bmp"));
}

TEST(ImageSequence, BmpCreateFailureIsIo) {
    kavri_test::TempDir dir;
    fs::create_directory(dir / "frame_000000.bmp");  // a folder where the file should go
    auto r = write_image_frame(pattern(2, 2), 2, 2, dir.path(), 0, OutputFormat::BmpSeq, 80);
    ASSERT_FALSE(r);
    // BMP reports a blocked file name as Io, unlike PNG, TIFF and JPEG, whose messages for the
    // same obstacle are encoder errors.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

TEST(ImageSequence, PngRoundTripsExactly) {
    kavri_test::TempDir dir;
    const Bytes frame = pattern(5, 3);
    Bytes longer = frame;
    longer.push_back(9);  // extra bytes are ignored
    ASSERT_TRUE(write_image_frame(longer, 5, 3, dir.path(), 3, OutputFormat::PngSeq, 80));
    png_image image{};
    // libpng's simplified API refuses the struct unless the version is set before the first call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "frame_000003.png").c_str()));
    // Has to be set before PNG_IMAGE_SIZE, which works out the buffer size from the format: 5 * 3
    // * 4 = 60 bytes for RGBA.
    image.format = PNG_FORMAT_RGBA;
    Bytes decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
    // The pattern has varied alpha, so equality also shows that colours were not multiplied by
    // alpha and that alpha was not dropped.
    EXPECT_EQ(decoded, frame);
}

TEST(ImageSequence, TiffRoundTripsExactly) {
    kavri_test::TempDir dir;
    const Bytes frame = pattern(6, 4);
    ASSERT_TRUE(write_image_frame(frame, 6, 4, dir.path(), 0, OutputFormat::TiffSeq, 80));
    TIFF* tiff = TIFFOpen((dir / "frame_000000.tiff").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint32_t w = 0, h = 0;
    // TIFFGetField takes untyped variable arguments, so the variables must have the width libtiff
    // writes: 16 bits for these two tags, 32 for the image width and length.
    std::uint16_t spp = 0, bps = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bps);
    EXPECT_EQ(w, 6u);
    EXPECT_EQ(h, 4u);
    EXPECT_EQ(spp, 4);
    EXPECT_EQ(bps, 8);
    Bytes decoded(frame.size());
    for (std::uint32_t row = 0; row < h; ++row) {
        ASSERT_EQ(TIFFReadScanline(tiff, decoded.data() + row * w * 4, row, 0), 1);
    }
    TIFFClose(tiff);
    EXPECT_EQ(decoded, frame);
}

TEST(ImageSequence, JpegQualityIsClamped) {
    kavri_test::TempDir dir;
    const Bytes frame = pattern(16, 16);
    // Each quality gets its own index, because a shared file name would let one result overwrite
    // another.
    auto jpeg = [&](std::uint8_t quality, std::uint32_t index) {
        EXPECT_TRUE(write_image_frame(frame, 16, 16, dir.path(), index, OutputFormat::JpgSeq, quality));
        return read_file(dir / frame_file_name(index, "jpg"));
    };
    // Quality 0 must give the bytes of 1, and 200 those of 100. The comparison of 1 with 100 makes
    // sure that quality has an effect at all.
    const Bytes q0 = jpeg(0, 0), q1 = jpeg(1, 1), q100 = jpeg(100, 2), q200 = jpeg(200, 3);
    EXPECT_EQ(q0, q1);
    EXPECT_EQ(q100, q200);
    EXPECT_NE(q1, q100);
    tjhandle handle = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(handle, q100.data(), q100.size(), &w, &h, &sub, &cs), 0);
    tjDestroy(handle);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 16);
}

TEST(ImageSequence, ShortFramesAreRefusedWithoutAFile) {
    kavri_test::TempDir dir;
    // 3 * 2 * 4 = 24 bytes are needed, and one is left out to test the exact limit.
    const Bytes frame(3 * 2 * 4 - 1);
    struct Row {
        OutputFormat format;
        const char* text;
        const char* ext;
    };
    // Mp4 is not an image format, and its row shows that such a value goes to the PNG writer. BMP
    // has no row because it fills a short frame with black.
    for (Row row : {Row{OutputFormat::PngSeq, "Encoder error: PNG frame too small: expected 24 bytes, got 23", "png"},
                    Row{OutputFormat::JpgSeq, "Encoder error: JPEG frame too small: expected 24 bytes, got 23", "jpg"},
                    Row{OutputFormat::TiffSeq, "Encoder error: TIFF frame too small: expected 24 bytes, got 23", "tiff"},
                    Row{OutputFormat::Mp4, "Encoder error: PNG frame too small: expected 24 bytes, got 23", "png"}}) {
        auto r = write_image_frame(frame, 3, 2, dir.path(), 0, row.format, 80);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), row.text);
        EXPECT_FALSE(fs::exists(dir / frame_file_name(0, row.ext)));
    }
}

TEST(ImageSequence, CodecWriteFailuresAreErrors) {
    kavri_test::TempDir dir;
    const Bytes frame = pattern(64, 64);
    // A folder in the way: the file cannot be created.
    for (auto [format, ext, text] :
         {std::tuple{OutputFormat::PngSeq, "png", "Encoder error: PNG encode failed: Is a directory (os error 21)"},
          std::tuple{OutputFormat::TiffSeq, "tiff", "Encoder error: TIFF encode failed: Is a directory (os error 21)"},
          std::tuple{OutputFormat::JpgSeq, "jpg",
                     "Encoder error: JPEG output create failed: Is a directory (os error 21)"}}) {
        fs::create_directory(dir / frame_file_name(1, ext));
        auto r = write_image_frame(frame, 64, 64, dir.path(), 1, format, 80);
        ASSERT_FALSE(r) << ext;
        // The system's reason must survive the way through the codec library and end up in the
        // message.
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST(ImageSequence, FullDiskIsAnErrorNotSuccess) {
    // /dev/full can be opened, but writing to it fails with a full-disk error. A missing device
    // fails the test so that the check is not silently left out.
    if (!fs::exists("/dev/full")) GTEST_FAIL() << "/dev/full is missing";
    kavri_test::TempDir dir;
    const Bytes frame = pattern(64, 64);
    for (auto [format, ext] : {std::pair{OutputFormat::PngSeq, "png"}, std::pair{OutputFormat::TiffSeq, "tiff"},
                               std::pair{OutputFormat::JpgSeq, "jpg"}, std::pair{OutputFormat::BmpSeq, "bmp"}}) {
        // The link carries the frame's file name, so the writer opens the device as if it were its
        // output. Small output may sit in a buffer until it is flushed or closed, so an error at
        // that late step has to be reported too.
        fs::create_symlink("/dev/full", dir / frame_file_name(2, ext));
        auto r = write_image_frame(frame, 64, 64, dir.path(), 2, format, 80);
        ASSERT_FALSE(r) << ext;
        EXPECT_NE(r.error().to_string().find("No space left on device"), std::string::npos) << r.error().to_string();
        // A failed JPEG write is worded differently from a failed create, so the full text shows
        // which step reported it.
        if (format == OutputFormat::JpgSeq) {
            EXPECT_EQ(r.error().to_string(), "Encoder error: JPEG encode failed: No space left on device (os error 28)");
        }
    }
}

class SequenceFolder : public ::testing::Test {
protected:
    kavri_test::TempDir dir;
};

TEST_F(SequenceFolder, DefaultFolderWithStem) {
    auto cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard(cap);
    // Without an explicit path the folder is made from the default directory, the stem and the
    // format: intro and png give intro_png.
    auto r = image_sequence_folder(dir.path(), std::nullopt, "intro", OutputFormat::PngSeq);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dir / "intro_png");
    EXPECT_TRUE(fs::is_directory(*r));
    EXPECT_TRUE(cap->contains("[Encoder] Image sequence folder: " + (dir / "intro_png").string()));
}

TEST_F(SequenceFolder, ExistingFoldersAreNeverReused) {
    fs::create_directory(dir / "intro_bmp");
    fs::create_directory(dir / "intro_bmp_1");
    auto r = image_sequence_folder(dir.path(), std::nullopt, "intro", OutputFormat::BmpSeq);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, dir / "intro_bmp_2");
    // A file of that name counts as taken too.
    std::ofstream(dir / "intro_bmp_3") << "x";
    // The first call created intro_bmp_2 and the file takes intro_bmp_3, so 4 is the next free
    // number.
    auto again = image_sequence_folder(dir.path(), std::nullopt, "intro", OutputFormat::BmpSeq);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dir / "intro_bmp_4");
}

TEST_F(SequenceFolder, ExplicitPaths) {
    // The file extension turns into a folder suffix, movie.png to movie_png. The parent folder out
    // does not exist yet, which must not be an error.
    auto file = image_sequence_folder(dir.path(), dir / "out" / "movie.png", "intro", OutputFormat::PngSeq);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, dir / "out" / "movie_png");
    auto plain = image_sequence_folder(dir.path(), dir / "frames", "intro", OutputFormat::TiffSeq);
    ASSERT_TRUE(plain);
    // A path without an extension is used as given, with no format suffix added.
    EXPECT_EQ(*plain, dir / "frames");
    // An existing directory, even with a full stop in its name, gets a sibling.
    fs::create_directory(dir / "shots.v2");
    auto sibling = image_sequence_folder(dir.path(), dir / "shots.v2", "intro", OutputFormat::JpgSeq);
    ASSERT_TRUE(sibling);
    EXPECT_EQ(*sibling, dir / "shots.v2_1");
    // A trailing slash names the same directory: still a sibling, never a folder inside it.
    auto slashed = image_sequence_folder(dir.path(), fs::path((dir / "shots.v2").string() + "/"), "intro",
                                         OutputFormat::JpgSeq);
    ASSERT_TRUE(slashed);
    // The number is 2 because the call before has just taken shots.v2_1.
    EXPECT_EQ(*slashed, dir / "shots.v2_2");
    // A bare file name goes into the default folder; a name without a stem uses the given one.
    auto bare = image_sequence_folder(dir.path(), fs::path("clip.bmp"), "intro", OutputFormat::BmpSeq);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, dir / "clip_bmp");
}

TEST_F(SequenceFolder, AllSuffixesTaken) {
    // The plain name and the suffixes 1 to 10000 are all taken, 10,001 folders in total. The
    // search must then end with an error instead of going on.
    fs::create_directory(dir / "a_jpg");
    for (int i = 1; i <= 10000; ++i) fs::create_directory(dir / ("a_jpg_" + std::to_string(i)));
    auto r = image_sequence_folder(dir.path(), std::nullopt, "a", OutputFormat::JpgSeq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Encoder error: Could not allocate a unique image-sequence folder");
}

TEST_F(SequenceFolder, CreationFailure) {
    // Nothing can be created below a regular file, whoever runs the test, which makes this failure
    // more dependable than missing permissions.
    std::ofstream(dir / "blocker") << "x";  // a file where a parent folder should be
    auto r = image_sequence_folder(dir / "blocker" / "deeper", std::nullopt, "a", OutputFormat::PngSeq);
    ASSERT_FALSE(r);
    // A prefix test again: the system's reason after the last colon is left open.
    EXPECT_EQ(r.error().to_string().rfind("Encoder error: Failed to create image sequence folder " +
                                              (dir / "blocker" / "deeper" / "a_png").string() + ": ",
                                          0),
              0u)
        << r.error().to_string();
}

TEST_F(SequenceFolder, ConcurrentCallersGetDistinctFolders) {
    std::vector<fs::path> got(8);
    std::vector<std::thread> threads;
    // All threads want same_png. Checking for a free name and creating it later would let two of
    // them pick the same folder, so the creation itself has to decide who gets it.
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            auto r = image_sequence_folder(dir.path(), std::nullopt, "same", OutputFormat::PngSeq);
            if (r) got[i] = *r;
        });
    }
    for (auto& t : threads) t.join();
    std::sort(got.begin(), got.end());
    // Sorting puts equal paths next to each other, so finding no equal neighbours means that all
    // eight differ.
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    // A failed call leaves its element empty. A single empty path is no duplicate, so it needs
    // this check of its own.
    for (const auto& p : got) EXPECT_FALSE(p.empty());
}

}  // namespace
