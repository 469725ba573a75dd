/*
 * Keeps the batch requests in a list and turns their records into text and JSON. Adding a job
 * appends its record and puts the record's index into the pending queue, so the two must change
 * together; dropping finished records shifts the indices, and the queue is then built anew.
 * Nothing here takes a lock, so the caller must keep other threads out.
 */
#include "service/batch_queue.hpp"

#include <fmt/format.h>

#include <utility>

#include "text.hpp"

namespace kavriconverter_lib::service {

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes C2 80 to C2 9F in UTF-8).
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a signed char would make 0xE9 negative and let it pass the `byte <
        // 0x20` test.
        unsigned char byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // For C2 85 the second byte equals the code point U+0085, so it alone is printed, and
            // `++i` skips it. C2 A9 fails the 0x9f bound and is copied unchanged.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(byte);
        }
    }
}

std::string quoted_literal(std::string_view text) {
    std::string valid = text::utf8_lossy(text);
    std::string out = "\"";
    append_escaped(out, valid);
    out += '"';
    return out;
}

}  // namespace

std::string batch_job_status_debug(const BatchJobStatus& status) {
    switch (status.kind) {
        case BatchJobStatus::Kind::Pending: return "Pending";
        case BatchJobStatus::Kind::Running: return "Running";
        case BatchJobStatus::Kind::Completed: return "Completed";
        case BatchJobStatus::Kind::Failed: return "Failed(" + quoted_literal(status.message) + ")";
        case BatchJobStatus::Kind::Cancelled: return "Cancelled";
    }
    return "Pending";
}

BatchQueue::BatchQueue(AppSettings settings_in, std::uint64_t concurrency)
    : settings(std::move(settings_in)), max_concurrent(concurrency == 0 ? 1 : concurrency) {}

std::string BatchQueue::add_job(std::filesystem::path path, ConvertSettings job_settings) {
    std::string id = fmt::format("batch_{}", next_id);
    ++next_id;
    // Taken before the push_back below, while size() is still the new job's index.
    pending.push_back(jobs.size());
    BatchJob job;
    job.id = id;
    job.swf_path = std::move(path);
    job.settings = std::move(job_settings);
    jobs.push_back(std::move(job));
    return id;
}

void BatchQueue::clear_completed() {
    std::erase_if(jobs, [](const BatchJob& job) { return job.status.kind == BatchJobStatus::Kind::Completed; });
    // With a Completed job at 0 and a Pending one at 1, the erase moves the latter to 0 and the
    // queued index 1 would point past the end.
    pending.clear();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].status.kind == BatchJobStatus::Kind::Pending) pending.push_back(i);
    }
}

std::vector<nlohmann::json> BatchQueue::job_list() const {
    std::vector<nlohmann::json> list;
    list.reserve(jobs.size());
    for (const BatchJob& job : jobs) {
        nlohmann::json entry = nlohmann::json::object();
        entry["id"] = job.id;
        entry["swf_path"] = text::path_display(job.swf_path);
        entry["status"] = batch_job_status_debug(job.status);
        entry["progress"] = job.progress;
        // The json wrapper gives both branches one type, so a missing path becomes JSON null.
        entry["output_path"] = job.output_path ? nlohmann::json(text::path_display(*job.output_path)) : nullptr;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace kavriconverter_lib::service
