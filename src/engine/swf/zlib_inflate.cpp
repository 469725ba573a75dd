/*
 * Inflates a zlib or raw deflate stream into a byte buffer that grows in steps of at most 64 KiB,
 * up to the caller's output limit. The main loop points zlib at the unread input, inflates one
 * step, then trims the buffer to what really came out. It stops at the stream's end, at the end of
 * the input, at the limit or on an error. When the limit stops it, one extra byte is requested to
 * learn whether the stream holds more.
 */
#include "engine/swf/zlib_inflate.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kavriconverter_lib::engine::swf {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

// Points the stream at what is left of `in` (at most what one call can take).
void feed(z_stream& zs, std::span<const std::uint8_t> in, std::size_t consumed) {
    // The stream's counter is a uInt, which can be narrower than size_t, so a larger input is
    // handed over in pieces as consumed advances.
    const std::size_t avail = std::min<std::size_t>(in.size() - consumed, std::numeric_limits<uInt>::max());
    zs.next_in = const_cast<Bytef*>(in.data() + consumed);
    zs.avail_in = static_cast<uInt>(avail);
}

// Whether the stream yields one more byte past the output already taken.
bool yields_another_byte(z_stream& zs, std::span<const std::uint8_t> in, std::size_t consumed) {
    // The probe byte is thrown away and the stream moves past it, so this must be the last inflate
    // before inflateEnd.
    std::uint8_t probe[1];
    zs.next_out = probe;
    zs.avail_out = 1;
    feed(zs, in, consumed);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    return (rc == Z_OK || rc == Z_STREAM_END) && zs.avail_out == 0;
}

// Starts `zs` for the stream's form; false when zlib refuses.
bool start_stream(z_stream& zs, const InflateForm& form) {
    // Negative window bits make zlib expect raw deflate data, without the zlib header and
    // checksum.
    if (inflateInit2(&zs, form.raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) return false;
    if (form.raw && !form.dictionary.empty() &&
        inflateSetDictionary(&zs, form.dictionary.data(), static_cast<uInt>(form.dictionary.size())) != Z_OK) {
        inflateEnd(&zs);
        return false;
    }
    return true;
}

}  // namespace

std::expected<Inflated, std::string> inflate_zlib(std::span<const std::uint8_t> in, InflateLimits limits,
                                                 InflateForm form) {
    z_stream zs{};
    if (!start_stream(zs, form)) {
        return std::unexpected(std::string("zlib initialisation failed"));
    }
    Inflated result;
    Bytes& out = result.data;
    out.reserve(std::min(limits.max_output, limits.initial_capacity));
    std::size_t consumed = 0;
    std::string error;
    while (out.size() < limits.max_output) {
        const std::size_t old = out.size();
        // With max_output 100000 the first step is 65536 bytes and the second 34464, so the limit
        // is never overshot.
        const std::size_t step = std::min(kChunk, limits.max_output - old);
        out.resize(old + step);
        feed(zs, in, consumed);
        const uInt avail_in = zs.avail_in;
        zs.next_out = out.data() + old;
        zs.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        consumed += avail_in - zs.avail_in;
        out.resize(old + (step - zs.avail_out));
        if (rc == Z_STREAM_END) {
            result.stream_ended = true;
            break;
        }
        // No progress possible, or all input taken with room left: the input ended first.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && consumed == in.size() && zs.avail_out != 0)) {
            break;
        }
        if (rc != Z_OK) {
            error = fmt::format("zlib stream is corrupt ({})", zs.msg ? zs.msg : "unknown error");
            break;
        }
    }
    // A limit of 0 skips the loop and comes straight here, so holds_more then tells whether the
    // stream yields a byte at all.
    if (error.empty() && !result.stream_ended && out.size() >= limits.max_output) {
        result.holds_more = yields_another_byte(zs, in, consumed);
    }
    inflateEnd(&zs);
    if (!error.empty()) {
        return std::unexpected(error);
    }
    return result;
}

}  // namespace kavriconverter_lib::engine::swf
