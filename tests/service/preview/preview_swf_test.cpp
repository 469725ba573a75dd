// SWF previews on the render engine: loading, stepping with wrap-around, seeking, the size cap
// and failed loads that keep what was loaded.
#include <gtest/gtest.h>

#include "engine/render/engine/engine_fixtures.hpp"
#include "preview_fixtures.hpp"

using namespace preview_test;
namespace et = engine_test;

namespace {

const Pixel kWhite{255, 255, 255, 255}, kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};

// Three frames on a white 100 x 100 stage: a red, a green, then a blue square at (10, 10)-(60, 60).
std::filesystem::path three_colour_swf(const kavri_test::TempDir& dir) {
    et::Movie movie(100, 100);
    // All three shapes are defined ahead of the first show, so later frames only need to place
    // them.
    movie.add(et::rect_shape(1, 50, 50, et::rgba(255, 0, 0)))
        .add(et::rect_shape(2, 50, 50, et::rgba(0, 255, 0)))
        .add(et::rect_shape(3, 50, 50, et::rgba(0, 0, 255)));
    movie.add(et::place(1, 1, et::translate(10, 10))).show();
    // Each later frame empties depth 1 before placing the next shape there, so exactly one square
    // is on the stage at a time.
    movie.add(et::remove(1)).add(et::place(2, 1, et::translate(10, 10))).show();
    movie.add(et::remove(1)).add(et::place(3, 1, et::translate(10, 10))).show();
    const auto path = dir / "three.swf";
    write_file(path, movie.fws());
    return path;
}

// Checks the frame number, the size, the absence of sound and two sample pixels: (30, 30) lies
// inside the square and (90, 90) on bare stage. A channel tolerance of 2 absorbs small rendering
// differences. The ASSERT returns from this helper only, so the calling test carries on after a
// failed frame.
void expect_frame(const kavriconverter_lib::Result<service::PreviewFrame>& frame, std::uint32_t number,
                  const Pixel& square) {
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(frame->frame, number);
    EXPECT_EQ(frame->width, 100u);
    EXPECT_EQ(frame->height, 100u);
    EXPECT_TRUE(frame->audio_pcm.empty());
    EXPECT_EQ(frame->audio_sample_rate, 0u);
    EXPECT_EQ(frame->audio_channels, 0u);
    EXPECT_TRUE(near(pixel(*frame, 30, 30), square, 2)) << "frame " << number << ": " << describe(pixel(*frame, 30, 30));
    EXPECT_TRUE(near(pixel(*frame, 90, 90), kWhite, 2));
}

}  // namespace

TEST(PreviewSwf, LoadsStepsWrapsAndSeeks) {
    kavri_test::TempDir dir;
    const auto path = three_colour_swf(dir);
    PreviewThread preview;
    auto info = preview->load_swf(path.string());
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    EXPECT_EQ(info->file_name, "three.swf");
    EXPECT_EQ(info->file_path, path);
    EXPECT_EQ(info->file_size, std::filesystem::file_size(path));
    EXPECT_EQ(info->width, 100u);
    EXPECT_EQ(info->total_frames, 3u);
    EXPECT_EQ(info->version, 10u);
    EXPECT_EQ(info->fps, 24.0);
    // 3 frames / 24 fps = 0.125, which a double holds exactly, so plain equality works here.
    EXPECT_EQ(info->duration_secs, 0.125);
    EXPECT_EQ(info->id.size(), 36u);

    expect_frame(preview->get_frame(), 0, kWhite);  // nothing applied yet
    // Each step applies the commands of the frame it leaves.
    expect_frame(preview->advance(), 1, kRed);
    // Stepping from frame 1 to 2 applies frame 1, so number 2 comes with the green square. Blue is
    // reached by seeking, not by stepping.
    expect_frame(preview->advance(), 2, kGreen);
    expect_frame(preview->advance(), 0, kRed);  // wrap: reset, frame 0 applied
    expect_frame(preview->get_frame(), 0, kRed);

    // A seek also applies the target frame itself, unlike a step: frame 2 is blue here but was
    // green when stepped to. The seek returns only a status, so the picture is fetched separately.
    ASSERT_TRUE(preview->seek(2).has_value());
    expect_frame(preview->get_frame(), 2, kBlue);
    // A target past the end is clamped to the last frame, so 10000 lands on 2 and the next step
    // wraps to 0.
    ASSERT_TRUE(preview->seek(10000).has_value());
    expect_frame(preview->get_frame(), 2, kBlue);
    expect_frame(preview->advance(), 0, kRed);
    // Frame 1 is already applied by the seek, so leaving it changes the number to 2 while the
    // picture stays green.
    ASSERT_TRUE(preview->seek(1).has_value());
    expect_frame(preview->advance(), 2, kGreen);

    // Unloading brings back the state before any load, with the same error for a frame request.
    ASSERT_TRUE(preview->unload().has_value());
    auto after = preview->get_frame();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().to_string(), "SWF runtime error: No file loaded for preview");
}

TEST(PreviewSwf, NoSourceRefusesFramesSeeksAndStepsButUnloads) {
    PreviewThread preview;
    // Calling error() on each result relies on all three calls failing. Unloading with nothing
    // loaded still counts as success.
    for (auto error : {preview->get_frame().error(), preview->advance().error(), preview->seek(3).error()})
        EXPECT_EQ(error.to_string(), "SWF runtime error: No file loaded for preview");
    EXPECT_TRUE(preview->unload().has_value());
}

TEST(PreviewSwf, ALargeStageIsRenderedAtItsSizeAndReturnedUnderTheCap) {
    kavri_test::TempDir dir;
    et::Movie movie(2560, 1440);
    // The red square covers the top left quarter of the stage, which is 640x360 once the picture
    // is halved to 1280x720.
    movie.add(et::rect_shape(1, 1280, 720, et::rgba(255, 0, 0))).add(et::place(1, 1)).show();
    const auto path = dir / "large.swf";
    write_file(path, movie.fws());
    PreviewThread preview;
    ASSERT_TRUE(preview->load_swf(path.string()).has_value());
    // Right after a load no frame has been applied and the stage is blank, so this seek is needed
    // to bring the square in.
    ASSERT_TRUE(preview->seek(0).has_value());
    auto frame = preview->get_frame();
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    EXPECT_TRUE(near(pixel(*frame, 100, 100), kRed, 2)) << describe(pixel(*frame, 100, 100));
    // This point tells scaling from cropping: a cropped 1280x720 corner would be red here, while
    // the halved picture is white.
    EXPECT_TRUE(near(pixel(*frame, 900, 500), kWhite, 2)) << describe(pixel(*frame, 900, 500));
}

TEST(PreviewSwf, LoadFailuresKeepThePreviousSourceAndItsFrame) {
    kavri_test::TempDir dir;
    const auto path = three_colour_swf(dir);
    PreviewThread preview;
    ASSERT_TRUE(preview->load_swf(path.string()).has_value());
    // Frame 2 in blue differs from what a fresh load shows (frame 0, white), so a failed load that
    // reset the source would be noticed.
    ASSERT_TRUE(preview->seek(2).has_value());

    et::Movie huge(9000, 100);
    huge.show();
    write_file(dir / "huge.swf", huge.fws());
    write_file(dir / "text.swf", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    // The cases fail at different stages: reading the file, checking its signature, creating the
    // render engine and opening media. An empty text means that only the failure itself is
    // checked, not its wording.
    const std::vector<std::pair<std::function<kavriconverter_lib::Result<kavriconverter_lib::SwfInfo>()>, std::string>>
        failures = {
            {[&] { return preview->load_swf((dir / "missing.swf").string()); },
             "SWF parse error: Failed to read preview file: No such file or directory (os error 2)"},
            {[&] { return preview->load_swf((dir / "text.swf").string()); }, "SWF parse error: Invalid SWF signature"},
            {[&] { return preview->load_swf((dir / "huge.swf").string()); },
             "Render error: Preview render engine failed: stage size 9000x100 exceeds 8192 pixels on a side"},
            {[&] { return preview->load_media((dir / "missing.mp4").string()); }, ""},
        };
    for (const auto& [load, text] : failures) {
        auto info = load();
        ASSERT_FALSE(info.has_value());
        if (!text.empty()) {
            EXPECT_EQ(info.error().to_string(), text);
        }
        // Checked after each failure rather than once at the end, so the load that disturbed the
        // old source is the one reported.
        expect_frame(preview->get_frame(), 2, kBlue);
    }
}
