// The preview commands through the dispatcher, on the real preview thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "commands_fixture.hpp"
#include "engine/render/engine/engine_fixtures.hpp"
#include "service/preview/preview_fixtures.hpp"

namespace kavri_test {
namespace {

using preview_test::run_ffmpeg;

// The command state with the real preview thread in place of the scripted one.
class PreviewCommandsTest : public CommandsFixture {
protected:
    PreviewCommandsTest() {
        kl::AppSettings settings;
        settings.output_dir = temp_ / "out";
        state_ = cmd::make_app_state(cmd::AppStateParts{.settings = settings,
                                                        .starter = fake_.starter(),
                                                        .preview = preview_.handle(),
                                                        .timings = fast_timings()});
    }
    ~PreviewCommandsTest() override { state_.reset(); }

    // A 1920x1080 clip at 4 frames per second, losslessly coded: one second of each colour.
    fs::path two_colour_clip() {
        const fs::path path = temp_ / "clip.mkv";
        const std::string graph = "color=c=0x336699:s=1920x1080:r=4:d=1[a];color=c=0xCC2211:s=1920x1080:r=4:d=1[b];"
                "[a][b]concat=n=2:v=1:a=0[out0]";
        run_ffmpeg({"-f", "lavfi", "-i", graph, "-c:v", "ffv1", "-pix_fmt", "bgr0", path.string()});
        return path;
    }

    // Frame `index` of the clip as FFmpeg itself decodes it at the preview's size, with the
    // scaler the preview uses (which shifts colours by a few levels).
    std::vector<std::uint8_t> source_frame(const fs::path& clip, int index) {
        const fs::path raw = temp_ / ("frame" + std::to_string(index) + ".rgba");
        run_ffmpeg({"-i", clip.string(), "-vf",
                    "select=eq(n\\," + std::to_string(index) + "),scale=1280:720:flags=fast_bilinear", "-frames:v", "1",
                    "-f", "rawvideo", "-pix_fmt", "rgba", raw.string()});
        return read_file_bytes(raw);
    }

    // The frame reply shows frame `frame` with exactly the pixels `rgba`, and no sound.
    void expect_frame(const std::string& reply, std::uint32_t frame, const std::vector<std::uint8_t>& rgba) {
        const auto json = nlohmann::ordered_json::parse(reply);
        EXPECT_EQ(json["width"], 1280);
        EXPECT_EQ(json["height"], 720);
        EXPECT_EQ(json["frame"], frame);
        ASSERT_EQ(rgba.size(), std::size_t{1280} * 720 * 4);
        EXPECT_TRUE(json["rgba"].get<std::vector<std::uint8_t>>() == rgba)
            << "first pixel " << json["rgba"][0] << "," << json["rgba"][1] << "," << json["rgba"][2];
        EXPECT_FALSE(json.contains("audio_pcm"));
    }

    // Three frames of a red square on a white 120 x 90 stage.
    fs::path three_frame_swf() {
        engine_test::Movie movie(120, 90);
        movie.add(engine_test::rect_shape(1, 40, 40, engine_test::rgba(255, 0, 0)))
            .add(engine_test::place(1, 1, engine_test::translate(10, 10)))
            .show()
            .show()
            .show();
        const fs::path path = temp_ / "three.swf";
        preview_test::write_file(path, movie.fws());
        return path;
    }

    // The SWF loads with its version and steps to a silent frame of its stage size.
    void expect_swf_previews(const fs::path& swf) {
        const auto info = nlohmann::ordered_json::parse(ok("load_preview", nlohmann::json{{"path", swf.string()}}.dump()));
        EXPECT_GT(info["version"].get<int>(), 0);
        const auto frame = nlohmann::ordered_json::parse(ok("advance_preview_frame"));
        EXPECT_EQ(frame["rgba"].size(), frame["width"].get<std::size_t>() * frame["height"].get<std::size_t>() * 4);
        EXPECT_EQ(frame["audio_sample_rate"], 0);
        EXPECT_FALSE(frame.contains("audio_pcm"));
    }

    preview_test::PreviewThread preview_;
};

TEST_F(PreviewCommandsTest, MediaPreviewReportsItsSizeAndFramesMatchTheSource) {
    const fs::path clip = two_colour_clip();
    const auto info = nlohmann::ordered_json::parse(ok("load_preview", nlohmann::json{{"path", clip.string()}}.dump()));
    EXPECT_EQ(info["file_path"], clip.string());
    EXPECT_EQ(info["width"], 1920);
    EXPECT_EQ(info["height"], 1080);
    EXPECT_EQ(info["version"], 0);

    EXPECT_EQ(ok("get_preview_info"),
              R"({"current_frame":0,"dimensions":[1280,720],"fps":null,"loaded":true,"total_frames":null})");
    expect_frame(ok("get_preview_frame"), 0, source_frame(clip, 0));
    expect_frame(ok("advance_preview_frame"), 1, source_frame(clip, 1));
    EXPECT_EQ(ok("seek_preview", R"({"frame":6})"), "null");
    expect_frame(ok("get_preview_frame"), 6, source_frame(clip, 6));
    EXPECT_EQ(ok("unload_preview"), "null");
    EXPECT_EQ(error("get_preview_info"), "SWF runtime error: No file loaded for preview");
}

TEST_F(PreviewCommandsTest, SwfPreviews) { expect_swf_previews(three_frame_swf()); }

TEST_F(PreviewCommandsTest, SwfFromTheCorpusPreviews) {
    const fs::path swf = swf_corpus_dir() / "test/image/BitmapData-draw-5.swf";
    if (!fs::exists(swf)) GTEST_SKIP() << "not in the SWF corpus: " << swf;
    expect_swf_previews(swf);
}

TEST_F(PreviewCommandsTest, FailedLoadKeepsThePreviousFileAndErrorsKeepTheirKinds) {
    EXPECT_EQ(error("get_preview_frame"), "SWF runtime error: No file loaded for preview");
    EXPECT_EQ(error("advance_preview_frame"), "SWF runtime error: No file loaded for preview");
    EXPECT_EQ(error("seek_preview", R"({"frame":0})"), "SWF runtime error: No file loaded for preview");
    EXPECT_EQ(ok("unload_preview"), "null");

    ok("load_preview", nlohmann::json{{"path", three_frame_swf().string()}}.dump());
    EXPECT_EQ(ok("seek_preview", R"({"frame":2})"), "null");
    const std::string missing = (temp_ / "missing.SWF").string();
    EXPECT_TRUE(error("load_preview", nlohmann::json{{"path", missing}}.dump()).starts_with("SWF parse error: "));
    // Still the movie loaded before, at the frame it was left on.
    EXPECT_EQ(ok("get_preview_info"),
              R"({"current_frame":2,"dimensions":[120,90],"fps":null,"loaded":true,"total_frames":null})");
    EXPECT_EQ(error("seek_preview", R"({"frame":-1})"),
              "invalid args `frame` for command `seek_preview`: invalid value: integer `-1`, expected u32");
}

// A FIFO named like a video would keep FFmpeg waiting for a writer: it is refused at once, as are
// a link to one and a folder, and the preview thread goes on answering with the loaded file.
TEST_F(PreviewCommandsTest, FifoLinkAndFolderAreRefusedAtOnce) {
    const fs::path clip = two_colour_clip();
    ok("load_preview", nlohmann::json{{"path", clip.string()}}.dump());
    ok("seek_preview", R"({"frame":5})");
    const fs::path fifo = temp_ / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, temp_ / "link.mkv");
    fs::create_directory(temp_ / "folder.mov");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pipe.mp4", "System error: Failed to read preview file: not a regular file"},
        {"link.mkv", "System error: Failed to read preview file: not a regular file"},
        {"folder.mov", "System error: Failed to read preview file: Is a directory (os error 21)"},
    };
    for (const auto& [name, expected] : cases) {
        const std::string args = nlohmann::json{{"path", (temp_ / name).string()}}.dump();
        auto refused = std::async(std::launch::async, [&] { return error("load_preview", args); });
        const bool answered = refused.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        EXPECT_TRUE(answered) << name << " still waited on after a minute";
        // A reader left waiting on the FIFO is shown its end, so that the test can finish.
        while (refused.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(refused.get(), expected) << name;
    }
    EXPECT_EQ(nlohmann::json::parse(ok("get_preview_info"))["current_frame"], 5);
}

TEST_F(PreviewCommandsTest, AnEndedPreviewThreadIsUnavailable) {
    state_.reset();
    preview_.end();
    auto preview = svc::preview_testing::spawn([](const svc::PreviewRequest&) -> svc::PreviewReply { throw 1; }, {});
    ASSERT_TRUE(preview.has_value());
    state_ = cmd::make_app_state(cmd::AppStateParts{.settings = {}, .starter = fake_.starter(), .preview = *preview});
    // The thread ends holding the first request, then has no receiver.
    EXPECT_EQ(error("get_preview_frame"), "SWF runtime error: Preview thread did not respond");
    EXPECT_EQ(error("unload_preview"), "SWF runtime error: Preview thread unavailable");
}

}  // namespace
}  // namespace kavri_test
