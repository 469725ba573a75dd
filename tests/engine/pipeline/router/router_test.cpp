// start_conversion: classification, the work done on the calling thread, and the pipeline thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/document/loading/peak_memory.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/media/tools/env_override.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "log.hpp"
#include "support/swf_writer.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::TempDir;

constexpr std::uint64_t kReadBudget = std::uint64_t{64} << 20;

// A file of `size` bytes that starts with `head` and is a hole after it.
fs::path sparse_file(const fs::path& path, const std::vector<std::uint8_t>& head, off_t size) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

std::vector<std::uint8_t> small_swf() { return kavri_test::swf::MovieWriter().show_frame().end().fws(); }

class Router : public ::testing::Test {
protected:
    TempDir dir;
    kavri_test::EnvOverride tmpdir{"TMPDIR", dir.path().native()};
    SharedJobList jobs = kavri_test::running_job_list("job");

    AppSettings app() const {
        AppSettings settings;
        settings.output_dir = dir / "out";
        return settings;
    }
    static ConvertSettings wav_settings() {
        ConvertSettings settings;
        settings.output_format = OutputFormat::Wav;
        return settings;
    }
    Result<ConversionStart> start(const fs::path& input, std::optional<fs::path> output = std::nullopt,
                                  ConvertSettings settings = wav_settings(), AppSettings app_settings = {},
                                  std::shared_ptr<ConversionControl> control = ConversionControl::create()) {
        if (app_settings.output_dir.empty()) app_settings = app();
        return start_conversion(input, std::move(settings), app_settings, std::move(output),
                                ProgressReporter("job", jobs), std::move(control));
    }
    std::string error_of(const fs::path& input, std::optional<fs::path> output = std::nullopt) {
        auto started = start(input, std::move(output));
        return started ? "started" : started.error().to_string();
    }
};

TEST_F(Router, RefusesWhatItCannotClassifyOrRead) {
    { std::ofstream(dir / "clip.xyz") << "x"; }
    { std::ofstream(dir / "clip") << "x"; }
    EXPECT_EQ(error_of(dir / "clip.xyz"), "Job error: Unsupported input format: xyz");
    EXPECT_EQ(error_of(dir / "clip"), "Job error: Unsupported input format: unknown");
    EXPECT_EQ(error_of(dir / "missing.swf"), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(error_of(dir / "missing.mp4"), "IO error: No such file or directory (os error 2)");
    fs::create_directory(dir / "folder.swf");
    EXPECT_EQ(error_of(dir / "folder.swf"), "IO error: Is a directory (os error 21)");
    EXPECT_TRUE(registered_pids().empty());
}

// The caller's control steers the run; a cancel set before the start (while the job manager
// was still marking the job Running) is kept by the pipeline.
TEST_F(Router, VideoGoesToTheGenericPipelineSteeredByTheCallersControl) {
    auto capture = std::make_shared<log::CaptureSink>(log::Level::Info);
    log::ScopedSink sink(capture);
    const fs::path input = kavri_test::make_media(dir.path(), "clip.MP4", {"-c:v", "libx264", "-c:a", "aac", "-f", "mp4"});
    auto cancelled_early = ConversionControl::create();
    cancelled_early->cancel->store(true);
    auto first = start(input, std::nullopt, wav_settings(), {}, cancelled_early);
    ASSERT_TRUE(first) << first.error().to_string();
    auto second_control = ConversionControl::create();
    auto second = start(input, std::nullopt, wav_settings(), {}, second_control);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(first->kind, PipelineKind::Generic);

    auto cancelled = first->thread.join();
    auto finished = second->thread.join();
    ASSERT_TRUE(cancelled && finished);
    ASSERT_FALSE(*cancelled);
    EXPECT_EQ(cancelled->error().to_string(), "Job error: Cancelled by user");
    ASSERT_TRUE(*finished) << finished->error().to_string();
    EXPECT_EQ(**finished, dir / "out" / "clip.wav");
    EXPECT_FALSE(second_control->cancel->load());
    EXPECT_EQ(second_control->status->load(), control_status::kCompleted);
    EXPECT_TRUE(capture->contains("[Router] Mp4 file detected, using generic pipeline: " + input.native()));
}

TEST_F(Router, ExeFilesTakeTheSwfRoute) {
    { std::ofstream(dir / "game.exe") << "MZ not an SWF file"; }
    auto started = start(dir / "game.exe");
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->kind, PipelineKind::Swf);
    auto joined = started->thread.join();
    ASSERT_TRUE(joined);
    EXPECT_FALSE(*joined);  // the bytes are no SWF file: the pipeline, not the router, refuses them
}

// Nothing is waited on or read whole: a FIFO without a writer, a device behind a link and files
// beyond the SWF size cap are refused at once, within a small memory budget.
TEST_F(Router, SwfInputsThatCannotBeReadAreRefusedUnread) {
    ASSERT_EQ(::mkfifo((dir / "fifo.swf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.swf");
    const off_t over_cap = (off_t{1} << 30) + 4096;
    sparse_file(dir / "big.swf", small_swf(), over_cap);
    sparse_file(dir / "big.exe", small_swf(), over_cap);
    const std::string too_large = "IO error: file is larger than the 1073741832 byte limit of an SWF";
    const std::pair<const char*, std::string> cases[] = {
        {"fifo.swf", "IO error: not a regular file"},
        {"zero.swf", "IO error: not a regular file"},
        {"big.swf", too_large},
        {"big.exe", too_large},
    };
    for (const auto& [name, error] : cases) {
        std::string got;
        const std::uint64_t grown = swf_load_test::peak_rss_growth([&] { got = error_of(dir / name); });
        EXPECT_EQ(got, error) << name;
        EXPECT_LT(grown, kReadBudget) << name;
    }
}

// An .exe without an SWF signature is not read beyond its header, however large it is.
TEST_F(Router, LargeProgramIsNotReadWhole) {
    const fs::path exe = sparse_file(dir / "setup.exe", {'M', 'Z'}, off_t{3} << 29);
    std::optional<PipelineResult> result;
    const std::uint64_t grown = swf_load_test::peak_rss_growth([&] {
        auto started = start(exe);
        ASSERT_TRUE(started) << started.error().to_string();
        auto joined = started->thread.join();
        ASSERT_TRUE(joined);
        result = std::move(*joined);
    });
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().to_string(), "SWF parse error: Invalid SWF signature");
    EXPECT_LT(grown, kReadBudget);
}

// An output that is the input is refused before anything is read, removed or written; the input
// keeps its bytes.
TEST_F(Router, OutputThatIsTheInputIsRefused) {
    const fs::path video = kavri_test::make_h264_mp4(dir.path());
    const fs::path swf = dir / "movie.swf";
    {
        const auto bytes = small_swf();
        std::ofstream(swf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::create_directory(dir / "sub");
    for (const fs::path& input : {video, swf}) {
        const std::vector<std::uint8_t> before = kavri_test::read_file_bytes(input);
        const std::string name = input.filename().native();
        fs::create_symlink(input, dir / ("link-" + name));
        fs::create_hard_link(input, dir / ("hard-" + name));
        for (const fs::path& output : {input, dir / "sub" / ".." / name, dir / ("link-" + name), dir / ("hard-" + name)}) {
            EXPECT_EQ(error_of(input, output), "Job error: The output path is the input file: " + output.native());
        }
        EXPECT_EQ(kavri_test::read_file_bytes(input), before) << name;
    }
    EXPECT_TRUE(registered_pids().empty());

    // A video whose output would be named after it in its own folder fails on its thread, untouched.
    const std::vector<std::uint8_t> before = kavri_test::read_file_bytes(video);
    ConvertSettings mp4;
    mp4.output_format = OutputFormat::Mp4;
    AppSettings own_folder;
    own_folder.output_dir = dir.path();
    auto started = start(video, std::nullopt, mp4, own_folder);
    ASSERT_TRUE(started) << started.error().to_string();
    auto joined = started->thread.join();
    ASSERT_TRUE(joined && !*joined);
    EXPECT_EQ(joined->error().to_string(), "Job error: The output path is the input file: " + video.native());
    EXPECT_EQ(kavri_test::read_file_bytes(video), before);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
