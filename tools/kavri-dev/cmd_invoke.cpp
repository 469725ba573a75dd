// kavri-dev invoke [--verbose] COMMAND [JSON-ARGS]: one command through the real dispatcher on a
// real application state (settings and folders from the environment); prints the JSON reply, or
// the error text on standard error.
//
// kavri-dev invoke [--verbose] --script FILE: one call a line in one process, so that jobs added
// by one line can be started and watched by the next. Besides "COMMAND [JSON-ARGS]" a line may be
//   # a comment, or blank
//   each_job COMMAND JSON-ARGS   the call once per listed job, "$JOB" replaced by its id
//   async COMMAND [JSON-ARGS]    the call handed to the dispatcher without waiting, as the window's
//                                bridge does; its reply is printed when it comes ("$JOB" as above,
//                                the first listed job)
//   wait_jobs [SECONDS]          polls get_jobs until no job is Pending, Running or Paused
//   sleep MILLISECONDS           pauses the script
// The script stops at the first failing line; a job that ends other than Completed fails wait_jobs.
// Replies still due when the script ends are awaited.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "commands/command_surface.hpp"
#include "commands/production_state.hpp"
#include "log.hpp"
#include "text.hpp"

namespace {

namespace cmd = kavriconverter_lib::commands;
namespace klog = kavriconverter_lib::log;
namespace text = kavriconverter_lib::text;

constexpr const char* kUsage = "invoke [--verbose] COMMAND [JSON-ARGS] | invoke [--verbose] --script FILE";
constexpr auto kPollInterval = std::chrono::milliseconds(500);

bool print_reply(const cmd::Reply& reply) {
    if (reply) fmt::print("{}\n", *reply);
    else fmt::print(stderr, "error: {}\n", reply.error());
    std::fflush(stdout);
    return reply.has_value();
}

// The listed jobs as parsed rows of get_jobs.
nlohmann::json job_rows(cmd::AppState& state) {
    auto reply = cmd::invoke(state, "get_jobs", "{}");
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json::array();
}

std::string with_job_id(std::string args, const std::string& job_id) {
    for (std::size_t at = args.find("$JOB"); at != std::string::npos; at = args.find("$JOB", at)) {
        args.replace(at, 4, job_id);
    }
    return args;
}

bool each_job(cmd::AppState& state, const std::string& command, const std::string& args) {
    for (const auto& row : job_rows(state)) {
        if (!print_reply(cmd::invoke(state, command, with_job_id(args, row["job_id"].get<std::string>())))) return false;
    }
    return true;
}

// Calls handed to the dispatcher whose replies have not come yet.
class AsyncCalls {
public:
    void dispatch(cmd::AppState& state, const std::string& command, std::string args) {
        {
            std::lock_guard lock(mutex_);
            ++due_;
        }
        cmd::dispatch(state, command, std::move(args), [this, command](cmd::Reply reply) {
            std::lock_guard lock(mutex_);
            fmt::print("< {}: ", command);
            print_reply(reply);
            --due_;
            done_.notify_all();
        });
    }
    void wait_all() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return due_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int due_ = 0;
};

void dispatch_async(cmd::AppState& state, AsyncCalls& calls, const std::string& command, const std::string& args) {
    nlohmann::json rows = job_rows(state);
    std::string first_id = rows.empty() ? std::string() : rows[0]["job_id"].get<std::string>();
    calls.dispatch(state, command, with_job_id(args.empty() ? "{}" : args, first_id));
}

bool is_unfinished(const nlohmann::json& row) {
    const auto& status = row["status"];
    return status == "Pending" || status == "Running" || status == "Paused";
}

// One line per poll: each job's name, status and progress.
void print_poll(const nlohmann::json& rows) {
    std::string line;
    for (const auto& row : rows) {
        line += fmt::format("{}{} {} {}%", line.empty() ? "" : ", ", row["file_name"].get<std::string>(),
                            row["status"].get<std::string>(), row["progress"].get<std::uint32_t>());
    }
    fmt::print("  {}\n", line.empty() ? "(no jobs)" : line);
    std::fflush(stdout);
}

bool wait_jobs(cmd::AppState& state, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        nlohmann::json rows = job_rows(state);
        print_poll(rows);
        bool pending = std::any_of(rows.begin(), rows.end(), is_unfinished);
        if (!pending) {
            bool all_completed = std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row["status"] == "Completed"; });
            if (!all_completed) fmt::print(stderr, "error: not every job completed\n");
            return all_completed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            fmt::print(stderr, "error: jobs still running after {} s\n", timeout.count());
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The first word and the rest of the line.
std::pair<std::string, std::string> split_word(std::string_view line) {
    line = text::trim(line);
    std::size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) return {std::string(line), ""};
    return {std::string(line.substr(0, space)), std::string(text::trim(line.substr(space)))};
}

std::optional<long> positive_number(const std::string& arg) {
    try {
        std::size_t used = 0;
        long value = std::stol(arg, &used);
        if (used == arg.size() && value > 0) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::chrono::seconds> wait_timeout(const std::string& arg) {
    if (arg.empty()) return std::chrono::seconds(600);
    if (auto seconds = positive_number(arg)) return std::chrono::seconds(*seconds);
    return std::nullopt;
}

bool run_line(cmd::AppState& state, AsyncCalls& calls, std::string_view line) {
    auto [word, rest] = split_word(line);
    if (word.empty() || word.starts_with("#")) return true;
    fmt::print("> {}\n", text::trim(line));
    if (word == "wait_jobs") {
        auto timeout = wait_timeout(rest);
        if (!timeout) {
            fmt::print(stderr, "error: wait_jobs takes a number of seconds\n");
            return false;
        }
        return wait_jobs(state, *timeout);
    }
    if (word == "sleep") {
        auto millis = positive_number(rest);
        if (!millis) {
            fmt::print(stderr, "error: sleep takes a number of milliseconds\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(*millis));
        return true;
    }
    if (word == "each_job") {
        auto [command, args] = split_word(rest);
        return each_job(state, command, args);
    }
    if (word == "async") {
        auto [command, args] = split_word(rest);
        dispatch_async(state, calls, command, args);
        return true;
    }
    return print_reply(cmd::invoke(state, word, rest));
}

int run_script(cmd::AppState& state, const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        fmt::print(stderr, "cannot read {}\n", file);
        return 1;
    }
    AsyncCalls calls;
    int status = 0;
    for (std::string line; std::getline(in, line);) {
        if (!run_line(state, calls, line)) {
            status = 1;
            break;
        }
    }
    calls.wait_all();
    return status;
}

int run_invoke(const std::vector<std::string>& args) {
    bool verbose = false;
    std::optional<std::string> script;
    std::vector<std::string> call;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--verbose") verbose = true;
        else if (args[i] == "--script" && i + 1 < args.size()) script = args[++i];
        else call.push_back(args[i]);
    }
    if (script ? !call.empty() : call.empty() || call.size() > 2) return kavri_dev::usage_error(kUsage);

    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(verbose ? klog::Level::Info : klog::Level::Warn));
    auto state = cmd::create_app_state(kavriconverter_lib::AppSettings::load());
    if (!state) {
        fmt::print(stderr, "error: {}\n", state.error().to_string());
        return 1;
    }
    int status = script ? run_script(**state, *script)
                        : (print_reply(cmd::invoke(**state, call[0], call.size() > 1 ? call[1] : "{}")) ? 0 : 1);
    // As the window does when it closes: stop what still runs.
    (*state)->job_manager.try_cancel_all();
    return status;
}

kavri_dev::Registration reg("invoke", "run commands of the command surface on a real application state", run_invoke);

}  // namespace
