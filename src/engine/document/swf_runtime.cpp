#include "engine/document/swf_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "platform/child_process.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr int kMaxScannedTags = 2000;

bool has_swf_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && (bytes[0] == 'F' || bytes[0] == 'C' || bytes[0] == 'Z') && bytes[1] == 'W' &&
           bytes[2] == 'S';
}

// Any letter other than C or Z counts as uncompressed, so the signature has to be checked before
// this is called.
SwfCompression compression_of(std::uint8_t letter) {
    if (letter == 'C') return SwfCompression::Zlib;
    if (letter == 'Z') return SwfCompression::Lzma;
    return SwfCompression::Uncompressed;
}

// Reads until `out` holds `limit` bytes or the file ends; the error number, or 0.
int read_up_to(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
    // The limit is a total size, not an amount to add, so a second call with a higher limit
    // carries on after the bytes already held.
    while (out.size() < limit) {
        const std::size_t old = out.size();
        const std::size_t chunk = std::min<std::size_t>(limit - old, 1 << 20);
        out.resize(old + chunk);
        const auto n = platform::read_full(fd, std::span<std::uint8_t>(out.data() + old, chunk));
        // The vector grows before the read and is cut back to what arrived; after a failed read it
        // has its old size again.
        out.resize(old + n.value_or(0));
        if (!n) return n.error().value();
        if (*n < chunk) break;
    }
    return 0;
}

// DefineSound, SoundStreamHead and SoundStreamHead2: the tags that define sound.
bool defines_sound(std::uint16_t code) {
    switch (static_cast<swf::TagCode>(code)) {
        case swf::TagCode::DefineSound:
        case swf::TagCode::SoundStreamHead:
        case swf::TagCode::SoundStreamHead2: return true;
        default: return false;
    }
}

// Walk of the tag headers looking for a sound definition; no tag is decoded.
bool scan_for_sound(std::span<const std::uint8_t> d) {
    std::size_t pos = 0;
    for (int examined = 1;; ++examined) {
        const auto h = swf::read_tag_header(d, pos);
        if (!h) return false;
        if (defines_sound(h->code)) return true;
        const std::uint64_t next = std::uint64_t{pos} + h->header + h->length;
        if (next > d.size() || d.size() - next < 2) return false;
        if (examined == kMaxScannedTags) return false;
        pos = static_cast<std::size_t>(next);
    }
}

}  // namespace

std::uint32_t stage_pixels(std::int32_t min_twips, std::int32_t max_twips) {
    // Subtracting in 64 bits keeps extreme 32-bit bounds from overflowing. A pixel is 20 twips and
    // fractions are dropped: 0 to 11000 gives 550, and so does 0 to 11019.
    const std::int64_t extent = std::int64_t{max_twips} - min_twips;
    return extent <= 0 ? 0 : static_cast<std::uint32_t>(extent / 20);
}

std::expected<SwfFileBytes, std::string> read_swf_file_bytes(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are read.
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (auto reason = platform::not_regular_file_reason(st)) return std::unexpected(std::move(*reason));
    SwfFileBytes result;
    if (int e = read_up_to(file.get(), result.bytes, kHeaderSize); e != 0) return std::unexpected(os_error_text(e));
    if (result.bytes.size() == kHeaderSize && !has_swf_signature(result.bytes)) {
        result.header_only = true;
        return result;
    }
    // No SWF is larger than its biggest body and the header; the check reads nothing more.
    static constexpr std::size_t kMaxFileSize = swf::kMaxDecompressedSize + kHeaderSize;
    const auto too_large = [] { return fmt::format("file is larger than the {} byte limit of an SWF", kMaxFileSize); };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return std::unexpected(too_large());
    // Room for one byte more, so that the test for a file that grew never reallocates.
    result.bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    if (int e = read_up_to(file.get(), result.bytes, kMaxFileSize + 1); e != 0)
        return std::unexpected(os_error_text(e));
    if (result.bytes.size() > kMaxFileSize) return std::unexpected(too_large());  // grew while read
    return result;
}

Result<LoadedSwf> load_swf_bytes(std::vector<std::uint8_t> bytes) {
    if (bytes.size() <= 7) return fail(AppError::swf_parse("File too small to be a valid SWF"));
    if (!has_swf_signature(bytes)) return fail(AppError::swf_parse("Invalid SWF signature"));
    auto file = swf::decompress(bytes);
    if (!file) return fail(AppError::swf_parse(fmt::format("Failed to decompress SWF: {}", file.error())));
    bool has_audio = false;
    auto walked = swf::parse_each(*file, [&has_audio](swf::Tag&& tag) {
        has_audio = has_audio || defines_sound(tag.code);
    });
    if (!walked) return fail(AppError::swf_parse(fmt::format("Failed to parse SWF: {}", walked.error())));
    const swf::SwfHeader& h = file->header;
    LoadedSwf loaded;
    loaded.frame_rate = h.frame_rate / 256.0;
    loaded.width = stage_pixels(h.frame_size.x_min, h.frame_size.x_max);
    loaded.height = stage_pixels(h.frame_size.y_min, h.frame_size.y_max);
    loaded.frame_count = h.frame_count;
    loaded.has_audio = has_audio;
    loaded.compression = compression_of(bytes[0]);
    loaded.version = bytes[3];
    loaded.bytes = std::move(bytes);
    return loaded;
}

Result<SwfInfo> read_swf_info(const std::filesystem::path& path) {
    auto read = read_swf_file_bytes(path);
    if (!read) return fail(AppError::swf_parse(fmt::format("Failed to read file: {}", read.error())));
    const std::vector<std::uint8_t>& bytes = read->bytes;
    if (bytes.size() <= 7) return fail(AppError::swf_parse("File too small to be a valid SWF"));
    // `header_only` needs no test of its own: the eight bytes of a non-SWF file fail here on their
    // signature.
    auto file = swf::decompress(bytes);
    if (!file) return fail(AppError::swf_parse(fmt::format("Failed to decompress SWF: {}", file.error())));

    const swf::SwfHeader& h = file->header;
    SwfInfo info;
    info.id = new_uuid_v4();
    info.file_path = path;
    info.file_name = text::utf8_lossy(text::file_name(path).value_or(""));
    // The size as stored on disk, before decompression.
    info.file_size = bytes.size();
    info.width = stage_pixels(h.frame_size.x_min, h.frame_size.x_max);
    info.height = stage_pixels(h.frame_size.y_min, h.frame_size.y_max);
    info.fps = h.frame_rate / 256.0;
    info.total_frames = h.frame_count;
    info.version = h.version;
    info.has_audio = scan_for_sound(file->tag_data);
    // A rate of zero would divide by zero, so such a file gets a duration of 0; 120 frames at 24
    // per second give 5 seconds.
    info.duration_secs = info.fps > 0 ? info.total_frames / info.fps : 0.0;
    return info;
}

}  // namespace kavriconverter_lib::engine
