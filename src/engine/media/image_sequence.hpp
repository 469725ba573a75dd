// Image-sequence output: the per-sequence folder (never an existing one) and one numbered
// frame file per call, as PNG, JPEG, TIFF or the program's own 24-bit BMP.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "error.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// A newly created folder for the frames of one sequence: "{stem}_{ext}" in the default
// folder, or as the explicit path says; an existing folder is never reused ("_1", "_2", ...).
Result<std::filesystem::path> image_sequence_folder(const std::filesystem::path& default_folder,
                                                    const std::optional<std::filesystem::path>& explicit_path,
                                                    const std::string& stem, OutputFormat format);

// "frame_{:06}.{ext}".
std::string frame_file_name(std::uint32_t index, std::string_view extension);

// Writes (or overwrites) one frame file in `folder`. `quality` is used by JPEG only.
Status write_image_frame(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                         const std::filesystem::path& folder, std::uint32_t index, OutputFormat format,
                         std::uint8_t quality);

// The program's own BMP layout: 54-byte header, 24-bit rows bottom-up, padded to 4 bytes.
// A short frame leaves its missing pixels black.
Status write_bmp(const std::filesystem::path& path, std::span<const std::uint8_t> frame, std::uint32_t width,
                 std::uint32_t height);

// An operating-system I/O error as an Encoder error carrying its display text.
AppError encoder_io_error(std::error_code code);

}  // namespace kavriconverter_lib::engine
