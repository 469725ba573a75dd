// SWF bytes through the parser and parse_movie, as the render engine loads them.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/document/display_list.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"

namespace kavri_test {

// A decompressed file and its tag list, with the bytes that both view.
struct ParsedSwf {
    std::vector<std::uint8_t> bytes;
    kavriconverter_lib::engine::swf::SwfFile file;
    std::vector<kavriconverter_lib::engine::swf::Tag> tags;
};

std::expected<ParsedSwf, std::string> parse_swf_bytes(std::span<const std::uint8_t> bytes);

// The document model with the stage size and frame rate of the header.
kavriconverter_lib::engine::SwfMovie movie_of(const ParsedSwf& parsed);

}  // namespace kavri_test
