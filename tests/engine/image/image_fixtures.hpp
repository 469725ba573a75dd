// Small encoders that make image fixtures in memory (JPEG, PNG, TIFF, zlib streams).
#pragma once

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/swf_writer.hpp"

namespace image_test {

using Bytes = std::vector<std::uint8_t>;

// A w x h RGBA test pattern: red along x, green along y, blue 0x40, the given alpha.
inline Bytes pattern_rgba(int w, int h, std::uint8_t alpha = 255) {
    // The cast makes the whole product a std::size_t, so a large w * h * 4 is not computed in int.
    Bytes out(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            // The last column has x = w - 1 and so reaches 255: for w = 4 the reds are 0, 85, 170
            // and 255. The max keeps a one-pixel-wide image from dividing by zero.
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
            p[2] = 0x40;
            p[3] = alpha;
        }
    return out;
}

// JPEG has no alpha, so the fourth byte of each pixel is ignored. Chroma is kept at full
// resolution (4:4:4), which keeps the decoded colours close to the pattern.
inline Bytes encode_jpeg(const Bytes& rgba, int w, int h, int quality = 95, bool progressive = false) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
    // Pitch 0 means tightly packed rows of w * 4 bytes. With a null buffer TurboJPEG allocates the
    // output itself, so it has to be copied out and then released with tjFree.
    if (tjCompress2(tj, rgba.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_444, quality, flags) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// Write callback for libpng, which delivers the file in many small pieces. The io pointer is the
// vector that encode_png registers, and each piece is appended to it.
inline void png_write_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// color_type: PNG_COLOR_TYPE_RGBA, _RGB, _GRAY or _GRAY_ALPHA; `pixels` holds the samples of
// that type at the given bit depth (16-bit samples big-endian).
inline Bytes encode_png(const Bytes& pixels, int w, int h, int color_type = PNG_COLOR_TYPE_RGBA, int bit_depth = 8,
                        bool interlaced = false) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encode failed");
    png_set_write_fn(png, &out, png_write_to_vector, nullptr);
    png_set_IHDR(png, info, w, h, bit_depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Bytes per row come from the buffer size, so no channel or depth table is needed: 32 bytes of
    // 4x2 RGBA give 16. It needs h above zero and equally long rows.
    const std::size_t row = pixels.size() / h;
    std::vector<png_bytep> rows(h);
    for (int y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(pixels.data() + y * row);
    // Takes all rows at once, so libpng can run the seven Adam7 passes itself when interlacing is
    // on.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline Bytes read_scratch_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    Bytes out;
    // An int, because a char could not tell the data byte 0xFF from EOF.
    int ch;
    while ((ch = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(ch));
    std::fclose(f);
    return out;
}

// Writes an 8-bit RGBA (unassociated alpha) or RGB TIFF through a temporary file.
inline Bytes encode_tiff(const Bytes& rgba, int w, int h, const std::string& scratch_path, bool with_alpha = true) {
    TIFF* tif = TIFFOpen(scratch_path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("cannot create tiff");
    const int spp = with_alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The whole image goes into a single strip, unlike encode_float_tiff, which makes one strip
    // per row.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    if (with_alpha) {
        // RGB accounts for three samples, so the fourth has to be declared, here as alpha that is
        // not multiplied into the colours.
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * spp);
    for (int y = 0; y < h; ++y) {
        // The source keeps its step of four bytes per pixel even when spp is 3; the alpha byte is
        // then skipped.
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) row[x * spp + c] = rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c];
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    // Closing writes the pending data and the directory, so the file can be read back only after
    // this.
    TIFFClose(tif);
    return read_scratch_file(scratch_path);
}

// Writes a 32-bit float TIFF (grey, grey+alpha, RGB or RGBA by the sample count).
inline Bytes encode_float_tiff(const std::vector<float>& samples, int w, int h, int spp,
                               const std::string& scratch_path) {
    TIFF* tif = TIFFOpen(scratch_path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("cannot create tiff");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    // Without this tag a reader takes 32-bit samples as unsigned integers.
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    if (spp == 2 || spp == 4) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<float> row(static_cast<std::size_t>(w) * spp);
    for (int y = 0; y < h; ++y) {
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(y) * w * spp, row.size(), row.begin());
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    return read_scratch_file(scratch_path);
}

// Sets the 16-bit big-endian width and height of the first SOF segment.
inline Bytes with_jpeg_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
    // Starts after the two-byte SOI marker. The bound keeps the last write, at i + 8, inside the
    // buffer.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            // After the marker come two length bytes and one precision byte, so the height starts
            // at offset 5 and the width at 7. A height of 300 is stored as 0x01, 0x2C. The
            // compressed data stays as it was, so the header can claim a size the scan does not
            // have.
            jpeg[i + 5] = h >> 8;
            jpeg[i + 6] = h & 0xFF;
            jpeg[i + 7] = w >> 8;
            jpeg[i + 8] = w & 0xFF;
            return jpeg;
        }
    throw std::runtime_error("no SOF");
}

inline Bytes zlib_compress(const Bytes& raw, int level = 9) {
    Bytes out = kavri_test::swf::zlib_compress(raw, level);
    // Even empty input compresses to a non-empty zlib stream, so an empty result can only mean
    // failure.
    if (out.empty()) throw std::runtime_error("compress");
    return out;
}

}  // namespace image_test
