/*
 * Keeps a job's progress up to date and turns job records into JSON. ProgressReporter finds its
 * job in the shared list by id and changes it under the list's mutex, while the JSON functions
 * take no lock and work on the record they are given. A Job is written by nesting the forms of its
 * SwfInfo and settings, and the first part that fails ends the whole conversion with its error
 * text.
 */
#include "job.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace kavriconverter_lib {

using json::Ordered;

std::string_view job_status_name(JobStatus status) {
    switch (status) {
        case JobStatus::Pending: return "Pending";
        case JobStatus::Running: return "Running";
        case JobStatus::Paused: return "Paused";
        case JobStatus::Completed: return "Completed";
        case JobStatus::Failed: return "Failed";
        case JobStatus::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Pending";
}

bool is_active(JobStatus status) { return status == JobStatus::Running || status == JobStatus::Paused; }

std::string local_time_rfc3339() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // The remainder takes the sign of the count, so a clock set before 1970 would give a negative
    // fraction; -1 becomes 999999.
    if (micros < 0) micros += 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // Seconds east of UTC. The sign is split off before dividing so that hours and minutes are
    // both positive: -12600 gives '-', 3 and 30, printed as "-03:30".
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    return fmt::format("{}.{:06}{}{:02}:{:02}", stamp, micros, sign, offset / 3600, (offset % 3600) / 60);
}

// Frame 50 of 200 gives 0.25 * 99 = 24.75, returned as 24.
std::uint32_t progress_percent(std::uint32_t current, std::uint32_t total) {
    if (total == 0) return 0;
    if (current >= total) return 99;
    double share = static_cast<double>(current) / static_cast<double>(total);
    return static_cast<std::uint32_t>(share * 99.0);
}

void ProgressReporter::report(std::uint32_t current_frame, std::uint32_t total_frames) const {
    // A reporter made without a job list does nothing.
    if (!jobs_) return;
    // Held over the status check and both writes, so the job cannot leave its active state in
    // between as long as other code changes it under the same mutex.
    std::lock_guard lock(jobs_->mutex);
    for (Job& job : jobs_->jobs) {
        if (job.id != job_id_) continue;
        if (is_active(job.status)) {
            job.current_frame = current_frame;
            job.progress = progress_percent(current_frame, total_frames);
        }
        return;
    }
}

std::expected<Ordered, std::string> to_json_value(const SwfInfo& info) {
    // The path is the only field that can fail, so it is converted before the object is built.
    auto path = json::path_value(info.file_path);
    if (!path) return std::unexpected(path.error());
    Ordered out = Ordered::object();
    out["id"] = info.id;
    out["file_path"] = std::move(*path);
    out["file_name"] = info.file_name;
    out["file_size"] = info.file_size;
    out["width"] = info.width;
    out["height"] = info.height;
    out["fps"] = json::f64_value(info.fps);
    out["total_frames"] = info.total_frames;
    out["version"] = info.version;
    out["has_audio"] = info.has_audio;
    out["duration_secs"] = json::f64_value(info.duration_secs);
    return out;
}

std::expected<std::string, std::string> swf_info_to_json(const SwfInfo& info) {
    auto v = to_json_value(info);
    if (!v) return std::unexpected(v.error());
    return json::dump_compact(*v);
}

Ordered job_status_to_json(JobStatus status) { return Ordered(job_status_name(status)); }

void serialize_status_field(Ordered& object, JobStatus status) { object["status"] = job_status_to_json(status); }

std::expected<Ordered, std::string> to_json_value(const Job& job) {
    // The three parts that can fail come first, and an error returns before any output object
    // exists.
    auto info = to_json_value(job.swf_info);
    if (!info) return std::unexpected(info.error());
    auto settings = to_json_value(job.settings);
    if (!settings) return std::unexpected(settings.error());
    auto output = json::path_value(job.output_path);
    if (!output) return std::unexpected(output.error());
    Ordered out = Ordered::object();
    out["id"] = job.id;
    out["swf_info"] = std::move(*info);
    out["settings"] = std::move(*settings);
    out["output_path"] = std::move(*output);
    serialize_status_field(out, job.status);
    out["progress"] = job.progress;
    out["current_frame"] = job.current_frame;
    out["total_frames"] = job.total_frames;
    out["error"] = json::optional_text_value(job.error);
    out["started_at"] = json::optional_text_value(job.started_at);
    out["completed_at"] = json::optional_text_value(job.completed_at);
    out["compat_score"] = job.compat_score;
    out["is_convertible"] = job.is_convertible;
    out["content_type"] = job.content_type;
    out["compat_summary"] = job.compat_summary;
    return out;
}

// Works on its own copy of the job. Copying one out of the shared list still needs the list's
// mutex, since no lock is taken here.
std::expected<std::string, std::string> job_to_json(Job job) {
    auto v = to_json_value(job);
    if (!v) return std::unexpected(v.error());
    return json::dump_compact(*v);
}

}  // namespace kavriconverter_lib
