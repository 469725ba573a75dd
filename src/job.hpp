// The records shared by the pipelines, the job manager and the commands: the input file's
// description, the job and its state, and the reporter through which a conversion writes its
// progress into its job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "settings.hpp"

namespace kavriconverter_lib {

struct SwfInfo {
    std::string id;  // random UUID v4, lower-case hyphenated
    std::filesystem::path file_path;
    std::string file_name;
    std::uint64_t file_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0;
    std::uint32_t total_frames = 0;
    std::uint8_t version = 0;  // 0 for inputs that are not SWF
    bool has_audio = false;
    double duration_secs = 0;
    bool operator==(const SwfInfo&) const = default;
};

enum class JobStatus : std::uint8_t { Pending, Running, Paused, Completed, Failed, Cancelled };

// "Pending", "Running", "Paused", "Completed", "Failed", "Cancelled".
std::string_view job_status_name(JobStatus status);
// Running or Paused.
bool is_active(JobStatus status);

struct Job {
    std::string id;  // equal to swf_info.id
    SwfInfo swf_info;
    ConvertSettings settings;
    std::filesystem::path output_path;
    JobStatus status = JobStatus::Pending;
    std::uint32_t progress = 0;
    std::uint32_t current_frame = 0;
    std::uint32_t total_frames = 0;
    std::optional<std::string> error;
    std::optional<std::string> started_at;    // local RFC 3339 with offset
    std::optional<std::string> completed_at;  // local RFC 3339 with offset
    std::uint8_t compat_score = 0;
    bool is_convertible = false;
    std::string content_type;
    std::string compat_summary;

    bool operator==(const Job&) const = default;
    // A deep copy (every member is a value).
    Job clone() const { return *this; }
};

// The shared job list: jobs in insertion order behind one mutex.
struct JobList {
    std::mutex mutex;
    std::vector<Job> jobs;
};
using SharedJobList = std::shared_ptr<JobList>;

// The current local time as RFC 3339 text with the numeric offset ("2024-03-05T22:04:09.123+02:00").
std::string local_time_rfc3339();

// Progress in percent for frame `current` of `total`: 0 when total is 0, 99 once current
// reaches total, else current / total * 99 truncated. Never 100.
std::uint32_t progress_percent(std::uint32_t current, std::uint32_t total);

// Writes a running conversion's progress into its job. Blocks on the job list's mutex: call it
// from a plain thread only.
class ProgressReporter {
public:
    ProgressReporter(std::string job_id, SharedJobList jobs) : job_id_(std::move(job_id)), jobs_(std::move(jobs)) {}

    // Sets current_frame and progress of the first job with this id while it is Running or
    // Paused; a job in any other state, or no such job, is left alone.
    void report(std::uint32_t current_frame, std::uint32_t total_frames) const;

    const std::string& job_id() const { return job_id_; }

private:
    std::string job_id_;
    SharedJobList jobs_;
};

// JSON forms (compact; keys in field order; non-finite floats as null).
std::expected<json::Ordered, std::string> to_json_value(const SwfInfo& info);
std::expected<std::string, std::string> swf_info_to_json(const SwfInfo& info);
json::Ordered job_status_to_json(JobStatus status);
// Adds the key "status" with the status name to an object being written.
void serialize_status_field(json::Ordered& object, JobStatus status);
std::expected<json::Ordered, std::string> to_json_value(const Job& job);
// The reply of get_job_detail; fails only with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> job_to_json(Job job);

}  // namespace kavriconverter_lib
