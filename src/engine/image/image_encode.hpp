// Still-image encoders for the image-sequence writer: PNG (libpng), JPEG (turbojpeg) and
// TIFF (libtiff). Each writes one file; the error message is the codec's or system's text
// (the caller adds its own prefix). A failed final flush or close is an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error.hpp"

namespace kavriconverter_lib::engine {

// RGBA 8-bit, rows top to bottom, `rgba` holds at least width * height * 4 bytes.
// Errors are AppError::other with the codec's or the system's error text.
Status write_png_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height);
Status write_tiff_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height);

// Encodes RGBA pixels as a JPEG (alpha dropped) at quality 1..100.
Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height, int quality);

// Writes `bytes` to an open descriptor in blocks of `block` bytes, then closes it; any write
// or close failure is returned as the errno value.
int write_all_and_close(int fd, std::span<const std::uint8_t> bytes, std::size_t block);

}  // namespace kavriconverter_lib::engine
