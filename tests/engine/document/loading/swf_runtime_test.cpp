/*
 * Runs generated movies through load_swf_bytes, which takes a file's bytes, and read_swf_info,
 * which takes a path, and compares header values, sound detection and error messages. The tests
 * build tags with the fixtures, wrap them with swf_file and store them in a temporary folder
 * through write_file. The two operations are not expected to agree everywhere: they search for
 * sound differently and word a bad signature differently. message_of and audio_flags contain
 * expectations of their own, so a problem found there fails the calling test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/document/swf_runtime.hpp"
#include "swf_fixtures.hpp"
#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using namespace swf_load_test;

// The temporary stream closes at the end of its statement, so the file is complete when the path
// is returned. Writing to the same name again replaces the old content.
std::filesystem::path write_file(const kavri_test::TempDir& dir, const std::string& name, const Bytes& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Checks the error kind as well, so each message comparison also proves a SwfParse error. The text
// lacks the "SWF parse error: " prefix that to_string adds.
std::string message_of(const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::SwfParse);
    return e.message();
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(SwfRuntime, LoadsEveryPackingFromTheHeader) {
    // Two ShowFrame tags match the declared frame count of 2, and the stream head between them is
    // what makes has_audio true.
    const Bytes tags = concat({show_frame(), sound_stream_head(), show_frame(), end_tag()});
    // The height runs from -200 to 7990, which is 8190 twips or 409.5 pixels, so 409 is expected
    // below. The negative minimum must be subtracted, not ignored.
    const model::Rect stage{0, 11010, -200, 7990};
    const std::vector<std::pair<Packing, SwfCompression>> packings = {
        {Packing::Fws, SwfCompression::Uncompressed}, {Packing::Cws, SwfCompression::Zlib},
        {Packing::Zws, SwfCompression::Lzma}};
    for (const auto& [packing, compression] : packings) {
        // 0x0C80 is 3200, and 3200 / 256 gives 12.5 frames per second.
        const Bytes bytes = swf_file(tags, packing, 0x0C80, 2, stage, 9);
        auto loaded = load_swf_bytes(bytes);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        // The loaded movie keeps the input exactly as it came, still packed.
        EXPECT_EQ(loaded->bytes, bytes);
        EXPECT_EQ(loaded->compression, compression);
        EXPECT_DOUBLE_EQ(loaded->frame_rate, 12.5);
        EXPECT_EQ(loaded->width, 550u);  // 11010 twips: the half pixel is dropped
        EXPECT_EQ(loaded->height, 409u);
        EXPECT_EQ(loaded->frame_count, 2u);
        EXPECT_EQ(loaded->version, 9);
        EXPECT_TRUE(loaded->has_audio);

        kavri_test::TempDir dir;
        auto info = read_swf_info(write_file(dir, "movie.swf", bytes));
        ASSERT_TRUE(info) << info.error().to_string();
        EXPECT_EQ(info->file_name, "movie.swf");
        EXPECT_EQ(info->file_path, dir / "movie.swf");
        EXPECT_EQ(info->file_size, bytes.size());
        EXPECT_EQ(info->width, 550u);
        EXPECT_EQ(info->height, 409u);
        EXPECT_DOUBLE_EQ(info->fps, 12.5);
        EXPECT_EQ(info->total_frames, 2u);
        EXPECT_EQ(info->version, 9);
        EXPECT_TRUE(info->has_audio);
        // Two frames at 12.5 per second last 0.16 seconds.
        EXPECT_DOUBLE_EQ(info->duration_secs, 0.16);
        // The id changes with each call, so only its length is checked: 36 characters, as in a
        // UUID written with hyphens.
        EXPECT_EQ(info->id.size(), 36u);
    }
}

TEST(SwfRuntime, FrameRateField) {
    kavri_test::TempDir dir;
    // 0x8000 shows that the field is unsigned: 32768 / 256 is 128, while a signed reading would
    // give -128.
    const std::vector<std::pair<std::uint16_t, double>> rates = {{0x1800, 24.0}, {0x0C80, 12.5}, {0x8000, 128.0}, {0, 0.0}};
    for (const auto& [field, fps] : rates) {
        const Bytes bytes = swf_file(end_tag(), Packing::Fws, field, 48);
        EXPECT_DOUBLE_EQ(load_swf_bytes(bytes)->frame_rate, fps);
        auto info = read_swf_info(write_file(dir, "r.swf", bytes));
        ASSERT_TRUE(info);
        EXPECT_DOUBLE_EQ(info->fps, fps);
        // A rate of zero must give a duration of zero, not a division by zero. Otherwise 48 frames
        // last 2 seconds at 24 and 3.84 seconds at 12.5.
        EXPECT_DOUBLE_EQ(info->duration_secs, fps > 0 ? 48 / fps : 0.0);
    }
}

TEST(SwfRuntime, InvertedStageGivesZeroSize) {
    // Both axes are inverted here: x runs from 2000 to 1000 and y from 500 to -500.
    const Bytes bytes = swf_file(end_tag(), Packing::Fws, 0x1800, 1, model::Rect{2000, 1000, 500, -500});
    auto loaded = load_swf_bytes(bytes);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->width, 0u);
    EXPECT_EQ(loaded->height, 0u);
    EXPECT_EQ(stage_pixels(-20, 20), 2u);
    // The full 32-bit span is 4,294,967,295 twips, which does not fit a signed 32-bit difference.
    // Divided by 20 and rounded down it gives 214,748,364.
    EXPECT_EQ(stage_pixels(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()),
              214748364u);
}

TEST(SwfRuntime, HeaderFailures) {
    kavri_test::TempDir dir;
    // One byte short of the 8-byte header, so the size check answers although the signature is
    // valid.
    const Bytes seven = {'F', 'W', 'S', 10, 7, 0, 0};
    EXPECT_EQ(message_of(load_swf_bytes(seven).error()), "File too small to be a valid SWF");
    EXPECT_EQ(message_of(read_swf_info(write_file(dir, "7.swf", seven)).error()), "File too small to be a valid SWF");
    EXPECT_EQ(message_of(read_swf_info(write_file(dir, "0.swf", {})).error()), "File too small to be a valid SWF");

    // Exactly 8 bytes pass the size check. The failure comes one stage later, because no
    // compressed data follows the header.
    const Bytes eight = {'C', 'W', 'S', 10, 100, 0, 0, 0};
    EXPECT_TRUE(starts_with(message_of(load_swf_bytes(eight).error()), "Failed to decompress SWF: "));
    EXPECT_TRUE(starts_with(message_of(read_swf_info(write_file(dir, "8.swf", eight)).error()),
                            "Failed to decompress SWF: "));

    Bytes fwx = swf_file(end_tag());
    fwx[2] = 'X';
    // The two operations word a bad signature differently: loading names the signature, while the
    // file description reports a decompression failure.
    EXPECT_EQ(message_of(load_swf_bytes(fwx).error()), "Invalid SWF signature");
    EXPECT_TRUE(starts_with(message_of(read_swf_info(write_file(dir, "x.swf", fwx)).error()),
                            "Failed to decompress SWF: "));
}

TEST(SwfRuntime, NonSwfFileIsRefusedFromItsHeader) {
    kavri_test::TempDir dir;
    const Bytes small = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0};
    // A 64 MiB program file: only its first 8 bytes are read.
    const auto big = dir / "setup.exe";
    {
        std::ofstream out(big, std::ios::binary);
        out.write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
    }
    // Growing the file this way gives it its full size without writing 64 MiB from the test.
    std::filesystem::resize_file(big, 64u << 20);
    auto bytes = read_swf_file_bytes(big);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->header_only);
    EXPECT_EQ(bytes->bytes.size(), 8u);

    auto big_info = read_swf_info(big);
    auto small_info = read_swf_info(write_file(dir, "small.exe", small));
    ASSERT_FALSE(big_info);
    ASSERT_FALSE(small_info);
    EXPECT_TRUE(starts_with(message_of(big_info.error()), "Failed to decompress SWF: "));
    // The message must not depend on the file's size or on whether the rest of it was read.
    EXPECT_EQ(big_info.error().message(), small_info.error().message());
}

TEST(SwfRuntime, ReadErrorsCarryTheSystemText) {
    kavri_test::TempDir dir;
    // The ending is the operating system's own error text with its number, so the expected strings
    // are tied to the platform's wording.
    EXPECT_EQ(message_of(read_swf_info(dir / "none.swf").error()),
              "Failed to read file: No such file or directory (os error 2)");
    EXPECT_EQ(message_of(read_swf_info(dir.path()).error()), "Failed to read file: Is a directory (os error 21)");
    EXPECT_EQ(read_swf_info(dir.path()).error().to_string(),
              "SWF parse error: Failed to read file: Is a directory (os error 21)");
}

// has_audio of both operations for one tag stream.
std::pair<bool, bool> audio_flags(const Bytes& tags) {
    const Bytes bytes = swf_file(tags);
    kavri_test::TempDir dir;
    auto loaded = load_swf_bytes(bytes);
    auto info = read_swf_info(write_file(dir, "a.swf", bytes));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(info) << info.error().to_string();
    // The expectations above do not stop the function, so each result is tested before its flag is
    // read. A failed call therefore counts as no audio.
    return {loaded && loaded->has_audio, info && info->has_audio};
}

TEST(SwfRuntime, SoundDetection) {
    using Flags = std::pair<bool, bool>;  // load_swf_bytes, read_swf_info
    EXPECT_EQ(audio_flags(concat({define_sound(1), end_tag()})), Flags(true, true));
    EXPECT_EQ(audio_flags(concat({sound_stream_head(true), end_tag()})), Flags(true, true));
    // Tags 15 and 19 start a sound and carry a stream block. Neither defines a sound or opens a
    // stream, so they do not count as audio.
    EXPECT_EQ(audio_flags(concat({show_frame(), tag(15, Bytes{1, 0, 0}), tag(19, Bytes{1}), end_tag()})),
              Flags(false, false));
    // Only inside a sprite: neither counts it.
    EXPECT_EQ(audio_flags(concat({define_sprite(1, sound_stream_head()), end_tag()})), Flags(false, false));
    // After the End tag: the header walk sees it, the parsed tag list does not.
    EXPECT_EQ(audio_flags(concat({show_frame(), end_tag(), define_sound(1), show_frame()})), Flags(false, true));
    // A long tag header counts like a short one.
    EXPECT_EQ(audio_flags(concat({tag(1, {}, true), tag(14, Bytes{1, 0, 0x2F, 1, 0, 0, 0, 9}, true), end_tag()})),
              Flags(true, true));
}

TEST(SwfRuntime, HeaderWalkLooksAtTwoThousandTags) {
    Bytes frames1999, frames2000;
    // With 1,999 frames in front, the sound is the last tag the header walk looks at. One more
    // frame puts it out of reach, while loading still finds it.
    for (int i = 0; i < 1999; ++i) {
        const Bytes f = show_frame();
        frames1999.insert(frames1999.end(), f.begin(), f.end());
    }
    frames2000 = concat({frames1999, show_frame()});
    using Flags = std::pair<bool, bool>;
    EXPECT_EQ(audio_flags(concat({frames1999, define_sound(1), end_tag()})), Flags(true, true));    // tag 2,000
    EXPECT_EQ(audio_flags(concat({frames2000, define_sound(1), end_tag()})), Flags(true, false));   // tag 2,001
}

TEST(SwfRuntime, HeaderWalkStopsAtTruncatedTags) {
    kavri_test::TempDir dir;
    // A stated length past the end whose body holds a whole DefineSound: a walk that stepped into
    // the body instead of stopping would report audio.
    Bytes past_end = concat({show_frame(), tag(2, concat({define_sound(1), Bytes(10, 0)}))});
    // Cutting 4 bytes makes the stated length overrun the data by 4. The cut falls within the ten
    // padding zeros, so the DefineSound inside the body stays whole.
    past_end.resize(past_end.size() - 4);
    auto info = read_swf_info(write_file(dir, "p.swf", swf_file(past_end)));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_FALSE(info->has_audio);
    // The same DefineSound whole is found.
    info = read_swf_info(write_file(dir, "w.swf", swf_file(concat({show_frame(), define_sound(1)}))));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_TRUE(info->has_audio);

    // A DefineSound whose long header is cut short is no tag.
    Bytes cut_long = concat({show_frame(), Bytes{0xBF, 0x03, 0x10}});
    // The bytes 0xBF 0x03 read as 0x03BF, or 14 * 64 + 63: tag 14 with the marker for a long
    // header. Four length bytes should follow, but only one is there.
    info = read_swf_info(write_file(dir, "c.swf", swf_file(cut_long)));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_FALSE(info->has_audio);
}

TEST(SwfRuntime, InvertedStageIsEmpty) {
    // x_max < x_min: the extent is 0, never a wrapped unsigned difference.
    const Bytes bytes = swf_file(concat({show_frame(), end_tag()}), Packing::Fws, 24 * 256, 1, {200, 100, 0, 8000});
    // Only the width is inverted, so the height must still come out as 8000 / 20 = 400.
    auto loaded = load_swf_bytes(bytes);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->width, 0u);
    EXPECT_EQ(loaded->height, 400u);
    kavri_test::TempDir dir;
    const auto path = write_file(dir, "inverted.swf", bytes);
    // No --size is passed, so the renderer has only the empty stage to go by and must refuse it.
    auto run = kavriconverter_lib::platform::run_capture(KAVRI_DEV_TOOL,
                                                          {"render", path.native(), "--cpu", "--out", (dir / "out").native()});
    // This only shows that the tool could be run. Its own refusal is the exit code checked next.
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 1);
    EXPECT_NE(run->stderr_bytes.find("the stage is empty; give --size"), std::string::npos) << run->stderr_bytes;
}

TEST(SwfRuntime, EveryDescriptionHasANewId) {
    kavri_test::TempDir dir;
    const auto path = write_file(dir, "m.swf", swf_file(end_tag()));
    // The file is unchanged between the two calls, so the id cannot be derived from its path or
    // content alone.
    auto a = read_swf_info(path);
    auto b = read_swf_info(path);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
}

}  // namespace
