// The logging facade: every module logs through it with its module path as target.
//
//   constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::encoder";
//   log::info(kLogTarget, "[Encoder] Started: {}", path);
//
// Formatting happens only when some sink wants the level (log::enabled).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavriconverter_lib::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::chrono::system_clock::time_point time;
};

// "[%Y-%m-%d %H:%M:%S LEVEL target] message" in local time.
std::string format_line(const Record& record);

class Sink {
public:
    explicit Sink(Level max_level) : max_level_(max_level) {}
    virtual ~Sink() = default;
    Level max_level() const { return max_level_; }
    virtual void write(const Record& record) = 0;

private:
    Level max_level_;
};

// Appends formatted lines to a file, flushing each one.
class FileSink : public Sink {
public:
    static std::shared_ptr<FileSink> open(const std::filesystem::path& path, Level max_level = Level::Info);
    ~FileSink() override;
    void write(const Record& record) override;

private:
    FileSink(std::FILE* file, Level max_level) : Sink(max_level), file_(file) {}
    std::mutex mutex_;
    std::FILE* file_;
};

// Writes formatted lines to standard error.
class StderrSink : public Sink {
public:
    explicit StderrSink(Level max_level) : Sink(max_level) {}
    void write(const Record& record) override;

private:
    std::mutex mutex_;
};

// Keeps records in memory; for tests.
class CaptureSink : public Sink {
public:
    explicit CaptureSink(Level max_level = Level::Trace) : Sink(max_level) {}
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // Messages (without the line prefix) at the given level or any level.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(Level level) const;
    bool contains(std::string_view message_part) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Adds a sink for the lifetime of the guard.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) { add_sink(sink_); }
    ~ScopedSink() { remove_sink(sink_); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> sink_;
};

bool enabled(Level level);
void write(Level level, std::string_view target, std::string message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace kavriconverter_lib::log
