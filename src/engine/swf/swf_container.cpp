/*
 * Reads an SWF file into its header fields and tag bytes, and writes such a file back in
 * uncompressed form. decompress checks the signature, picks the body's decoder from the first
 * byte, and then reads the movie header from the start of the plain body; what follows that header
 * is the tag data. The declared length and the caller's ceiling together bound the output:
 * stopping at the declared length is normal, while going past the ceiling is an error. Files cut
 * short keep what could be decoded, as long as the movie header is complete. fws_header rebuilds
 * the header with a fresh length, and to_fws appends the tags to it.
 */
#include "engine/swf/swf_container.hpp"

#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <limits>

#include "engine/swf/bit_reader.hpp"
#include "engine/swf/swf_records.hpp"
#include "engine/swf/zlib_inflate.hpp"

namespace kavriconverter_lib::engine::swf {
namespace {

// Output step of the LZMA loop, so memory grows with what is really decoded and not with the
// declared length.
constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::size_t kInitialReserve = std::size_t{1} << 24;  // 16 MiB at most up front

std::string too_large_text(std::size_t limit) {
    return limit == kMaxDecompressedSize ? std::string("decompressed data exceeds the 1 GiB limit")
                                         : fmt::format("decompressed data exceeds the limit of {} bytes", limit);
}

// A CWS body: inflated up to `limit` bytes. A stream that stops early (truncated file) keeps what
// was inflated.
std::expected<Bytes, std::string> inflate_body(std::span<const std::uint8_t> in, std::size_t limit, bool over_ceiling) {
    auto inflated = inflate_zlib(in, {.max_output = limit, .initial_capacity = kInitialReserve});
    if (!inflated) {
        return std::unexpected(inflated.error());
    }
    // Only an error when the stream really holds more than the ceiling.
    if (over_ceiling && inflated->holds_more) {
        return std::unexpected(too_large_text(limit));
    }
    // An empty result from a stream that did end passes here; decompress then rejects it for
    // lacking a movie header.
    if (inflated->data.empty() && !inflated->stream_ended) {
        return std::unexpected(std::string("zlib stream is empty or truncated"));
    }
    return std::move(inflated->data);
}

std::expected<Bytes, std::string> lzma_body(std::span<const std::uint8_t> in, std::size_t limit, bool over_ceiling) {
    // ZWS: compressed length (4 bytes), LZMA properties (5 bytes), then the raw LZMA data.
    // The LZMA-alone decoder wants properties plus an 8-byte size (unknown: all ones) first.
    if (in.size() < 9) {
        return std::unexpected(std::string("LZMA header is truncated"));
    }
    Bytes src;
    src.reserve(in.size() + 4);
    // The first four bytes, the compressed length, are skipped and not compared with the input.
    // The rebuilt source is 4 bytes longer than the input: 100 bytes become 5 + 8 + 91 = 104.
    src.insert(src.end(), in.begin() + 4, in.begin() + 9);
    src.insert(src.end(), 8, 0xFF);
    src.insert(src.end(), in.begin() + 9, in.end());

    lzma_stream ls = LZMA_STREAM_INIT;
    // The limit is only handed over here; a dictionary that needs more is reported by lzma_code
    // once it has read the properties.
    if (lzma_alone_decoder(&ls, kLzmaMemoryLimit) != LZMA_OK) {
        return std::unexpected(std::string("LZMA initialisation failed"));
    }
    Bytes out;
    out.reserve(std::min(limit, kInitialReserve));
    ls.next_in = src.data();
    ls.avail_in = src.size();
    lzma_ret rc = LZMA_OK;
    std::string error;
    // With the size given as unknown, the decoder stops by itself only at an end marker. A stream
    // without one normally finishes by filling the output up to the limit.
    while (out.size() < limit) {
        std::size_t old = out.size();
        std::size_t step = std::min(kChunk, limit - old);
        out.resize(old + step);
        // Set again on every turn, because the resize may have moved the buffer.
        ls.next_out = out.data() + old;
        ls.avail_out = step;
        std::size_t before_in = ls.avail_in;
        rc = lzma_code(&ls, ls.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        // Cuts the buffer back to the bytes really written, so its size is always the amount
        // decoded.
        out.resize(old + (step - ls.avail_out));
        if (rc == LZMA_STREAM_END) {
            break;
        }
        if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR) {
            error = "LZMA dictionary exceeds the memory limit";
            // Errors leave the loop instead of returning, so that lzma_end below still frees the
            // decoder.
            break;
        }
        if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
            error = fmt::format("LZMA data is corrupt (code {})", static_cast<int>(rc));
            break;
        }
        // liblzma reports LZMA_BUF_ERROR only after repeated calls without progress, so a turn
        // that changed nothing is caught here as well. No error is set: the bytes decoded so far
        // are kept.
        if (rc == LZMA_BUF_ERROR || (ls.avail_in == 0 && out.size() == old) ||
            (before_in == ls.avail_in && out.size() == old)) {
            break;  // input exhausted: truncated stream
        }
    }
    if (error.empty() && rc != LZMA_STREAM_END && over_ceiling && out.size() >= limit) {
        // Only an error when the stream really holds more than the ceiling.
        std::uint8_t probe[1];
        // Asks for one byte more than the ceiling allows. If it arrives the data is too large; if
        // not, the output that exactly fills the limit is accepted.
        ls.next_out = probe;
        ls.avail_out = 1;
        lzma_ret prc = lzma_code(&ls, LZMA_RUN);
        if ((prc == LZMA_OK || prc == LZMA_STREAM_END) && ls.avail_out == 0) {
            error = too_large_text(limit);
        }
    }
    lzma_end(&ls);
    if (!error.empty()) {
        return std::unexpected(error);
    }
    if (out.empty()) {
        return std::unexpected(std::string("LZMA data is empty or truncated"));
    }
    return out;
}


void put_le16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// RECT: a 5-bit field width, then x_min, x_max, y_min, y_max as signed fields of that width.
void put_rect(Bytes& out, const Rect& r) {
    const std::int32_t values[4] = {r.x_min, r.x_max, r.y_min, r.y_max};
    // One width serves all four fields, so the widest value decides. For 0, 11000, 0, 8000 the
    // value 11000 needs 15 bits including the sign, giving 5 + 4 * 15 = 65 bits, or 9 bytes after
    // padding.
    std::uint32_t nbits = 1;
    for (std::int32_t v : values) {
        std::int64_t x = v;
        std::uint32_t bits = 1;
        while (bits < 31 && (x < -(std::int64_t{1} << (bits - 1)) || x >= (std::int64_t{1} << (bits - 1)))) ++bits;
        nbits = std::max(nbits, bits);
    }
    std::uint64_t acc = 0;
    int filled = 0;
    // Collects bits from the highest down and emits a byte after every eighth, matching the order
    // in which BitReader takes them.
    auto put_bits = [&](std::uint32_t value, std::uint32_t count) {
        for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
            acc = (acc << 1) | ((value >> i) & 1u);
            if (++filled == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = 0;
                filled = 0;
            }
        }
    };
    put_bits(nbits, 5);
    for (std::int32_t v : values) {
        // The mask keeps the two's complement low bits of a negative value: -20 in 6 bits is 44,
        // binary 101100.
        put_bits(static_cast<std::uint32_t>(v) & ((nbits >= 32) ? 0xFFFFFFFFu : ((1u << nbits) - 1)), nbits);
    }
    // Pads the last byte with zero bits on the right, since the frame rate that follows starts on
    // a byte boundary.
    if (filled) out.push_back(static_cast<std::uint8_t>(acc << (8 - filled)));
}

// Reads the stage rectangle, frame rate and frame count at the start of `body`; false when they
// run past its end.
bool read_movie_header(std::span<const std::uint8_t> body, SwfHeader& header, std::size_t& header_len) {
    // The reader's failure flag is sticky, so one check at the end covers all reads. The 16-bit
    // reads align first, which skips the padding after the rectangle.
    BitReader r(body);
    header.frame_size = read_rect(r);
    header.frame_rate = r.u16();
    header.frame_count = r.u16();
    header_len = r.byte_position();
    return r.ok();
}

}  // namespace

std::expected<SwfFile, std::string> decompress(std::span<const std::uint8_t> bytes) {
    return decompress(bytes, kMaxDecompressedSize);
}

std::expected<SwfFile, std::string> decompress(std::span<const std::uint8_t> bytes, std::size_t max_body_size) {
    if (bytes.size() < 8) {
        return std::unexpected(std::string("data too short for an SWF header"));
    }
    SwfFile file;
    switch (bytes[0]) {
        case 'F': file.header.compression = Compression::Uncompressed; break;
        case 'C': file.header.compression = Compression::Zlib; break;
        case 'Z': file.header.compression = Compression::Lzma; break;
        default: return std::unexpected(std::string("invalid signature (expected FWS, CWS or ZWS)"));
    }
    if (bytes[1] != 'W' || bytes[2] != 'S') {
        return std::unexpected(std::string("invalid signature (expected FWS, CWS or ZWS)"));
    }
    file.header.version = bytes[3];
    file.header.file_length = static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
                              (static_cast<std::uint32_t>(bytes[6]) << 16) |
                              (static_cast<std::uint32_t>(bytes[7]) << 24);
    // The stored length counts the 8 bytes read above, so 1000 leaves a body of 992. A value of 8
    // or less gives 0 instead of wrapping around.
    std::size_t declared = file.header.file_length > 8 ? file.header.file_length - 8 : 0;
    auto rest = bytes.subspan(8);

    if (file.header.compression == Compression::Uncompressed) {
        // The header is read in place and only the tags are copied, once.
        std::size_t header_len = 0;
        if (!read_movie_header(rest, file.header, header_len)) {
            return std::unexpected(std::string("movie header is truncated"));
        }
        // A length too small to hold even the movie header is ignored: the body runs to the end.
        if (declared < header_len) {
            declared = rest.size();
        }
        // Both lengths must exceed the ceiling: a huge declared length on a small file is no
        // reason to refuse it.
        if (declared > max_body_size && rest.size() > max_body_size) {
            return std::unexpected(too_large_text(max_body_size));
        }
        // The shortest length wins. With 992 declared and 500 present the body is 500 bytes; with
        // 300 declared, the last 200 are left out.
        auto body = rest.first(std::min({rest.size(), declared, max_body_size}));
        if (body.size() < header_len) {
            return std::unexpected(std::string("movie header is truncated"));
        }
        // Cut straight from the caller's bytes; file.body is not filled on this path.
        file.tag_data = body.subspan(header_len);
        return file;
    }

    // Kept apart from the limit because both decoders need to know whether stopping there means
    // the declared end or the ceiling.
    const bool over_ceiling = declared > max_body_size;
    const std::size_t limit = std::min(declared, max_body_size);
    auto result = file.header.compression == Compression::Zlib ? inflate_body(rest, limit, over_ceiling)
                                                               : lzma_body(rest, limit, over_ceiling);
    if (!result) {
        return std::unexpected(result.error());
    }
    // The body moves into the file first, so that the tag data taken below refers to file.body and
    // not to a local buffer that is about to go.
    file.body = std::move(*result);
    std::size_t header_len = 0;
    if (!read_movie_header(file.body, file.header, header_len)) {
        return std::unexpected(std::string("movie header is truncated"));
    }
    file.tag_data = std::span<const std::uint8_t>(file.body).subspan(header_len);
    return file;
}

std::expected<Bytes, std::string> fws_header(const SwfFile& file) {
    // The four length bytes stay zero until the rectangle, whose size varies, has been written.
    Bytes out = {'F', 'W', 'S', file.header.version, 0, 0, 0, 0};
    put_rect(out, file.header.frame_size);
    put_le16(out, file.header.frame_rate);
    put_le16(out, file.header.frame_count);
    // Subtracting on the right avoids an overflow that adding the two sizes could cause.
    if (file.tag_data.size() > std::numeric_limits<std::uint32_t>::max() - out.size()) {
        return std::unexpected(std::string("file too large for an SWF header"));
    }
    const auto length = static_cast<std::uint32_t>(out.size() + file.tag_data.size());
    // Lowest byte first: a 21-byte header with 100 bytes of tags gives 121, stored as 79 00 00 00
    // in hexadecimal.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

std::expected<Bytes, std::string> to_fws(const SwfFile& file) {
    auto out = fws_header(file);
    // A header error is passed on unchanged and no tags are added to it.
    if (out) out->insert(out->end(), file.tag_data.begin(), file.tag_data.end());
    return out;
}

}  // namespace kavriconverter_lib::engine::swf
