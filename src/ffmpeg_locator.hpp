// Finding the FFmpeg executable, and the ffprobe beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavriconverter_lib {

// Environment variable naming a development checkout whose 3rd/ffmpeg/ holds FFmpeg.
inline constexpr const char* kDevDirEnvVar = "KAVRI_DEV_DIR";

// The FFmpeg executable to run. The first candidate that exists (metadata readable, links
// followed; a folder counts) wins:
//   1. `configured` (the settings' ffmpeg_path), returned exactly as given;
//   2. <folder of the running executable>/3rd/ffmpeg/ffmpeg;
//   3. $KAVRI_DEV_DIR/3rd/ffmpeg/ffmpeg when the variable is set and valid UTF-8;
//   4. the bare name "ffmpeg" (resolved on PATH when started; not tested).
// Never fails, creates nothing, logs nothing, caches nothing.
std::filesystem::path find_ffmpeg(const std::optional<std::filesystem::path>& configured);

// The same search with the executable path and the development-folder value given.
std::filesystem::path find_ffmpeg_from(const std::optional<std::filesystem::path>& configured,
                                       const std::optional<std::filesystem::path>& executable,
                                       const std::optional<std::string>& dev_dir);

// "ffprobe" in the folder of an FFmpeg path: the bare name "ffprobe" for a bare name, and
// "./ffprobe" for a path without any parent (empty, or the root).
std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg);

}  // namespace kavriconverter_lib
