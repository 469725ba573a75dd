// kavri-dev render: composed frames as PNG files, the renderer and the frame rate printed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine_fixtures.hpp"
#include "engine/image/image_decode.hpp"
#include "engine/media/video/video_fixtures.hpp"

using namespace engine_test;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so an absent log simply
// fails the text checks below.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard output and standard error both land in the log, because 2>&1 comes after the file
// redirection. The arguments reach the shell as they are, so callers put single quotes round each
// path themselves.
int run_tool(const std::string& args, const fs::path& out) {
    return kavri_test::run_shell(std::string("'") + KAVRI_DEV_TOOL + "' render " + args + " > '" + out.string() +
                                 "' 2>&1");
}

}  // namespace

TEST(RenderTool, WritesTheChosenFramesAtTheChosenSize) {
    kavri_test::TempDir dir;
    Movie movie(100, 50);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0))).add(place(1, 1, translate(10, 10))).show();
    for (int f = 1; f < 5; ++f) movie.add(place(0, 1, translate(10 + 10 * f, 10))).show();
    video_test::write_bytes(dir / "movie.swf", movie.fws());

    ASSERT_EQ(run_tool("'" + (dir / "movie.swf").string() + "' --frames 2-3 --size 200x100 --cpu --out '" +
                           (dir / "frames").string() + "'",
                       dir / "log.txt"),
              0)
        << read_text(dir / "log.txt");
    const std::string log = read_text(dir / "log.txt");
    EXPECT_NE(log.find("renderer: CPU"), std::string::npos) << log;
    EXPECT_NE(log.find(" fps"), std::string::npos) << log;
    // Frame numbers start at zero and the range takes in both ends: 2-3 writes frames 2 and 3, and
    // the file names carry those numbers.
    EXPECT_FALSE(fs::exists(dir / "frames" / "frame_00001.png"));
    EXPECT_TRUE(fs::exists(dir / "frames" / "frame_00003.png"));
    auto image = kavriconverter_lib::engine::decode_image(video_test::read_bytes(dir / "frames" / "frame_00002.png"));
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->width, 200u);
    // Frame 2: the square at (30, 10) on the stage, (60, 20) at twice the size.
    const std::uint8_t* p = image->rgba.data() + (std::size_t(30) * 200 + 70) * 4;
    // At twice the size the square covers x 60 to 80 and y 20 to 40, so the sample at (70, 30)
    // sits in its middle, clear of its edges.
    EXPECT_EQ((Pixel{p[0], p[1], p[2], p[3]}), px(255, 0, 0));
}

TEST(RenderTool, RefusesBadArgumentsAndFiles) {
    kavri_test::TempDir dir;
    // The first three bytes are none of the SWF signatures FWS, CWS and ZWS, so the tool has to
    // fail with the message checked below.
    video_test::write_bytes(dir / "bad.swf", {'N', 'O', 'T', 1, 2, 3});
    EXPECT_NE(run_tool("'" + (dir / "bad.swf").string() + "' --out '" + (dir / "o").string() + "'", dir / "a.txt"), 0);
    EXPECT_NE(read_text(dir / "a.txt").find("SWF decompression failed"), std::string::npos);
    EXPECT_NE(run_tool("'" + (dir / "bad.swf").string() + "' --frames 5-2 --out '" + (dir / "o").string() + "'",
                       dir / "b.txt"),
              0);
    EXPECT_NE(run_tool("'" + (dir / "bad.swf").string() + "'", dir / "c.txt"), 0);
}
