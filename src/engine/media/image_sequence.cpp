/*
 * Saves frames of 4-byte pixels as numbered image files in a folder made for one sequence.
 * image_sequence_folder comes first: it works out a name, claims it on disk and returns the path,
 * which the caller then passes to write_image_frame with an index for each frame. That function
 * checks the buffer size and branches on the format: PNG and TIFF are encoded straight to a path,
 * JPEG is encoded in memory and then written, and BMP is laid out here row by row. Nothing is
 * remembered between calls, so numbering and folder choice stay with the caller.
 */
#include "engine/media/image_sequence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/image/image_encode.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::encoder";
// Inclusive: the suffix 10000 is still tried, and the search fails only when that name is taken
// too.
constexpr int kMaxFolderSuffix = 10000;
constexpr std::size_t kJpegWriteBlock = 8192;

// Any stat failure reads as "absent", and links are followed, so a dangling link looks free here.
// That is tolerable because mkdir has the final word and answers EEXIST for it.
bool exists_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t expected_frame_bytes(std::uint32_t width, std::uint32_t height) {
    // width * height * 4 in 64-bit arithmetic, saturating.
    std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    // The product of two 32-bit numbers fits in 64 bits, so only the factor 4 can overflow. The
    // saturated result makes the size checks refuse the frame, where a wrapped one could let a
    // small buffer through.
    if (pixels > std::numeric_limits<std::uint64_t>::max() / 4) return std::numeric_limits<std::uint64_t>::max();
    return pixels * 4;
}

// Little-endian, as BMP fields require, whatever the byte order of the machine.
void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    // Lowest byte first: 54 is stored as 54, 0, 0, 0, and 0x12345678 as 78 56 34 12.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Status write_jpeg(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                  std::uint32_t height, std::uint8_t quality) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(AppError::encoder("JPEG output create failed: " + os_error_text(errno)));
    // A quality of 0 becomes 1 and 250 becomes 100, so the encoder receives only 1 to 100.
    int q = std::clamp<int>(quality, 1, 100);
    auto encoded = encode_jpeg(rgba, width, height, q);
    if (!encoded) {
        ::close(fd);
        return fail(AppError::encoder("JPEG encode failed: " + encoded.error().message()));
    }
    // The result is an errno value, 0 meaning success. The descriptor is handed over with this
    // call, so neither path below closes it.
    if (int e = write_all_and_close(fd, *encoded, kJpegWriteBlock); e != 0) {
        return fail(AppError::encoder("JPEG encode failed: " + os_error_text(e)));
    }
    return {};
}

}  // namespace

AppError encoder_io_error(std::error_code code) {
    return AppError::encoder(os_error_text(code));
}

// Six digits is a minimum width: 7 gives frame_000007.png, while 1234567 keeps all seven digits.
// Up to 999999 the names therefore sort in frame order.
std::string frame_file_name(std::uint32_t index, std::string_view extension) {
    return fmt::format("frame_{:06}.{}", index, extension);
}

Result<std::filesystem::path> image_sequence_folder(const std::filesystem::path& default_folder,
                                                    const std::optional<std::filesystem::path>& explicit_path,
                                                    const std::string& stem, OutputFormat format) {
    const std::string ext{extension(format)};
    const std::string default_name = fmt::format("{}_{}", stem, ext);

    std::filesystem::path candidate;
    if (!explicit_path) {
        candidate = default_folder / default_name;
    } else {
        std::error_code ec;
        // An existing directory is taken as it is even when its name has a dot, such as
        // "shots.v2"; without this test it would be read as a file name. The error_code overload
        // turns a failed lookup into "not a directory" instead of an exception.
        if (std::filesystem::is_directory(*explicit_path, ec) || !text::extension(*explicit_path)) {
            candidate = *explicit_path;
        } else {
            // A path that looks like a file only lends its folder and stem: "/out/clip.png" with
            // the extension png gives "/out/clip_png". A bare "clip.png" has no parent and lands
            // in the default folder.
            std::filesystem::path parent = explicit_path->parent_path();
            if (parent.empty()) parent = default_folder;
            std::string name_stem = text::file_stem(*explicit_path).value_or(stem);
            candidate = parent / fmt::format("{}_{}", name_stem, ext);
        }
    }

    // "D/frames/" names the folder frames in D, as "D/frames" does: its sibling is D/frames_1.
    std::string named = candidate.native();
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    std::filesystem::path parent = std::filesystem::path(named).parent_path();
    if (parent.empty()) parent = default_folder;
    std::string base_name = text::file_name(named).value_or(default_name);

    // Parents first; the last component is taken with an exclusive mkdir, so two writers
    // asking for the same name never share a folder.
    int suffix = 0;
    std::filesystem::path folder = candidate;
    bool parents_done = false;
    while (true) {
        // Suffix 0 stands for the plain name. Once it is taken, the scan goes upwards from the
        // current suffix and never returns to a lower one: with frames and frames_1 present,
        // frames_2 is tried.
        if (suffix > 0) {
            for (; suffix <= kMaxFolderSuffix; ++suffix) {
                folder = parent / fmt::format("{}_{}", base_name, suffix);
                if (!exists_at(folder)) break;
            }
            if (suffix > kMaxFolderSuffix) {
                return fail(AppError::encoder("Could not allocate a unique image-sequence folder"));
            }
        } else if (exists_at(folder)) {
            suffix = 1;
            continue;
        }
        if (!parents_done) {
            std::error_code ec;
            std::filesystem::path folder_parent = folder.parent_path();
            // Parents that already exist are no error for create_directories, whereas for the last
            // component an existing entry means the name is taken.
            if (!folder_parent.empty()) std::filesystem::create_directories(folder_parent, ec);
            if (ec) {
                return fail(AppError::encoder(fmt::format("Failed to create image sequence folder {}: {}",
                                                          text::path_display(folder),
                                                          os_error_text(ec.value()))));
            }
            parents_done = true;
        }
        if (::mkdir(folder.c_str(), 0777) == 0) break;
        // Saved at once, since the formatting calls below may change errno.
        int e = errno;
        // Only EEXIST leads to another name; other failures, such as a missing permission, end the
        // search.
        if (e != EEXIST) {
            return fail(AppError::encoder(
                fmt::format("Failed to create image sequence folder {}: {}", text::path_display(folder), os_error_text(e))));
        }
        ++suffix;  // taken meanwhile: move on to the next free name
    }
    log::info(kLogTarget, "[Encoder] Image sequence folder: {}", text::path_display(folder));
    return folder;
}

Status write_bmp(const std::filesystem::path& path, std::span<const std::uint8_t> frame, std::uint32_t width,
                 std::uint32_t height) {
    // The header holds 32-bit sizes: a layout they cannot describe is refused rather than
    // written with wrapped sizes (and a row buffer shorter than the row).
    const std::uint64_t wide_stride = (static_cast<std::uint64_t>(width) * 3u + 3u) & ~std::uint64_t{3};
    if (wide_stride * height + 54u > std::numeric_limits<std::uint32_t>::max()) {
        return fail(AppError::encoder(fmt::format("BMP image too large: {}x{}", width, height)));
    }
    // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets (15 + 3) & ~3
    // = 16. With a height of 2 the pixel data takes 32 bytes and the size field in the header
    // holds 86.
    const auto stride = static_cast<std::uint32_t>(wide_stride);
    const std::uint32_t data_size = stride * height;

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(AppError::io_errno(errno));
    std::array<std::uint8_t, 54> header{};
    header[0] = 'B';
    header[1] = 'M';
    put_u32(&header[2], data_size + 54u);
    put_u32(&header[6], 0);
    // Pixel data starts after the 14-byte file header and the 40-byte info header.
    put_u32(&header[10], 54);
    put_u32(&header[14], 40);
    put_u32(&header[18], width);
    // A positive height tells readers that the bottom row is stored first, which the row loop
    // below must match.
    put_u32(&header[22], height);
    put_u16(&header[26], 1);
    put_u16(&header[28], 24);
    put_u32(&header[30], 0);
    put_u32(&header[34], data_size);
    put_u32(&header[38], 2835);
    put_u32(&header[42], 2835);
    put_u32(&header[46], 0);
    put_u32(&header[50], 0);

    auto io_fail = [fd](std::error_code e) {
        ::close(fd);
        return fail(encoder_io_error(e));
    };
    if (auto w = platform::write_all(fd, header); !w) return io_fail(w.error());

    // Zeroed once and reused for each row. The padding bytes stay 0 because the loop writes only
    // the first 3 * width bytes.
    std::vector<std::uint8_t> row_buffer(stride, 0);
    const std::size_t frame_size = frame.size();
    // Going from the last row up also keeps missing pixels black: a short frame lacks its tail,
    // and those rows are written while the buffer still holds zeros. With a 2x2 frame of 12 bytes,
    // row 1 gets its first pixel and a black second one, then row 0 is filled completely. A
    // top-down order would repeat pixels of the row before.
    for (std::uint32_t r = height; r-- > 0;) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint64_t s = (static_cast<std::uint64_t>(r) * width + x) * 4u;
            if (s + 2 < frame_size) {
                // BMP stores blue, green, red, so the first and third source bytes change places;
                // the fourth is dropped.
                row_buffer[3 * static_cast<std::size_t>(x)] = frame[s + 2];
                row_buffer[3 * static_cast<std::size_t>(x) + 1] = frame[s + 1];
                row_buffer[3 * static_cast<std::size_t>(x) + 2] = frame[s];
            }
        }
        if (auto w = platform::write_all(fd, row_buffer); !w) return io_fail(w.error());
    }
    // Checked because some file systems report a failed write only on close.
    if (::close(fd) != 0) return fail(encoder_io_error(std::error_code(errno, std::generic_category())));
    return {};
}

Status write_image_frame(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                         const std::filesystem::path& folder, std::uint32_t index, OutputFormat format,
                         std::uint8_t quality) {
    const std::uint64_t expected = expected_frame_bytes(width, height);
    // Only a buffer that is too short is refused; extra bytes at the end pass this check.
    auto too_small = [&](std::string_view what) -> Status {
        return fail(AppError::encoder(fmt::format("{} frame too small: expected {} bytes, got {}", what, expected,
                                                  frame.size())));
    };
    switch (format) {
        case OutputFormat::TiffSeq: {
            if (frame.size() < expected) return too_small("TIFF");
            auto written = write_tiff_file(folder / frame_file_name(index, "tiff"), frame, width, height);
            if (!written) return fail(AppError::encoder("TIFF encode failed: " + written.error().message()));
            return {};
        }
        case OutputFormat::JpgSeq: {
            if (frame.size() < expected) return too_small("JPEG");
            return write_jpeg(folder / frame_file_name(index, "jpg"), frame, width, height, quality);
        }
        // No size check here, since write_bmp accepts a short frame.
        case OutputFormat::BmpSeq:
            return write_bmp(folder / frame_file_name(index, "bmp"), frame, width, height);
        // Any format without a case of its own is written as PNG, so a new sequence format needs
        // its own case above.
        default: {
            if (frame.size() < expected) return too_small("PNG");
            auto written = write_png_file(folder / frame_file_name(index, "png"), frame, width, height);
            if (!written) return fail(AppError::encoder("PNG encode failed: " + written.error().message()));
            return {};
        }
    }
}

}  // namespace kavriconverter_lib::engine
