/*
 * Passes each log record to the registered sinks, which append it to a file, print it to standard
 * error or keep it in memory. The sink list lives in one process-wide registry under a mutex,
 * beside an atomic copy of the highest level wanted, so that enabled() can turn a message down
 * without locking. write() stamps the time, copies the list and then calls the sinks outside the
 * registry lock; each sink guards its own output with its own mutex.
 */
#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace kavriconverter_lib::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::atomic<int> max_level{0};

    // Call with the mutex held. With no sinks the result is 0, below Error (1), so every level is
    // off.
    void update_max_level() {
        int max = 0;
        for (const auto& s : sinks) max = std::max(max, static_cast<int>(s->max_level()));
        max_level.store(max, std::memory_order_relaxed);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_line(const Record& record) {
    std::time_t t = std::chrono::system_clock::to_time_t(record.time);
    std::tm local{};
    // localtime_r fills the caller's struct, so threads can format lines at the same time.
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("[{} {} {}] {}", stamp, level_name(record.level), record.target, record.message);
}

std::shared_ptr<FileSink> FileSink::open(const std::filesystem::path& path, Level max_level) {
    // "a" appends to what is there; "e" sets close-on-exec, so started programs do not inherit the
    // log file.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) return nullptr;
    return std::shared_ptr<FileSink>(new FileSink(file, max_level));
}

FileSink::~FileSink() { std::fclose(file_); }

void FileSink::write(const Record& record) {
    // Formatting stays outside the lock; one write under it keeps lines from mixing.
    std::string line = format_line(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void StderrSink::write(const Record& record) {
    std::string line = format_line(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.level == level) out.push_back(r.message);
    return out;
}

bool CaptureSink::contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(part) != std::string::npos; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(std::move(sink));
    r.update_max_level();
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Drops every registration of this sink. With sinks at Info (3) and Debug (4), removing the
    // second lowers the maximum from 4 to 3.
    std::erase(r.sinks, sink);
    r.update_max_level();
}

bool enabled(Level level) {
    return static_cast<int>(level) <= registry().max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string message) {
    Record record{level, std::string(target), std::move(message), std::chrono::system_clock::now()};
    auto& r = registry();
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(r.mutex);
        // The copied pointers keep a sink alive if it is removed meanwhile, and a sink may itself
        // log or change the list without deadlocking on the registry.
        sinks = r.sinks;
    }
    for (const auto& s : sinks)
        if (static_cast<int>(level) <= static_cast<int>(s->max_level())) s->write(record);
}

}  // namespace kavriconverter_lib::log
