// start_conversion: classification, the work done on the calling thread, and the pipeline thread.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "engine/document/loading/peak_memory.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/media/tools/env_override.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "log.hpp"
#include "support/fake_ffmpeg.hpp"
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

fs::path write_swf(const fs::path& path) {
    const auto bytes = small_swf();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// What stands at a path, links not followed: its type and device numbers.
std::pair<mode_t, dev_t> entry_kind(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_mode & S_IFMT, st.st_rdev};
}

// A special file of this test's own making: a FIFO, a character device with the numbers of the
// null or the full device (harmless even if written), or a listening socket's name.
struct SpecialFile {
    const char* kind;  // as the refusal names it
    mode_t type;
    dev_t device;
};
const SpecialFile kSpecialFiles[] = {
    {"a FIFO", S_IFIFO, 0},
    {"a device", S_IFCHR, makedev(1, 3)},
    {"a device", S_IFCHR, makedev(1, 7)},
    {"a socket", S_IFSOCK, 0},
};

void make_special(const SpecialFile& special, const fs::path& path) {
    if (special.type == S_IFSOCK) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.native().size(), sizeof address.sun_path);
        std::copy(path.native().begin(), path.native().end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);  // the name stays
        return;
    }
    ASSERT_EQ(::mknod(path.c_str(), special.type | 0600, special.device), 0) << path;
}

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

// A device, FIFO or socket at the output path, given or planned, is refused before anything runs
// and stays as it was: no FFmpeg is started, from either route.
TEST_F(Router, SpecialFileAtTheOutputIsRefusedAndKept) {
    kavri_test::FakeFfmpeg fake;
    AppSettings settings = app();
    settings.ffmpeg_path = fake.ffmpeg();
    fs::create_directories(dir / "out");
    const fs::path inputs[] = {kavri_test::make_h264_mp4(dir.path()), write_swf(dir / "movie.swf")};
    ConvertSettings mp4;
    mp4.output_format = OutputFormat::Mp4;
    for (const SpecialFile& special : kSpecialFiles) {
        for (const fs::path& input : inputs) {
            const fs::path planned = dir / "out" / (input.stem().native() + ".mp4");
            for (const bool given : {true, false}) {
                SCOPED_TRACE(fmt::format("{} {} {}", special.kind, input.filename().native(), given));
                const fs::path output = given ? dir / "given.mp4" : planned;
                make_special(special, output);
                auto started = start(input, given ? std::optional(output) : std::nullopt, mp4, settings);
                std::string error = started ? "started" : started.error().to_string();
                if (started) {
                    auto joined = started->thread.join();
                    ASSERT_TRUE(joined && !*joined);
                    error = joined->error().to_string();
                }
                EXPECT_EQ(error, fmt::format("Job error: The output path is {}, not a regular file: {}", special.kind,
                                             output.native()));
                EXPECT_EQ(entry_kind(output), std::pair(special.type, special.device));
                fs::remove(output);
            }
        }
    }
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(registered_pids().empty());
}

// A link at the output path goes itself: the new output takes its place and the FIFO it led to
// stays a FIFO.
TEST_F(Router, LinkAtTheOutputIsReplacedNotFollowed) {
    const fs::path input = kavri_test::make_h264_mp4(dir.path());
    fs::create_directories(dir / "out");
    kavri_test::make_fifo(dir / "fifo");
    fs::create_symlink(dir / "fifo", dir / "out" / "clip.wav");
    auto started = start(input);
    ASSERT_TRUE(started) << started.error().to_string();
    auto joined = started->thread.join();
    ASSERT_TRUE(joined && *joined) << (joined && !*joined ? joined->error().to_string() : "");
    EXPECT_EQ(entry_kind(dir / "out" / "clip.wav").first, S_IFREG);
    EXPECT_EQ(entry_kind(dir / "fifo").first, S_IFIFO);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
