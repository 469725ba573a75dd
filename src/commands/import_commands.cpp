/*
 * Turns a list of files or the contents of a folder into jobs. Both commands share the same later
 * steps: probe the candidates in parallel, add the successful ones to the job manager in path
 * order, then store the import folder in the settings. The probing threads only fill result slots;
 * jobs are added on the calling thread once all probes have ended. A file that fails to probe
 * costs only itself, while a folder that cannot be read ends the folder import before a job is
 * added.
 */
#include "commands/import_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/app_state.hpp"
#include "engine/document/swf_runtime.hpp"
#include "engine/media/media_probe.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::commands {

namespace {

namespace fs = std::filesystem;

using platform::RankedLock;

constexpr std::string_view kLogTarget = "kavriconverter_lib::commands";

// The error_code overload turns a failed lookup into false instead of an exception; is_folder
// relies on the same behaviour.
bool exists_followed(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A folder's identity, links followed.
using FolderKey = std::pair<dev_t, ino_t>;

// Device and inode together identify a folder whatever path leads to it, so a link and its target
// give equal keys.
std::optional<FolderKey> folder_key(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return FolderKey{info.st_dev, info.st_ino};
}

// True the first time a folder is met; a folder whose identity cannot be read is walked (its
// listing then reports the error).
bool first_visit(const fs::path& folder, std::set<FolderKey>& visited) {
    auto key = folder_key(folder);
    // For a key already in the set, insert returns false as its second member, which marks a
    // repeated visit.
    return !key || visited.insert(*key).second;
}

Status scan_into(const fs::path& folder, std::vector<fs::path>& found, std::set<FolderKey>& visited) {
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    if (error) return fail(AppError::io(error));
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) return fail(AppError::io(error));
        const fs::path& path = entry->path();
        if (is_folder(path)) {
            // is_folder follows links, so without this check a link to a folder further up would
            // send the recursion round in circles.
            if (!first_visit(path, visited)) continue;
            if (auto walked = scan_into(path, found, visited); !walked) return walked;
        } else if (is_import_candidate(path)) {
            found.push_back(path);
        }
    }
    // A failed increment turns the iterator into the end iterator, which stops the loop, so the
    // error has to be picked up here.
    if (error) return fail(AppError::io(error));
    return {};
}

// Turns whatever a probe throws into an error result. An exception leaving a helper thread would
// end the process, and probe_paths_parallel needs a value in each slot when it collects them.
Result<SwfInfo> guarded_probe(const PathProbe& probe, const fs::path& path, const AppSettings& settings) {
    try {
        return probe(path, settings);
    } catch (const std::exception& ex) {
        return fail(AppError::system(ex.what()));
    } catch (...) {
        return fail(AppError::system("probe failed"));
    }
}

// Probes and adds each outcome in order; failures are logged and skipped.
std::vector<SwfInfo> probe_and_add(AppState& state, const std::vector<fs::path>& paths, const PathProbe& probe) {
    // One snapshot serves the whole batch, so a settings change during the import does not make
    // its files probe differently.
    const AppSettings snapshot = state.settings->snapshot();
    std::vector<SwfInfo> added;
    for (ProbeOutcome& outcome : probe_paths_parallel(paths, snapshot, probe)) {
        if (!outcome.info) {
            log::warn(kLogTarget, "Failed to probe {}: {}", text::path_display(outcome.path),
                      outcome.info.error().to_string());
            continue;
        }
        state.job_manager.add_job(outcome.path, *outcome.info, new_job_settings());
        // Moved only after add_job has read the record; the other way round the job would be made
        // from an emptied one.
        added.push_back(std::move(*outcome.info));
    }
    return added;
}

Reply add_files_command(AppState& state, const CommandArgs& args) {
    auto paths = args.paths("paths");
    if (!paths) return std::unexpected(paths.error());
    return swf_infos_to_response(add_files(state, *paths));
}

Reply add_folder_command(AppState& state, const CommandArgs& args) {
    auto folder = args.path("path");
    if (!folder) return std::unexpected(folder.error());
    auto added = add_folder(state, *folder);
    if (!added) return error_reply(added.error());
    return swf_infos_to_response(*added);
}

constexpr CommandEntry kCommands[] = {
    {"add_files", add_files_command},
    {"add_folder", add_folder_command},
};

}  // namespace

std::span<const CommandEntry> import_commands() { return kCommands; }

bool is_import_candidate(const fs::path& path) { return input_format_from_path(path).has_value(); }

std::vector<fs::path> collect_input_paths(const std::vector<fs::path>& paths) {
    std::vector<fs::path> kept;
    for (const fs::path& path : paths) {
        if (exists_followed(path) && is_import_candidate(path)) kept.push_back(path);
    }
    return kept;
}

Status scan_media_folder(const fs::path& folder, std::vector<fs::path>& found) {
    std::set<FolderKey> visited;
    // The root is recorded before the walk starts, so a link inside it that leads back to it is
    // skipped instead of listing its files twice.
    first_visit(folder, visited);
    return scan_into(folder, found, visited);
}

Result<SwfInfo> probe_path(const fs::path& path, const AppSettings& settings) {
    // A path with no known format gives an empty optional, which is unequal to Swf and so falls
    // through to the media probe.
    if (input_format_from_path(path) == InputFormat::Swf) return engine::read_swf_info(path);
    auto media = engine::probe_media(path, settings);
    if (!media) return fail(media.error());
    return engine::swf_info_from_media_info(*media);
}

std::size_t probe_parallelism() {
    // hardware_concurrency may return 0 when the count is unknown, and the minimum then decides. 4
    // cores give 8, 16 cores give 16.
    return std::max<std::size_t>(kMinParallelProbes, std::thread::hardware_concurrency());
}

// The calling thread probes too, beside at most max_parallel - 1 helpers; when no helper can be
// started it probes everything alone.
std::vector<ProbeOutcome> probe_paths_parallel(const std::vector<fs::path>& paths, const AppSettings& settings,
                                               const PathProbe& probe, std::size_t max_parallel) {
    // Each slot is written only by the thread that drew its index from the counter, so the slots
    // need no lock and keep path order whichever probe ends first.
    std::vector<std::optional<Result<SwfInfo>>> slots(paths.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) slots[i] = guarded_probe(probe, paths[i], settings);
    };
    // The caller counts as one prober, and there is no use for more probers than paths: a limit of
    // 8 with 3 paths gives min(7, 2) = 2 helpers. A limit of 0 is treated as 1, and the test for
    // an empty list keeps the subtraction from wrapping round.
    std::size_t helpers = std::min(std::max<std::size_t>(max_parallel, 1) - 1, paths.size() > 0 ? paths.size() - 1 : 0);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            // Helpers already running carry on, and the shared counter spreads the remaining paths
            // over however many threads there are.
            break;
        }
    }
    work();
    // The helpers use this function's locals by reference, so they must be finished before the
    // slots are read or the function returns.
    for (std::thread& thread : threads) thread.join();
    std::vector<ProbeOutcome> outcomes;
    outcomes.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) outcomes.push_back({paths[i], std::move(*slots[i])});
    return outcomes;
}

ConvertSettings new_job_settings() {
    ConvertSettings settings;
    settings.output_format = OutputFormat::Mp4;
    settings.quality = 80;
    return settings;
}

void save_last_import_dir(service::SettingsCell& settings, const fs::path& path) {
    // For /videos/a.mp4 this gives /videos. A bare name such as a.mp4 has no parent and stays as
    // it is, and the folder test below then drops it.
    fs::path folder = is_folder(path) || !path.has_parent_path() ? path : path.parent_path();
    if (!is_folder(folder)) return;
    // Held over both the change and the save, so no other holder of this lock can alter the
    // settings between the two.
    RankedLock lock(settings.mutex, service::kSettingsLock);
    settings.value.last_import_dir = folder;
    if (auto saved = settings.value.save(); !saved) {
        log::warn(kLogTarget, "[Settings] Failed to save last_import_dir: {}", saved.error().to_string());
    }
}

std::vector<SwfInfo> add_files(AppState& state, const std::vector<fs::path>& paths, const PathProbe& probe) {
    std::vector<SwfInfo> added = probe_and_add(state, collect_input_paths(paths), probe);
    // The first path as given decides, even when it was filtered out or failed to probe; an empty
    // list leaves the remembered folder alone.
    if (!paths.empty()) save_last_import_dir(*state.settings, paths.front());
    return added;
}

Result<std::vector<SwfInfo>> add_folder(AppState& state, const fs::path& folder, const PathProbe& probe) {
    if (!is_folder(folder)) return fail(AppError::job(fmt::format("Not a directory: {}", text::path_display(folder))));
    std::vector<fs::path> found;
    if (auto scanned = scan_media_folder(folder, found); !scanned) return fail(scanned.error());
    // Directory iteration has no specified order; sorting gives the jobs a repeatable one.
    std::sort(found.begin(), found.end());
    std::vector<SwfInfo> added = probe_and_add(state, found, probe);
    save_last_import_dir(*state.settings, folder);
    return added;
}

std::string swf_infos_to_response(const std::vector<SwfInfo>& infos) {
    json::Ordered list = json::Ordered::array();
    // Taken by value, so the display form of the path replaces only the copy and not the caller's
    // record.
    for (SwfInfo shown : infos) {
        shown.file_path = text::path_display(shown.file_path);
        // A path made valid text cannot fail the writer.
        list.push_back(to_json_value(shown).value_or(json::Ordered()));
    }
    return json::dump_compact(list);
}

}  // namespace kavriconverter_lib::commands
