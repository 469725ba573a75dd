// One-line texts of SWF headers, tags, styles and shape records, for dumps and diagnostics.
#pragma once

#include <string>
#include <vector>

#include "engine/swf/swf_tags.hpp"
#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine::swf {

std::string describe_header(const SwfHeader& h);
// "Kind code=N len=N" followed by the record's key fields.
std::string describe_tag(const Tag& tag);
std::string describe_fill_style(const FillStyle& f);
std::string describe_line_style(const LineStyle& l);
std::string describe_shape_record(const ShapeRecord& r);
// The styles and records of a tag that holds shapes (DefineShape, DefineMorphShape, fonts),
// one line each; empty for other tags.
std::vector<std::string> describe_shape_lines(const Tag& tag);

// The whole dump: header, then one line per tag, sprite contents indented by two blanks per
// level; with `records`, styles and shape records below their tag.
std::string dump_swf(const SwfFile& file, const std::vector<Tag>& tags, bool records);

}  // namespace kavriconverter_lib::engine::swf
