/*
 * Imports media by link from end to end: a loopback HTTPS server offers a file, the import saves
 * it in the downloads folder, describes it and adds a pending job to the job manager. The fixture
 * joins these through one shared settings cell and a temporary data folder. A test first puts
 * files on the server, then imports, then compares the returned description with the job list and
 * the saved files. Links that are refused and files that cannot be described must leave the job
 * list empty.
 */
#include <gtest/gtest.h>

#include "commands/url_import.hpp"
#include "core/env_guard.hpp"
#include "support/loopback_server.hpp"
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace kl = kavriconverter_lib;
namespace commands = kavriconverter_lib::commands;
namespace svc = kavriconverter_lib::service;
using kavri_test::LoopbackServer;

// Built from an iterator range, so zero bytes inside a video are kept and size() is the true file
// size.
std::string file_text(const fs::path& path) {
    auto bytes = kavri_test::read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// A two-second 64x48 MP4 with sound, made by the real ffmpeg.
std::string small_mp4(const fs::path& dir) {
    fs::path ffmpeg = kavri_test::require_program("ffmpeg");
    fs::path out = dir / "fixture.mp4";
    // Both lavfi sources are endless. The "-t 2" stands after the inputs, so it limits the output
    // and ends picture and sound together.
    auto run = kl::platform::run_capture(
        ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                 "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-pix_fmt", "yuv420p", out.string()});
    // EXPECT, because ASSERT needs a function returning void. After a failure the caller still
    // goes on with whatever the file holds.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : "ffmpeg did not start");
    return file_text(out);
}

// Member order matters: settings_ must exist before manager_ takes it, and dir_ comes first so
// that the folder outlives everything that uses it.
class UrlImport : public ::testing::Test {
protected:
    UrlImport()
        : settings_(std::make_shared<svc::SettingsCell>()),
          manager_(settings_, no_runs, std::make_shared<kl::platform::WorkerPool>()) {
        // The import finds its downloads folder through this variable. downloads() spells out the
        // same path, so the two must change together.
        env_.set("XDG_DATA_HOME", (dir_ / "data").string());
        settings_->value.output_dir = dir_ / "out";
    }

    // Stands in for the conversion starter and always fails, so a job can only be added here, not
    // converted.
    static kl::Result<kl::engine::ConversionStart> no_runs(const fs::path&, kl::ConvertSettings, const kl::AppSettings&,
                                                           std::optional<fs::path>, kl::ProgressReporter,
                                                           std::shared_ptr<kl::engine::ConversionControl>) {
        return kl::fail(kl::AppError::job("no conversions in these tests"));
    }

    kl::Result<kl::SwfInfo> import(const std::string& url) {
        // The loopback server's certificate comes from the test authority, which the download
        // accepts only through this file.
        return commands::add_media_from_url(url, manager_, settings_, {.ca_file = kavri_test::TestCertificates::shared().ca_file});
    }

    std::vector<svc::JobSummary> jobs() const {
        // The named lock lives until the return, so the summaries are built while the job list is
        // held.
        auto locked = manager_.lock_jobs();
        return svc::JobManager::job_summaries(locked.jobs());
    }

    std::vector<kl::Job> job_records() const {
        // Returned by value: the caller gets copies that stay valid after the lock is released.
        auto locked = manager_.lock_jobs();
        return locked.jobs();
    }

    fs::path downloads() const { return dir_ / "data" / "kavriconverter" / "downloads"; }

    std::size_t saved_count() const {
        std::error_code ec;
        // With the error code a missing folder gives an end iterator, so the count is 0 instead of
        // an exception. Every entry counts, leftovers of a download too.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(downloads(), ec), fs::directory_iterator()));
    }

    kavri_test::TempDir dir_;
    EnvGuard env_;
    svc::SharedSettings settings_;
    svc::JobManager manager_;
    LoopbackServer server_{LoopbackServer::Scheme::Https};
};

TEST_F(UrlImport, ImportsAnMp4AsAPendingJobVisibleInTheJobList) {
    std::string mp4 = small_mp4(dir_.path());
    server_.put_file("media/clip.mp4", mp4);
    // The blanks around the link must be trimmed and the query must stay out of the file name,
    // which still ends in "_clip.mp4".
    auto info = import("  \t" + server_.url("/media/clip.mp4?token=abc") + " \n");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->file_path.parent_path(), downloads());
    EXPECT_TRUE(info->file_name.ends_with("_clip.mp4")) << info->file_name;
    EXPECT_EQ(info->file_size, mp4.size());
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 48u);
    EXPECT_EQ(info->version, 0);
    EXPECT_TRUE(info->has_audio);

    auto listed = jobs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].job_id, info->id);
    EXPECT_EQ(listed[0].file_name, info->file_name);
    EXPECT_EQ(listed[0].status, kl::JobStatus::Pending);
    EXPECT_EQ(listed[0].content_type, "MP4");
    EXPECT_EQ(listed[0].compat_summary, "Compatible");
    auto records = job_records();
    EXPECT_EQ(records[0].settings, commands::url_import_settings());
    EXPECT_EQ(records[0].settings.quality, 80);
    // Drops the four characters of ".mp4"; a name "x_clip.mp4" gives the stem "x_clip" and the
    // output "x_clip.mp4" in the output folder.
    std::string stem = info->file_name.substr(0, info->file_name.size() - 4);
    EXPECT_EQ(records[0].output_path, dir_ / "out" / (stem + ".mp4"));

    // The same link again: a second file and a second job.
    auto again = import(server_.url("/media/clip.mp4"));
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, info->id);
    EXPECT_NE(again->file_path, info->file_path);
    EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(UrlImport, RefusesEmptyUrlsAndOtherSchemesWithoutNetworkAccess) {
    struct Case {
        std::string url;
        std::string error;
    };
    // U+3000, the ideographic space, counts as blank too. The upper-case HTTP case shows that the
    // scheme is compared by exact case.
    const Case cases[] = {
        {"", "Job error: URL is empty"},
        {" \t\u3000\n", "Job error: URL is empty"},
        {"HTTP://127.0.0.1/clip.mp4", "Job error: URL must start with http:// or https://"},
        {"ftp://127.0.0.1/clip.mp4", "Job error: URL must start with http:// or https://"},
        {"file:///etc/hostname", "Job error: URL must start with http:// or https://"},
    };
    for (const Case& c : cases) {
        auto info = import(c.url);
        ASSERT_FALSE(info) << c.url;
        EXPECT_EQ(info.error().to_string(), c.error) << c.url;
    }
    // A bare scheme passes the prefix check and fails one step later, hence the different message.
    auto bare = import("http://");
    ASSERT_FALSE(bare);
    EXPECT_TRUE(bare.error().to_string().starts_with("Job error: Download failed: ")) << bare.error().to_string();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(jobs().empty());
}

TEST_F(UrlImport, AnSwfWithoutExtensionIsReadFromItsHeaderAndAnalysed) {
    kavri_test::swf::MovieWriter movie;
    movie.frame_count = 3;
    // Three shown frames match the header's frame_count of 3. The version and width expected below
    // are the writer's defaults.
    movie.show_frame().show_frame().show_frame().end();
    auto cws = kavri_test::swf::to_cws(movie.fws());
    server_.put_file("play", std::string(cws.begin(), cws.end()));
    auto info = import(server_.url("/play?game=1"));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_TRUE(info->file_name.ends_with("_download.swf")) << info->file_name;
    EXPECT_EQ(info->version, 10);
    EXPECT_EQ(info->total_frames, 3u);
    EXPECT_EQ(info->width, 550u);
    auto listed = jobs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].content_type, "SWF (Flash)") << "an SWF job carries the analysis";
}

TEST_F(UrlImport, FilesTheImportCannotDescribeStayButAddNoJob) {
    // The two fail differently: mpg is refused by its extension, while exe is tried as an SWF and
    // fails in the parser.
    server_.put_file("clip.mpg", "MPEGDATA");
    server_.put_file("setup.exe", "MZ not an swf");
    auto mpg = import(server_.url("/clip.mpg"));
    ASSERT_FALSE(mpg);
    EXPECT_EQ(mpg.error().to_string(), "Job error: Unsupported input format: mpg");
    auto exe = import(server_.url("/setup.exe"));
    ASSERT_FALSE(exe);
    EXPECT_TRUE(exe.error().to_string().starts_with("SWF parse error: ")) << exe.error().to_string();
    EXPECT_EQ(saved_count(), 2u);
    EXPECT_TRUE(jobs().empty());
}

TEST_F(UrlImport, OutputBesideItsInputGetsANumberedName) {
    // Output and input now share a folder, so the plain output name is already taken by the
    // download: "x_clip.mp4" must become "x_clip_1.mp4".
    settings_->value.output_dir = downloads();
    server_.put_file("clip.mp4", small_mp4(dir_.path()));
    auto info = import(server_.url("/clip.mp4"));
    ASSERT_TRUE(info) << info.error().to_string();
    std::string stem = info->file_name.substr(0, info->file_name.size() - 4);
    EXPECT_EQ(job_records().at(0).output_path, downloads() / (stem + "_1.mp4"));
}

}  // namespace
