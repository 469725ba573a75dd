// Opening SWF files: the checked, fully parsed load (`load_swf_bytes`) and the cheap file
// description for imports (`read_swf_info`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/swf/swf_types.hpp"
#include "error.hpp"
#include "job.hpp"

namespace kavriconverter_lib::engine {

using SwfCompression = swf::Compression;

struct LoadedSwf {
    std::vector<std::uint8_t> bytes;  // the file's bytes as handed in (still compressed if they were)
    double frame_rate = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_count = 0;
    bool has_audio = false;
    SwfCompression compression = SwfCompression::Uncompressed;
    std::uint8_t version = 0;
};

// Checks, decompresses and parses the whole file (tag by tag, none held); the bytes end up in
// the record.
Result<LoadedSwf> load_swf_bytes(std::vector<std::uint8_t> bytes);

// Describes an SWF file on disk without decoding any tag.
Result<SwfInfo> read_swf_info(const std::filesystem::path& path);

// Stage size in pixels from the stage rectangle (twips); a negative extent gives 0.
std::uint32_t stage_pixels(std::int32_t min_twips, std::int32_t max_twips);

// The bytes of a file that should be an SWF. When the file has at least 8 bytes and they carry
// no SWF signature, only those 8 bytes are read (`header_only`), so that a large non-SWF file is
// never loaded; decompressing them gives the parser's signature error.
struct SwfFileBytes {
    std::vector<std::uint8_t> bytes;
    bool header_only = false;
};

// Only regular files are read (a FIFO or device is refused at once, "not a regular file"); a
// file larger than the 1 GiB body ceiling plus the header is refused before it is read. Fails
// otherwise with the system's error text ("No such file or directory (os error 2)").
std::expected<SwfFileBytes, std::string> read_swf_file_bytes(const std::filesystem::path& path);

}  // namespace kavriconverter_lib::engine
