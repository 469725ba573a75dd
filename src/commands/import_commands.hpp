// Importing files and folders as jobs: add_files and add_folder. The paths are filtered by
// extension, probed on one thread per core, 8 at the least (results kept in path order), added
// one by one, and the folder of the import is remembered as last_import_dir.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "commands/command_io.hpp"
#include "error.hpp"
#include "job.hpp"
#include "service/job_manager.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::commands {

struct AppState;

std::span<const CommandEntry> import_commands();

// Imports probe with one worker per core, and with at least this many.
inline constexpr std::size_t kMinParallelProbes = 8;
std::size_t probe_parallelism();

struct ProbeOutcome {
    std::filesystem::path path;
    Result<SwfInfo> info;
};

using PathProbe = std::function<Result<SwfInfo>(const std::filesystem::path&, const AppSettings&)>;

// The extension, lower-cased, is one of the ten input kinds (swf, exe, flv, avi, mp4, m4v,
// mkv, mov, wmv, webm).
bool is_import_candidate(const std::filesystem::path& path);

// The paths that exist (links followed; a folder passes) and are import candidates, in order.
std::vector<std::filesystem::path> collect_input_paths(const std::vector<std::filesystem::path>& paths);

// Appends every import candidate below `folder` (links to folders followed, each folder walked
// once however many links lead to it). A folder or entry that cannot be read ends the walk
// with its Io error.
Status scan_media_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& found);

// read_swf_info for swf and exe, else probe_media described as an SwfInfo.
Result<SwfInfo> probe_path(const std::filesystem::path& path, const AppSettings& settings);

// Probes the paths with at most `max_parallel` probes at once; the outcomes in path order.
std::vector<ProbeOutcome> probe_paths_parallel(const std::vector<std::filesystem::path>& paths,
                                               const AppSettings& settings, const PathProbe& probe = probe_path,
                                               std::size_t max_parallel = probe_parallelism());

// The settings every imported job starts with: mp4, quality 80, nothing else set.
ConvertSettings new_job_settings();

// Remembers the folder of `path` (the path itself when it is a folder, else its parent) as
// last_import_dir and saves the settings under their lock; a folder that does not exist changes
// nothing, a failed save is logged and the new value kept.
void save_last_import_dir(service::SettingsCell& settings, const std::filesystem::path& path);

// The import bodies; `probe` stands in for probe_path.
std::vector<SwfInfo> add_files(AppState& state, const std::vector<std::filesystem::path>& paths,
                               const PathProbe& probe = probe_path);
Result<std::vector<SwfInfo>> add_folder(AppState& state, const std::filesystem::path& folder,
                                        const PathProbe& probe = probe_path);

// A JSON array of the records. A path that is not valid UTF-8 is written with its bad bytes
// replaced, as get_jobs writes names: the jobs are already added, so the reply never fails.
std::string swf_infos_to_response(const std::vector<SwfInfo>& infos);

}  // namespace kavriconverter_lib::commands
