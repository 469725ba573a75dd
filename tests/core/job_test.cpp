/*
 * Checks how conversion jobs report progress and how they are written as JSON. ProgressReporter
 * finds a job by id in a shared JobList and writes its frame and percentage together under the
 * list's mutex, which the threaded test watches from a concurrent reader. The JSON tests compare
 * whole strings, so key order, null values and number forms are part of the contract.
 * sample_info() and sample_job() supply the fixed values these strings are built from.
 */
#include "job.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <regex>
#include <thread>

#include "env_guard.hpp"

using namespace kavriconverter_lib;
namespace fs = std::filesystem;

namespace {

// The file size needs more than 32 bits (the limit is 4294967295), so a narrowed field would show
// in the JSON. The duration fits the rest: 120 frames at 24 per second are 5 seconds.
SwfInfo sample_info() {
    SwfInfo info;
    info.id = "0b0f5a2e-3c1d-4e8f-9a7b-6c5d4e3f2a1b";
    info.file_path = "/media/clip one.swf";
    info.file_name = "clip one.swf";
    info.file_size = 123456789012ull;
    info.width = 550;
    info.height = 400;
    info.fps = 24.0;
    info.total_frames = 120;
    info.version = 10;
    info.has_audio = true;
    info.duration_secs = 5.0;
    return info;
}

// The job id is copied from swf_info, so both places in the JSON show the same text. Tests that
// need several jobs in one list overwrite it.
Job sample_job(JobStatus status) {
    Job job;
    job.swf_info = sample_info();
    job.id = job.swf_info.id;
    job.settings.quality = 80;
    job.output_path = "/out/clip one.mp4";
    job.status = status;
    job.total_frames = 120;
    job.content_type = "Animation";
    job.compat_summary = "ok";
    job.compat_score = 95;
    job.is_convertible = true;
    return job;
}

}  // namespace

TEST(Progress, PercentRule) {
    struct Case {
        std::uint32_t current, total, percent;
    };
    // A total of 0 gives 0 instead of a division by zero, and overshoot such as 250 of 200 is held
    // at 99, the same as 200 of 200. For 3 of 11 the result is 26, although 3 * 99 / 11 is exactly
    // 27, so reordering the arithmetic can break this case. The last pair would overflow a 32-bit
    // product.
    const Case cases[] = {{5, 0, 0},   {0, 0, 0},     {250, 200, 99}, {200, 200, 99}, {3, 11, 26},
                          {99, 100, 98}, {0, 100, 0}, {1, 100, 0},    {50, 100, 49},  {4294967294u, 4294967295u, 98}};
    for (const Case& c : cases) {
        EXPECT_EQ(progress_percent(c.current, c.total), c.percent) << c.current << "/" << c.total;
    }
}

TEST(Progress, ReporterWritesOnlyActiveJobs) {
    auto list = std::make_shared<JobList>();
    const JobStatus all[] = {JobStatus::Pending, JobStatus::Running, JobStatus::Paused,
                             JobStatus::Completed, JobStatus::Failed, JobStatus::Cancelled};
    for (JobStatus status : all) {
        Job job = sample_job(status);
        // The status name serves as the id, so each reporter below addresses exactly one job. The
        // preset 7 and 3 differ from the reported 5 and 0, which makes any write visible.
        job.id = std::string(job_status_name(status));
        job.current_frame = 7;
        job.progress = 3;
        list->jobs.push_back(job);
    }
    for (JobStatus status : all) ProgressReporter(std::string(job_status_name(status)), list).report(5, 0);
    ProgressReporter("missing", list).report(1, 2);  // no such job: nothing happens
    ProgressReporter("Running", nullptr).report(1, 2);
    for (const Job& job : list->jobs) {
        bool active = is_active(job.status);
        EXPECT_EQ(job.current_frame, active ? 5u : 7u) << job.id;
        EXPECT_EQ(job.progress, active ? 0u : 3u) << job.id;
    }

    // The first job with the id is the one written.
    list->jobs.push_back(sample_job(JobStatus::Running));
    list->jobs.back().id = "Running";
    ProgressReporter reporter("Running", list);
    reporter.report(3, 11);
    // Index 1 is the Running job from the array above. It gets 26 for frame 3 of 11, while the
    // later job with the same id stays at 0.
    EXPECT_EQ(list->jobs[1].progress, 26u);
    EXPECT_EQ(list->jobs.back().progress, 0u);
}

TEST(Progress, ReportsFromThreads) {
    // Four writers and a reader: every state the reader sees is one report, whole (the frame
    // and its percentage written together), and the last reports land.
    auto list = std::make_shared<JobList>();
    list->jobs.push_back(sample_job(JobStatus::Running));
    ProgressReporter reporter(list->jobs[0].id, list);
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread holds its own copy of the reporter, but all copies point to the same list
        // and therefore the same mutex.
        threads.emplace_back([reporter, &running] {
            for (std::uint32_t i = 0; i <= 2000; ++i) reporter.report(i, 2000);
            // Counted down only after the thread's last report, so the reader below keeps looking
            // while any writer is still active.
            --running;
        });
    }
    std::size_t torn = 0;
    while (running > 0) {
        std::lock_guard lock(list->mutex);
        const Job& job = list->jobs[0];
        // Frame and percentage must belong to the same report. If they were written under separate
        // locks, the reader could meet a new frame with an old percentage.
        if (job.progress != progress_percent(job.current_frame, 2000)) ++torn;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn, 0u);
    std::lock_guard lock(list->mutex);
    // Each thread ends with frame 2000, so whichever thread writes last leaves the same state:
    // 2000 and 99 percent.
    EXPECT_EQ(list->jobs[0].current_frame, 2000u);
    EXPECT_EQ(list->jobs[0].progress, 99u);
}

TEST(JobJson, SwfInfoForm) {
    SwfInfo info = sample_info();
    EXPECT_EQ(swf_info_to_json(info).value(),
              R"({"id":"0b0f5a2e-3c1d-4e8f-9a7b-6c5d4e3f2a1b","file_path":"/media/clip one.swf","file_name":"clip one.swf",)"
              R"("file_size":123456789012,"width":550,"height":400,"fps":24.0,"total_frames":120,"version":10,)"
              R"("has_audio":true,"duration_secs":5.0})");
    // JSON has no form for infinity or NaN, so both are written as null and the call still
    // succeeds. A path that is not UTF-8 fails the whole call instead.
    info.fps = std::numeric_limits<double>::infinity();
    info.duration_secs = std::nan("");
    std::string text = swf_info_to_json(info).value();
    EXPECT_NE(text.find(R"("fps":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("duration_secs":null)"), std::string::npos);
    info.fps = 29.97;
    EXPECT_NE(swf_info_to_json(info).value().find(R"("fps":29.97)"), std::string::npos);
    info.file_path = fs::path("/media/\xff.swf");
    EXPECT_EQ(swf_info_to_json(info).error(), "path contains invalid UTF-8 characters");
}

TEST(JobJson, JobForm) {
    Job job = sample_job(JobStatus::Cancelled);
    job.progress = 42;
    job.current_frame = 50;
    std::string settings = convert_settings_to_json(job.settings).value();
    std::string info = swf_info_to_json(job.swf_info).value();
    // The nested objects must appear exactly as their own functions write them, and the unset
    // error and time fields appear as null instead of being left out.
    EXPECT_EQ(job_to_json(job).value(),
              R"({"id":"0b0f5a2e-3c1d-4e8f-9a7b-6c5d4e3f2a1b","swf_info":)" + info + R"(,"settings":)" + settings +
                  R"(,"output_path":"/out/clip one.mp4","status":"Cancelled","progress":42,"current_frame":50,)"
                  R"("total_frames":120,"error":null,"started_at":null,"completed_at":null,"compat_score":95,)"
                  R"("is_convertible":true,"content_type":"Animation","compat_summary":"ok"})");
    job.error = "Job error: Cancelled by user";
    job.started_at = "2024-03-05T22:04:09.000001+02:00";
    std::string text = job_to_json(job).value();
    EXPECT_NE(text.find(R"("error":"Job error: Cancelled by user","started_at":"2024-03-05T22:04:09.000001+02:00","completed_at":null)"),
              std::string::npos);
    // 0xc3 starts a two-byte UTF-8 sequence, so a path that ends there is incomplete and is
    // refused.
    job.output_path = fs::path("/out/\xc3");
    EXPECT_EQ(job_to_json(job).error(), "path contains invalid UTF-8 characters");

    for (JobStatus s : {JobStatus::Pending, JobStatus::Running, JobStatus::Paused, JobStatus::Completed,
                        JobStatus::Failed, JobStatus::Cancelled}) {
        EXPECT_EQ(json::dump_compact(job_status_to_json(s)), "\"" + std::string(job_status_name(s)) + "\"");
        json::Ordered row = json::Ordered::object();
        row["id"] = "x";
        serialize_status_field(row, s);
        EXPECT_EQ(json::dump_compact(row), "{\"id\":\"x\",\"status\":\"" + std::string(job_status_name(s)) + "\"}");
    }
}

TEST(JobJson, CloneIsDeep) {
    Job job = sample_job(JobStatus::Running);
    job.settings.watermark = WatermarkConfig{"/w.png", WatermarkPosition::Center, 0.5f, 1.0f};
    Job copy = job.clone();
    EXPECT_EQ(copy, job);
    // The original changes after the clone. The copy must keep its old values, including those
    // inside the optional watermark.
    job.settings.watermark->image_path = "/other.png";
    job.swf_info.file_name = "changed";
    EXPECT_EQ(copy.settings.watermark->image_path, fs::path("/w.png"));
    EXPECT_EQ(copy.swf_info.file_name, "clip one.swf");
}

TEST(JobJson, LocalTimeText) {
    EnvGuard env;
    // POSIX TZ counts hours west of UTC as positive, the reverse of the offset in the text, so
    // +5:30 here is expected as -05:30.
    env.set("TZ", "UTC+5:30");  // five and a half hours west of UTC
    ::tzset();
    std::string now = local_time_rfc3339();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}-05:30)"))) << now;
    env.set("TZ", "UTC");
    ::tzset();
    // UTC itself is written as +00:00, not as Z.
    EXPECT_TRUE(std::regex_match(local_time_rfc3339(), std::regex(R"(.*\+00:00)")));
    env.unset("TZ");
    ::tzset();
}
