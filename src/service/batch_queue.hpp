// The batch queue: a second list of conversion requests beside the job list, kept under ids
// "batch_{n}", listed as JSON and counted. Nothing processes it: entries stay Pending, the
// counters stay 0 and only the cancel flag is ever set. The application state guards the whole
// queue with one mutex; the flags and counters are atomics of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings.hpp"

namespace kavriconverter_lib::service {

struct BatchJobStatus {
    enum class Kind { Pending, Running, Completed, Failed, Cancelled };
    Kind kind = Kind::Pending;
    std::string message;  // Failed only

    static BatchJobStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    bool operator==(const BatchJobStatus&) const = default;
};

// "Pending", "Running", "Completed", "Cancelled", or Failed("message") with the message written as
// a quoted literal (quotes, backslashes and control characters escaped).
std::string batch_job_status_debug(const BatchJobStatus& status);

struct BatchJob {
    std::string id;
    std::filesystem::path swf_path;
    ConvertSettings settings;
    BatchJobStatus status;
    std::uint32_t progress = 0;
    std::optional<std::filesystem::path> output_path;
    std::optional<std::string> error;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::optional<std::chrono::steady_clock::time_point> finished_at;
};

struct BatchQueue {
    std::vector<BatchJob> jobs;
    std::deque<std::uint64_t> pending;  // indices into jobs, oldest first
    std::uint64_t next_id = 0;          // 64 bits, so ids never repeat
    AppSettings settings;
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> is_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> completed_count = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> failed_count = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::uint64_t max_concurrent = 1;

    // An empty queue; a concurrency of 0 counts as 1.
    BatchQueue(AppSettings settings, std::uint64_t concurrency);

    // Appends a Pending entry "batch_{next_id}" for the path and queues its index; its id.
    std::string add_job(std::filesystem::path path, ConvertSettings settings);
    // Drops the Completed entries and rebuilds `pending` from the Pending ones, in order.
    void clear_completed();
    // One object per entry: id, output_path (null when absent), progress, status (its debug
    // text), swf_path; free JSON objects, so their keys come out sorted.
    std::vector<nlohmann::json> job_list() const;
};

}  // namespace kavriconverter_lib::service
