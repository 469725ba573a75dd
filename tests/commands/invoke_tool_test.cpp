// kavri-dev invoke end to end: a script adds a folder of two clips and an SWF, changes their
// settings, starts them all and waits until each is Completed; the outputs are read back with
// ffprobe.
#include <gtest/gtest.h>

#include <fstream>

#include "commands_fixture.hpp"
#include "engine/media/tools/media_fixtures.hpp"
#include "engine/render/engine/engine_fixtures.hpp"

namespace kavri_test {
namespace {

namespace platform = kavriconverter_lib::platform;

// An SWF of 12 frames at 12 fps with a red square moving right.
void write_moving_square(const fs::path& path) {
    swf::MovieWriter movie;
    movie.frame_size = {0, 160 * 20, 0, 120 * 20};
    movie.frame_rate = 12 << 8;
    movie.frame_count = 12;
    movie.add(swf::encode(engine_test::rect_shape(1, 40, 40, engine_test::rgba(255, 0, 0))));
    movie.add(engine_test::place(1, 1, engine_test::translate(0, 40))).show_frame();
    for (int frame = 1; frame < 12; ++frame) {
        movie.add(engine_test::place(0, 1, engine_test::translate(frame * 10.0, 40))).show_frame();
    }
    auto bytes = movie.end().fws();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

nlohmann::json ffprobe_video(const fs::path& file) {
    auto run = platform::run_capture(require_program("ffprobe"),
                                     {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=codec_name,width,height", "-of", "json", file.native()});
    EXPECT_TRUE(run && run->status.success()) << file;
    if (!run || !run->status.success()) return {};
    auto streams = nlohmann::json::parse(run->stdout_bytes)["streams"];
    return streams.empty() ? nlohmann::json() : streams[0];
}

// A private HOME whose settings send outputs to out/, and an input folder in/ with two clips.
class InvokeScriptTest : public ::testing::Test {
protected:
    InvokeScriptTest() {
        env_.set("HOME", temp_.path().string());
        env_.set("XDG_CONFIG_HOME", (temp_ / "config").string());
        env_.set("XDG_DATA_HOME", (temp_ / "data").string());
        env_.set("TMPDIR", (temp_ / "tmp").string());
        fs::create_directories(temp_ / "tmp");
        write_text(temp_ / "config/kavriconverter/kavriconverter.json",
                   nlohmann::json({{"output_dir", (temp_ / "out").string()},
                                   {"default_format", "mp4"},
                                   {"default_quality", 80},
                                   {"max_concurrent_jobs", 2},
                                   {"recent_files", nlohmann::json::array()}})
                       .dump());
        fs::create_directories(temp_ / "in");
        make_media(temp_ / "in", "alpha.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        make_media(temp_ / "in", "beta.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, false);
    }

    // Imports in/, sets every job to a 160x120 MP4, starts all, waits and checks each output;
    // the rows of the final get_jobs.
    nlohmann::json convert_folder() {
        write_text(temp_ / "script.txt",
                   "# import, retune, convert\n"
                   "add_folder " + nlohmann::json({{"path", (temp_ / "in").string()}}).dump() + "\n"
                   R"(each_job update_job_settings {"jobId":"$JOB","settings":{"output_format":"mp4","quality":70,)"
                   R"("alpha_channel":false,"width":160,"height":120}})" "\n"
                   "start_all_jobs\n"
                   "wait_jobs 240\n"
                   "get_jobs\n");
        auto run = platform::run_capture(KAVRI_DEV_TOOL, {"invoke", "--script", (temp_ / "script.txt").native()});
        EXPECT_TRUE(run && run->status.success()) << (run ? run->stdout_bytes + run->stderr_bytes : "");
        if (!run || !run->status.success()) return nlohmann::json::array();
        const std::string& out = run->stdout_bytes;
        auto rows = nlohmann::json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1));
        for (const auto& row : rows) {
            EXPECT_EQ(row["status"], "Completed") << row.dump();
            EXPECT_EQ(row["progress"], 100);
            fs::path output = row["output_path"].get<std::string>();
            EXPECT_EQ(output.parent_path(), temp_ / "out");
            auto video = ffprobe_video(output);
            EXPECT_EQ(video["codec_name"], "h264") << output;
            EXPECT_EQ(video["width"], 160) << output;
            EXPECT_EQ(video["height"], 120) << output;
        }
        return rows;
    }

    TempDir temp_;
    EnvGuard env_;
};

TEST_F(InvokeScriptTest, ConvertsAFolderOfClips) {
    auto rows = convert_folder();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["file_name"], "alpha.mp4");
    EXPECT_EQ(rows[1]["file_name"], "beta.mkv");
}

// Runs once the SWF conversion pipeline is in the build (the router's SWF route ends with
// "Unsupported input format: swf" until then).
TEST_F(InvokeScriptTest, ConvertsAFolderOfClipsAndAnSwf) {
    write_moving_square(temp_ / "in/gamma.swf");
    auto rows = convert_folder();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2]["file_name"], "gamma.swf");
}

TEST(InvokeTool, OneCommandPrintsItsReplyOrItsError) {
    TempDir temp;
    EnvGuard env;
    env.set("HOME", temp.path().string());
    env.set("XDG_CONFIG_HOME", (temp / "config").string());
    auto formats = platform::run_capture(KAVRI_DEV_TOOL, {"invoke", "get_output_formats"});
    ASSERT_TRUE(formats && formats->status.success());
    EXPECT_EQ(nlohmann::json::parse(formats->stdout_bytes).size(), 17u);
    auto missing = platform::run_capture(KAVRI_DEV_TOOL, {"invoke", "get_job_detail", R"({"jobId":"x"})"});
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->status.success());
    EXPECT_EQ(missing->stderr_bytes, "error: Job error: Job x not found\n");
}

}  // namespace
}  // namespace kavri_test
