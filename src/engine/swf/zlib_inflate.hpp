// Bounded inflation of a zlib stream: compressed SWF bodies, the zlib data of bitmap tags and
// Screen Video blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine::swf {

struct InflateLimits {
    std::size_t max_output = 0;        // inflation stops once this many bytes came out
    std::size_t initial_capacity = 0;  // reserved up front (never more than max_output)
};

// A zlib stream, or a raw deflate stream continuing one that was primed with `dictionary`.
struct InflateForm {
    bool raw = false;
    std::span<const std::uint8_t> dictionary;  // raw streams only; empty for none
};

struct Inflated {
    Bytes data;
    bool stream_ended = false;  // the stream's end was reached within max_output
    bool holds_more = false;    // max_output bytes came out and the stream gives at least one more
};

// Inflates `in` up to limits.max_output bytes. A stream whose input ends early (truncated) keeps
// what was inflated. Fails with an error text when zlib cannot start or the stream is corrupt.
std::expected<Inflated, std::string> inflate_zlib(std::span<const std::uint8_t> in, InflateLimits limits,
                                                 InflateForm form = {});

}  // namespace kavriconverter_lib::engine::swf
