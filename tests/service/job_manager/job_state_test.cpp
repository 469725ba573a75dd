/*
 * Checks the parts of the job manager that need no running conversion: summaries and their JSON,
 * pending ids, media info mapping, path joining and the limit setting. Most tests build plain jobs
 * with one helper and pass them to static or free functions; the last one constructs a manager but
 * starts nothing.
 */
#include <gtest/gtest.h>

#include "job_manager_fixture.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;

// Every job gets an output path and progress 42 whatever its status, so a test can see which
// values the summary hides or overrides.
kl::Job sample_job(std::string id, JobStatus status) {
    kl::Job job;
    job.id = std::move(id);
    // Copied from job.id because the parameter has already been moved from.
    job.swf_info.id = job.id;
    job.swf_info.file_name = "clip.swf";
    job.swf_info.file_size = 1234;
    job.swf_info.width = 640;
    job.swf_info.height = 480;
    job.swf_info.fps = 29.97;
    job.output_path = "/out/clip.mp4";
    job.status = status;
    job.progress = 42;
    job.current_frame = 21;
    job.total_frames = 50;
    job.compat_score = 90;
    job.is_convertible = true;
    job.content_type = "Timeline Animation";
    job.compat_summary = "ok";
    return job;
}

TEST(JobSummary, SixteenKeysInOrderWithNulls) {
    auto pending = svc::JobManager::job_summaries({sample_job("a", JobStatus::Pending)});
    ASSERT_EQ(pending.size(), 1u);
    // Compared as text, so key order and number formatting count as well as values. The job has an
    // output path, yet a pending row must give null for it.
    EXPECT_EQ(kl::json::dump_compact(svc::job_summary_to_json(pending[0])),
              R"({"job_id":"a","file_name":"clip.swf","file_size":1234,"width":640,"height":480,"fps":29.97,)"
              R"("status":"Pending","progress":42,"current_frame":21,"total_frames":50,"error":null,)"
              R"("output_path":null,"compat_score":90,"is_convertible":true,"content_type":"Timeline Animation",)"
              R"("compat_summary":"ok"})");
}

TEST(JobSummary, CompletedShowsOutputAndFullProgressOthersNoOutput) {
    kl::Job failed = sample_job("f", JobStatus::Failed);
    failed.error = "Encoder error: x";
    auto rows = svc::JobManager::job_summaries({sample_job("c", JobStatus::Completed), failed});
    ASSERT_EQ(rows.size(), 2u);
    // The stored progress is 42, but a completed row reports 100; the failed row below keeps its
    // 42.
    EXPECT_EQ(rows[0].progress, 100u);
    EXPECT_EQ(rows[0].output_path, "/out/clip.mp4");
    EXPECT_EQ(rows[1].progress, 42u);
    EXPECT_FALSE(rows[1].output_path.has_value());
    EXPECT_EQ(rows[1].error, "Encoder error: x");
    EXPECT_EQ(svc::job_summary_to_json(rows[1])["error"], "Encoder error: x");
}

TEST(JobManagerQueries, PendingIdsKeepListOrder) {
    // "ab" stands after "c" on purpose: sorting the ids would give a, ab, c, while list order
    // gives a, c, ab.
    std::vector<kl::Job> jobs = {sample_job("a", JobStatus::Pending), sample_job("b", JobStatus::Running),
                                 sample_job("c", JobStatus::Pending), sample_job("ab", JobStatus::Pending)};
    EXPECT_EQ(svc::JobManager::pending_job_ids(jobs), (std::vector<std::string>{"a", "c", "ab"}));
}

TEST(JobManagerQueries, SwfInfoFromMediaInfoKeepsTheProbesId) {
    kl::engine::MediaInfo media;
    media.id = "probe-id";
    media.file_path = "/in/clip.mkv";
    media.file_name = "clip.mkv";
    media.codec_name = "h264";
    media.file_size = 99;
    media.fps = 25;
    media.duration_secs = 2.5;
    media.width = 320;
    media.height = 240;
    media.total_frames = 62;
    media.has_audio = true;
    // Positional initialisation, so the values must follow the field order of SwfInfo: after the
    // size 99 come width, height, fps, total frames, a zero, the audio flag and the duration. The
    // codec name set above has no place in the result.
    kl::SwfInfo expected{"probe-id", "/in/clip.mkv", "clip.mkv", 99, 320, 240, 25, 62, 0, true, 2.5};
    EXPECT_EQ(kavriconverter_lib::engine::swf_info_from_media_info(media), expected);
}

TEST(JobManagerQueries, JoinPathAppendsOneComponent) {
    // A trailing slash on the directory must not change the result, as the next check shows.
    EXPECT_EQ(svc::join_path("/out", "clip.mp4"), std::filesystem::path("/out/clip.mp4"));
    EXPECT_EQ(svc::join_path("/out/", "clip_png"), std::filesystem::path("/out/clip_png"));
}

TEST(JobManagerQueries, NewManagerIsEmptyAndReadsTheLimitZeroAsOne) {
    auto settings = std::make_shared<svc::SettingsCell>();
    FakeStarter fake;
    svc::JobManager manager(settings, fake.starter(), std::make_shared<kl::platform::WorkerPool>());
    EXPECT_TRUE(manager.lock_jobs().jobs().empty());
    // Changed through the shared cell after the manager was built, so the limit must be read at
    // each call, not stored at construction. Zero gives 1, which leaves room for one job; 3 is
    // returned unchanged.
    settings->value.max_concurrent_jobs = 0;
    EXPECT_EQ(manager.max_concurrent_jobs(), 1u);
    settings->value.max_concurrent_jobs = 3;
    EXPECT_EQ(manager.max_concurrent_jobs(), 3u);
    manager.cancel_job_at(5);  // past the end: nothing
}

}  // namespace
}  // namespace kavri_test
