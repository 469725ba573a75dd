/*
 * Decodes JPEG, PNG and TIFF data held in memory into 8-bit RGBA, four bytes per pixel without row
 * padding, and reads the size of JPEG and PNG images without decoding their pixels. The leading
 * bytes choose the format, and a dispatcher hands the data to one decoder. Each decoder learns the
 * dimensions first and checks them against kMaxImageAllocation before it allocates the pixels.
 * Failures come back as text: the PNG and TIFF libraries report through callbacks into a state
 * object that lives for one call, while the JPEG library is asked for its last message.
 */
#include "engine/image/image_decode.hpp"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <limits>

namespace kavriconverter_lib::engine {

namespace {

std::unexpected<std::string> error(std::string text) { return std::unexpected<std::string>(std::move(text)); }

std::string too_large(std::uint64_t width, std::uint64_t height) {
    return fmt::format("image of {}x{} pixels exceeds the {} byte allocation limit", width, height,
                       kMaxImageAllocation);
}

// ---------------------------------------------------------------------------------------------
// JPEG

struct JpegFrameInfo {
    bool found = false;
    bool progressive = false;
    std::uint32_t components = 0;
    std::size_t scan_offset = 0;  // where the first scan header starts; 0 when there is none
};

// Walks the marker segments up to the first scan: the frame header (to estimate the decoder's
// own buffers: a progressive image keeps every coefficient in memory) and where the
// entropy-coded data begins.
JpegFrameInfo scan_jpeg_frame(std::span<const std::uint8_t> b) {
    JpegFrameInfo info;
    // Starts behind the two-byte start-of-image marker, which the caller's data is expected to
    // have; input under six bytes never enters the loop.
    std::size_t pos = 2;
    while (pos + 4 <= b.size()) {
        if (b[pos] != 0xFF) break;
        const std::uint8_t marker = b[pos + 1];
        // Several FF bytes may pad a marker. Moving by one byte lets the second FF be tried as the
        // start of the real marker.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        // These markers (TEM, SOI and the restart markers) stand alone without a length field, so
        // reading one would misplace the walk.
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD9) break;
        if (marker == 0xDA) {
            info.scan_offset = pos;
            break;
        }
        // Big-endian, and the length counts its own two bytes but not the marker: FF E0 00 10
        // gives 16, so the next marker is at pos + 18.
        const std::size_t length = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
        // C4, C8 and CC lie within the frame header range but are the Huffman table, a reserved
        // code and the arithmetic conditioning table.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && !info.found) {
            info.found = true;
            // The progressive frame types are C2, C6, CA and CE, which share the low bits 10;
            // baseline C0 ends in 00 and extended C1 in 01.
            info.progressive = (marker & 0x03) == 0x02;
            // The component count follows marker (2), length (2), precision (1), height (2) and
            // width (2), hence offset 9. If the data ends before it, the count stays 0 and the
            // caller assumes one.
            if (pos + 9 < b.size()) info.components = b[pos + 9];
        }
        // A length below 2 cannot even cover its own field, so the segment chain is broken and the
        // walk ends with what it has found.
        if (length < 2) break;
        pos += 2 + length;
    }
    return info;
}

// Every 8x8 block of a scan takes at least one bit of entropy-coded data (two in a sequential
// scan); data holding less than a bit per eight blocks cannot be the image the header declares.
constexpr std::uint64_t kMinJpegBlocksPerByte = 64;

struct TjHandle {
    // May be null when the library cannot create a decompressor; users of this type test it before
    // the first call, and the destructor accepts it.
    tjhandle handle = tjInitDecompress();
    ~TjHandle() {
        if (handle != nullptr) tjDestroy(handle);
    }
};

struct JpegHeader {
    int width = 0;
    int height = 0;
    int colorspace = 0;
};

// Reads the JPEG header and refuses, before anything is allocated, an image beyond the
// allocation limit or one whose declared size cannot come from the data present.
std::expected<JpegHeader, std::string> read_jpeg_header(tjhandle handle, std::span<const std::uint8_t> bytes) {
    // `unsigned long` has only 32 bits on some platforms, and the casts to it here and in
    // decode_jpeg would otherwise cut the size.
    if (bytes.size() > std::numeric_limits<unsigned long>::max()) return error("JPEG data too large");
    auto* data = const_cast<unsigned char*>(bytes.data());
    JpegHeader header;
    int subsamp = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(bytes.size()), &header.width, &header.height,
                            &subsamp, &header.colorspace) != 0)
        return error(fmt::format("JPEG decoding failed: {}", tjGetErrorStr2(handle)));
    if (header.width <= 0 || header.height <= 0) return error("JPEG image has no pixels");
    const auto w = static_cast<std::uint64_t>(header.width);
    const auto h = static_cast<std::uint64_t>(header.height);
    // The RGBA output; for progressive images the coefficient memory is added below.
    std::uint64_t needed = w * h * 4;
    const JpegFrameInfo frame = scan_jpeg_frame(bytes);
    // Partial blocks at the right and bottom edges count as whole ones: 17x9 pixels make 3 * 2 = 6
    // blocks.
    const std::uint64_t blocks = ((w + 7) / 8) * ((h + 7) / 8);
    // A block keeps 64 coefficients of two bytes, so 128 bytes per component. A 1000x1000 image
    // with three components has 15625 blocks and adds 6,000,000 bytes to the 4,000,000 of output.
    if (frame.progressive) needed += std::uint64_t{std::max<std::uint32_t>(frame.components, 1)} * blocks * 128;
    if (needed > kMaxImageAllocation) return error(too_large(w, h));
    // Without a scan header the count is 0, which the next test refuses for any image. Otherwise
    // it runs from the scan marker to the end of the data, so it errs on the generous side.
    const std::uint64_t scan_bytes = frame.scan_offset == 0 ? 0 : bytes.size() - frame.scan_offset;
    // 8000x8000 pixels are 1,000,000 blocks and need at least 15,625 bytes from the first scan on.
    if (scan_bytes * kMinJpegBlocksPerByte < blocks)
        return error(fmt::format("JPEG data of {} bytes is too short for {}x{} pixels", bytes.size(), w, h));
    return header;
}

ImageResult decode_jpeg(std::span<const std::uint8_t> bytes) {
    TjHandle tj;
    if (tj.handle == nullptr) return error(fmt::format("JPEG decoder unavailable: {}", tjGetErrorStr2(nullptr)));
    auto header = read_jpeg_header(tj.handle, bytes);
    if (!header) return std::unexpected(header.error());
    const int width = header->width;
    const int height = header->height;
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());

    // TurboJPEG does not convert CMYK or YCCK to RGB, so these are fetched as CMYK and converted
    // below. Both pixel formats take four bytes, so one buffer size serves either.
    const bool cmyk = header->colorspace == TJCS_CMYK || header->colorspace == TJCS_YCCK;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // Warnings (a missing end marker, data cut short, stray bytes) leave what libjpeg recovered,
    // as ordinary viewers show it; only errors fail.
    const int flags = TJFLAG_LIMITSCANS | TJFLAG_ACCURATEDCT;
    // The pitch of 0 means rows packed at width * 4 bytes, which is how the buffer is sized.
    if (tjDecompress2(tj.handle, data, size, rgba.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0 &&
        tjGetErrorCode(tj.handle) != TJERR_WARNING)
        return error(fmt::format("JPEG decoding failed: {}", tjGetErrorStr2(tj.handle)));
    if (cmyk) {
        // Stored inverted, as JPEG encoders write CMYK, so each channel times K gives the colour.
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            // K sits in the slot that becomes alpha, so it is read before the 255 below replaces
            // it. Adding 127 rounds to nearest: a channel of 200 with K 128 gives (25600 + 127) /
            // 255 = 100, and K 255 leaves the channel unchanged.
            const unsigned k = rgba[i + 3];
            rgba[i + 0] = static_cast<std::uint8_t>((rgba[i + 0] * k + 127) / 255);
            rgba[i + 1] = static_cast<std::uint8_t>((rgba[i + 1] * k + 127) / 255);
            rgba[i + 2] = static_cast<std::uint8_t>((rgba[i + 2] * k + 127) / 255);
            rgba[i + 3] = 255;
        }
    }
    return RgbaImage{std::move(rgba), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::expected<ImageSize, std::string> jpeg_size(std::span<const std::uint8_t> bytes) {
    TjHandle tj;
    if (tj.handle == nullptr) return error(fmt::format("JPEG decoder unavailable: {}", tjGetErrorStr2(nullptr)));
    // Goes through the same checks as decode_jpeg, so an image refused there for its declared size
    // gets no size here either.
    auto header = read_jpeg_header(tj.handle, bytes);
    if (!header) return std::unexpected(header.error());
    return ImageSize{static_cast<std::uint32_t>(header->width), static_cast<std::uint32_t>(header->height)};
}

// PNG: the IHDR chunk that must follow the signature.
std::expected<ImageSize, std::string> png_size(std::span<const std::uint8_t> b) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    };
    // 24 bytes cover the signature (8), chunk length (4), chunk type (4), width (4) and height
    // (4). The length test has to come first because the comparison reads up to byte 16.
    if (b.size() < 24 || !std::equal(b.begin() + 12, b.begin() + 16, "IHDR")) return error("PNG header is missing");
    const ImageSize size{be32(16), be32(20)};
    if (size.width == 0 || size.height == 0) return error("PNG image has no pixels");
    // Only the RGBA output is weighed here; png_decode_into also counts libpng's row buffers and
    // is therefore slightly stricter.
    if (!rgba_size_within_limit(size.width, size.height)) return error(too_large(size.width, size.height));
    return size;
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngState {
    // A view only: the caller's bytes must stay alive until decoding ends. This object holds
    // everything with a destructor, so that a longjmp through png_decode_into leaks nothing.
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
    std::string error;
    RgbaImage image;
    // One pointer per image row into `image.rgba`, so that buffer must not be resized once these
    // are filled.
    std::vector<png_bytep> rows;
};

// libpng requires that an error handler does not return. The message is saved first, then control
// jumps to the setjmp in png_decode_into, which returns false.
[[noreturn]] void png_error_handler(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    state->error = message != nullptr ? message : "unknown PNG error";
    png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on.
void png_warning_handler(png_structp, png_const_charp) {}

void png_read_handler(png_structp png, png_bytep out, png_size_t count) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    // `pos` never passes the end, so the subtraction cannot wrap. png_error does not return, which
    // keeps the copy below from running on short data.
    if (count > state->data.size() - state->pos) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, state->data.data() + state->pos, count);
    state->pos += count;
}

// Holds only trivially destructible locals: a longjmp out of libpng must skip no destructor.
bool png_decode_into(png_structp png, png_infop info, PngState* state) {
    // Returns 0 on the first pass and nonzero after an error in any libpng call below. That path
    // reads no local variable, since values changed after setjmp would be indeterminate.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, state, png_read_handler);
    // Lifts libpng's default cap of a million pixels per side; the limit that counts is the memory
    // check below.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    // Bounds the memory a single chunk may claim, which the pixel dimensions say nothing about.
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(kMaxImageAllocation));
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0) png_error(png, "PNG image has no pixels");
    // The output plus libpng's two buffers of one stored row (current and previous).
    const int channels = png_get_channels(png, info);
    // Bits rounded up to whole bytes plus the filter byte in front of each row: ten 1-bit grey
    // pixels give 17 / 8 + 1 = 3 bytes.
    const std::uint64_t stored_row = (std::uint64_t{width} * channels * bit_depth + 7) / 8 + 1;
    if (!rgba_size_within_limit(width, height) ||
        std::uint64_t{width} * height * 4 + 2 * stored_row > kMaxImageAllocation) {
        // This is not raised through png_error, so the message has to be stored by hand for
        // decode_png to report.
        state->error = too_large(width, height);
        return false;
    }
    // The transformations requested from here to the filler together bring every colour type to
    // 8-bit RGBA. A 4-bit grey image without tRNS, for example, is widened to 8 bits, copied to
    // three channels and given an alpha of 255.
    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (bit_depth == 16) png_set_scale_16(png);
    if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Only images without any transparency need the filler; those with an alpha channel or a tRNS
    // chunk already have a fourth byte.
    if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Has to be requested before the info update; png_read_image then runs all the passes of an
    // interlaced image itself.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers are spaced width * 4 bytes apart, so a longer row from libpng would run
    // into the next one or past the buffer.
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected PNG row layout");

    state->image.width = width;
    state->image.height = height;
    state->image.rgba.resize(std::size_t{width} * height * 4);
    state->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) state->rows[y] = state->image.rgba.data() + std::size_t{y} * width * 4;
    png_read_image(png, state->rows.data());
    return true;
}

ImageResult decode_png(std::span<const std::uint8_t> bytes) {
    PngState state;
    state.data = bytes;
    // The state is registered as the error pointer, which is where png_error_handler finds it; the
    // read callback gets it separately in png_decode_into.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_error_handler, png_warning_handler);
    if (png == nullptr) return error("PNG decoder unavailable");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return error("PNG decoder unavailable");
    }
    const bool ok = png_decode_into(png, info, &state);
    // Reached after success and after a longjmp alike, because png_decode_into returns normally in
    // both cases.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return error(fmt::format("PNG decoding failed: {}", state.error));
    // A member of a local is not moved implicitly on return, so without the move the pixels would
    // be copied.
    return std::move(state.image);
}

// ---------------------------------------------------------------------------------------------
// TIFF

struct TiffSource {
    std::span<const std::uint8_t> data;
    // May lie beyond the end of the data, since tiff_seek does not check it; tiff_read then
    // delivers 0 bytes.
    toff_t pos = 0;
    std::string error;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count) {
    auto* src = static_cast<TiffSource*>(handle);
    // Testing the position before subtracting keeps the remaining size from wrapping.
    if (count <= 0 || src->pos >= src->data.size()) return 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), src->data.size() - src->pos);
    std::memcpy(out, src->data.data() + src->pos, n);
    src->pos += n;
    return static_cast<tmsize_t>(n);
}

// The data is opened for reading only, so a write reports that nothing was written.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* src = static_cast<TiffSource*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = src->pos;
    else if (whence == SEEK_END) base = src->data.size();
    else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
    // Offsets are unsigned, so a sum past 64 bits would wrap to a small position. It is refused
    // and the position stays as it was.
    if (offset > std::numeric_limits<std::uint64_t>::max() - base) return static_cast<toff_t>(-1);
    src->pos = base + offset;
    return src->pos;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff uses the read and seek procedures.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error_handler(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* src = static_cast<TiffSource*>(user);
    // Only the first message is kept, as later ones are often just consequences of it. The buffer
    // cuts it to 511 characters.
    if (src->error.empty()) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        src->error = module != nullptr ? fmt::format("{}: {}", module, buffer) : std::string(buffer);
    }
    // A return of 1 marks the error as handled, so libtiff does not pass it on to its global
    // handlers.
    return 1;
}

int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::uint8_t float_to_byte(double v) {
    // Written as a negated comparison because every comparison with NaN is false; `v <= 0.0` would
    // let NaN through.
    if (!(v > 0.0)) return 0;  // NaN too
    if (v >= 1.0) return 255;
    // Rounds to nearest: 0.5 gives 127.5 and so 128.
    return static_cast<std::uint8_t>(std::lround(v * 255.0));
}

// Grey, grey+alpha, RGB or RGBA with 32- or 64-bit float samples in contiguous strips; samples
// are clamped to 0..1. The RGBA interface of libtiff has no floating-point path.
bool read_float_tiff(TIFF* tif, std::uint32_t width, std::uint32_t height, RgbaImage& image) {
    std::uint16_t bits = 0, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // This tag has no default, so a file without it cannot be interpreted and is refused.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return false;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
    const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    if ((bits != 32 && bits != 64) || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif) || !(grey || rgb))
        return false;
    const std::size_t row_samples = std::size_t{width} * spp;
    // The row buffer is sized from the tags read here; if libtiff computes another row length,
    // TIFFReadScanline could write past it.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != row_samples * (bits / 8)) return false;
    // The budget covers the RGBA output and the one row of float samples held at a time.
    if (std::uint64_t{width} * height * 4 + row_samples * (bits / 8) > kMaxImageAllocation) return false;
    std::vector<std::uint8_t> row(row_samples * (bits / 8));
    image.width = width;
    image.height = height;
    image.rgba.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) != 1) return false;
        // Copies the sample out with memcpy, since the byte buffer cannot be read directly as
        // float or double without breaking the aliasing rules.
        auto sample = [&](std::size_t i) {
            if (bits == 32) {
                float f;
                std::memcpy(&f, row.data() + i * 4, 4);
                return double{f};
            }
            double d;
            std::memcpy(&d, row.data() + i * 8, 8);
            return d;
        };
        std::uint8_t* out = image.rgba.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
            const std::size_t base = std::size_t{x} * spp;
            if (grey) {
                out[0] = out[1] = out[2] = float_to_byte(sample(base));
                // A second sample is taken as alpha; plain grey is opaque.
                out[3] = spp == 2 ? float_to_byte(sample(base + 1)) : 255;
            } else {
                for (int c = 0; c < 3; ++c) out[c] = float_to_byte(sample(base + c));
                out[3] = spp == 4 ? float_to_byte(sample(base + 3)) : 255;
            }
        }
    }
    return true;
}

ImageResult decode_tiff(std::span<const std::uint8_t> bytes) {
    TiffSource src;
    src.data = bytes;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return error("TIFF decoder unavailable");
    // Limits each single allocation inside libtiff, whose sizes come from tags in the file.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxImageAllocation));
    // Handlers are set per open file instead of globally, so each decode collects messages in its
    // own `src`.
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error_handler, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning_handler, &src);
    // 'm': never memory-map; the bytes are read through the procedures above.
    TIFF* tif = TIFFClientOpenExt("memory", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                  tiff_map, tiff_unmap, options);
    // The options are only needed during the open call, so they are freed before its result is
    // tested.
    TIFFOpenOptionsFree(options);
    // Prefers the message libtiff reported and uses the fallback only if there was none.
    auto failed = [&](std::string_view fallback) {
        return error(fmt::format("TIFF decoding failed: {}", src.error.empty() ? std::string(fallback) : src.error));
    };
    if (tif == nullptr) return failed("cannot open TIFF data");
    // Closes the file on every return below. It is declared after `src` and so destroyed before
    // it, which matters because closing may still call the procedures that use `src`.
    struct Closer {
        TIFF* tif;
        ~Closer() { TIFFClose(tif); }
    } closer{tif};

    std::uint32_t width = 0, height = 0;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1)
        return failed("missing image size");
    if (width == 0 || height == 0) return failed("TIFF image has no pixels");
    if (!rgba_size_within_limit(width, height)) return error(too_large(width, height));
    // Preset to the default for files without the tag; only IEEE float takes the separate path
    // below.
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (sample_format == SAMPLEFORMAT_IEEEFP) {
        RgbaImage image;
        if (!read_float_tiff(tif, width, height, image)) return failed("unsupported floating-point TIFF layout");
        return image;
    }
    char message[1024] = {};
    if (TIFFRGBAImageOK(tif, message) != 1) return failed(message);

    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // A recorded error fails the image even if the call itself reports success, so partly decoded
    // pixels are not returned. The orientation argument puts the top row first.
    if (TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) != 1 || !src.error.empty())
        return failed("cannot read TIFF pixels");

    // The RGBA interface gives premultiplied colours when the image has an alpha sample.
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    // Only the first extra sample is considered, and only if it is declared as alpha, associated
    // or not; other extra samples leave the colours untouched.
    const bool has_alpha = TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types) == 1 &&
                           extra_count > 0 && extra_types != nullptr &&
                           (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.rgba.resize(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];
        std::uint8_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
        const std::uint8_t a = TIFFGetA(p);
        // At alpha 255 the premultiplied and plain colours are equal, so opaque pixels skip the
        // division.
        if (has_alpha && a != 255) {
            auto unmultiply = [a](std::uint8_t c) {
                // Undoes the multiplication with rounding: 64 at alpha 128 gives (16320 + 64) /
                // 128 = 128. Alpha 0 would divide by zero and has no colour left, so it gives 0; a
                // colour above its alpha, such as 200 at 100, is capped at 255.
                return a == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(std::min(255u, (c * 255u + a / 2u) / a));
            };
            r = unmultiply(r);
            g = unmultiply(g);
            b = unmultiply(b);
        }
        image.rgba[i * 4 + 0] = r;
        image.rgba[i * 4 + 1] = g;
        image.rgba[i * 4 + 2] = b;
        image.rgba[i * 4 + 3] = a;
    }
    return image;
}

}  // namespace

ImageFormat detect_image_format(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        // The length test comes first, so input shorter than a signature, even empty input, simply
        // does not match.
        return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::Png;
    if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
    if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::Gif;
    // II marks little-endian and MM big-endian files; 2A is the classic TIFF version and 2B is
    // BigTIFF.
    if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}) || starts({'I', 'I', 0x2B, 0x00}) ||
        starts({'M', 'M', 0x00, 0x2B}))
        return ImageFormat::Tiff;
    return ImageFormat::Unknown;
}

bool rgba_size_within_limit(std::uint64_t width, std::uint64_t height) {
    // An empty image needs no memory and passes, so callers have to refuse zero dimensions
    // themselves.
    if (width == 0 || height == 0) return true;
    // Each side is bounded before the multiplication, because the product of two arbitrary 64-bit
    // values could wrap to a small number and pass.
    if (width > kMaxImageAllocation || height > kMaxImageAllocation) return false;
    return width * height <= kMaxImageAllocation / 4;
}

ImageResult decode_image(std::span<const std::uint8_t> bytes) {
    const ImageFormat format = detect_image_format(bytes);
    if (format == ImageFormat::Unknown) return error("the image format could not be determined");
    return decode_image_as(format, bytes);
}

std::expected<ImageSize, std::string> read_image_size(std::span<const std::uint8_t> bytes) {
    // Only JPEG and PNG have a size reader; TIFF and GIF data is recognised but ends in the
    // default error.
    switch (detect_image_format(bytes)) {
        case ImageFormat::Jpeg: return jpeg_size(bytes);
        case ImageFormat::Png: return png_size(bytes);
        default: return error("no size reader for this image format");
    }
}

ImageResult decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes) {
    // The caller's format is taken as given and not compared with the bytes, so a mismatch
    // surfaces as an error from the chosen decoder.
    switch (format) {
        case ImageFormat::Jpeg: return decode_jpeg(bytes);
        case ImageFormat::Png: return decode_png(bytes);
        case ImageFormat::Tiff: return decode_tiff(bytes);
        case ImageFormat::Gif: return error("no decoder for GIF images");
        case ImageFormat::Unknown: break;
    }
    return error("the image format could not be determined");
}

}  // namespace kavriconverter_lib::engine
