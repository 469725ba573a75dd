/*
 * Writes RGBA pixels out as PNG and TIFF files and compresses them to JPEG bytes in memory. The
 * two file writers open and truncate the target themselves, let libpng or libtiff produce the
 * data, and then close the descriptor on both success and failure. TIFF output goes through
 * callbacks that share one TiffSink, so a write error met deep inside libtiff can be reported once
 * control is back in write_tiff_file. encode_jpeg touches no file; write_all_and_close can put
 * finished bytes on a descriptor that the caller has opened.
 */
#include "engine/image/image_encode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/child_process.hpp"

namespace kavriconverter_lib::engine {

namespace {

// The system's own text, as the codec reports an I/O failure: "Is a directory (os error 21)".
AppError os_error(int errno_value) { return AppError::other(os_error_text(errno_value)); }

// O_TRUNC empties an existing file at once, so a later encoding failure does not leave the old
// content in place. O_CLOEXEC keeps the descriptor from being inherited by programs this process
// executes. Returns -1 with errno set on failure.
int open_for_writing(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// --- TIFF over a descriptor, with the codec's messages collected per handle -------------

struct TiffSink {
    int fd = -1;
    // Stays 0 until a write fails. The errno value outranks `message` when the final error is
    // chosen.
    int write_errno = 0;
    std::string message;
};

// The descriptor is opened write-only, so a read request is answered with failure.
tsize_t tiff_read(thandle_t, tdata_t, tsize_t) { return -1; }

// All or nothing: either the full size is reported or -1, with the errno value kept in the sink
// because libtiff's return value cannot carry it.
tsize_t tiff_write(thandle_t handle, tdata_t data, tsize_t size) {
    auto* sink = static_cast<TiffSink*>(handle);
    auto written = platform::write_all(sink->fd, std::span(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
    if (!written) {
        sink->write_errno = written.error().value();
        return -1;
    }
    return size;
}

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* sink = static_cast<TiffSink*>(handle);
    off_t result = ::lseek(sink->fd, static_cast<off_t>(offset), whence);
    return result < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(result);
}

int tiff_close(thandle_t) { return 0; }  // the descriptor is closed (and checked) by the caller

// A failed fstat is reported as size 0, since this callback has no error value of its own.
toff_t tiff_size(thandle_t handle) {
    auto* sink = static_cast<TiffSink*>(handle);
    struct stat st {};
    return ::fstat(sink->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Returning 0 tells libtiff that the file cannot be memory-mapped.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// Keeps only the first message, since later ones are often consequences of it. Text beyond 511
// characters is cut by the buffer. Returning 1 marks the message as handled, so libtiff does not
// pass it on to its global handler.
int tiff_error_handler(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* sink = static_cast<TiffSink*>(user);
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    if (sink->message.empty()) {
        if (module != nullptr && *module != '\0') sink->message = std::string(module) + ": ";
        sink->message += buffer;
    }
    return 1;
}

// Warnings are dropped; the 1 keeps them from the global handler too.
int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

// Takes over the descriptor: it is closed even after a failed write. A block of 0 means one single
// write; 10 bytes with a block of 4 go out as 4, 4 and 2.
int write_all_and_close(int fd, std::span<const std::uint8_t> bytes, std::size_t block) {
    int error = 0;
    const std::size_t step = block == 0 ? bytes.size() : block;
    for (std::size_t done = 0; done < bytes.size() && error == 0; done += step) {
        auto written = platform::write_all(fd, bytes.subspan(done, std::min(step, bytes.size() - done)));
        if (!written) error = written.error().value();
    }
    // The first error wins: a close failure is recorded only when the writes succeeded.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

Status write_png_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height) {
    // The row stride is passed to libpng as a signed 32-bit number. A width of 536870911 gives
    // 2147483644 and passes; 536870912 gives 2147483648 and is refused before the file is touched.
    if (static_cast<std::uint64_t>(width) * 4 > 0x7FFFFFFF) return fail(AppError::other("Image width is too large"));
    int fd = open_for_writing(path);
    if (fd < 0) return fail(os_error(errno));
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(os_error(e));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    int ok = png_image_write_to_stdio(&image, file, 0, rgba.data(), static_cast<png_int_32>(width) * 4, nullptr);
    std::string message = ok ? std::string() : std::string(image.message);
    png_image_free(&image);
    int flush_errno = 0;
    // Buffered data may fail only here. The stream's error flag can be set without a useful errno,
    // in which case EIO stands in.
    if (std::fflush(file) != 0 || std::ferror(file)) flush_errno = errno != 0 ? errno : EIO;
    // fclose also closes the descriptor taken over by fdopen, so there is no separate close on
    // this path.
    int close_result = std::fclose(file);
    int close_errno = errno;
    if (!ok) return fail(AppError::other(message));
    if (flush_errno != 0) return fail(os_error(flush_errno));
    if (close_result != 0) return fail(os_error(close_errno));
    return {};
}

Status write_tiff_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                       std::uint32_t height) {
    TiffSink sink;
    sink.fd = open_for_writing(path);
    if (sink.fd < 0) return fail(os_error(errno));

    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error_handler, &sink);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning_handler, &sink);
    TIFF* tiff = TIFFClientOpenExt(path.c_str(), "w", &sink, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                   tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);

    bool ok = tiff != nullptr;
    if (ok) {
        // Declares the fourth sample as straight alpha, so readers do not take the colours as
        // premultiplied.
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        // The chain stops at the first field that is refused. The strip size comes last because
        // libtiff derives it from the row size, which depends on the fields set before it.
        ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4) && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
             TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra) &&
             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        for (std::uint32_t row = 0; ok && row < height; ++row) {
            // libtiff takes a non-const buffer but does not modify it when writing.
            auto* line = const_cast<std::uint8_t*>(rgba.data() + row * row_bytes);
            ok = TIFFWriteScanline(tiff, line, row, 0) == 1;
        }
        // TIFFClose returns no result, so the flush is where a failure to write the remaining data
        // and the directory is noticed.
        if (ok) ok = TIFFFlush(tiff) == 1;
        TIFFClose(tiff);
    }
    // Must follow TIFFClose, which may still use the descriptor through the callbacks.
    int close_errno = ::close(sink.fd) != 0 ? errno : 0;
    if (!ok) {
        if (sink.write_errno != 0) return fail(os_error(sink.write_errno));
        return fail(AppError::other(sink.message.empty() ? std::string("TIFF write failed") : sink.message));
    }
    if (close_errno != 0) return fail(os_error(close_errno));
    return {};
}

Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                              std::uint32_t height, int quality) {
    // The JPEG format's own limit; also keeps the int arithmetic of the codec's interface exact.
    if (width > 65500 || height > 65500) {
        return fail(AppError::other("Maximum supported image dimension is 65500 pixels"));
    }
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) return fail(AppError::other(tjGetErrorStr2(nullptr)));
    // Starting from null lets turbojpeg allocate the output buffer itself, which then has to be
    // released with tjFree.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // TJPF_RGBX reads four bytes per pixel and ignores the fourth: alpha is dropped.
    int rc = tjCompress2(handle, rgba.data(), static_cast<int>(width), static_cast<int>(width) * 4,
                         static_cast<int>(height), TJPF_RGBX, &out, &out_size, TJSAMP_420, quality, 0);
    if (rc != 0) {
        // Copied before tjDestroy, because the text belongs to the handle.
        std::string message = tjGetErrorStr2(handle);
        tjFree(out);
        tjDestroy(handle);
        return fail(AppError::other(message));
    }
    std::vector<std::uint8_t> bytes(out, out + out_size);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

}  // namespace kavriconverter_lib::engine
