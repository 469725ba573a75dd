// Texts of the document model's parse diagnostics: tag statistics labels, the entries of the
// tag sequence and the frame summaries.
#pragma once

#include <string>
#include <string_view>

#include "engine/document/swf_movie.hpp"
#include "engine/swf/swf_tags.hpp"

namespace kavriconverter_lib::engine {

// The label a tag is counted under in the tag statistics ("PlaceObject", "FreeCharacter", "Other", ...).
std::string_view tag_statistics_label(const swf::Tag& tag);

// A tag as listed in the tag sequence ("DefineShape(id=1, v=3, 4 records, 1 fills)", ...).
std::string tag_sequence_text(const swf::Tag& tag);
// A PlaceObject record as listed in the tag sequence ("PlaceObject(Place(1), depth=1, char=Some(1))").
std::string placement_sequence_text(const swf::PlaceObject& record);

// One frame's display commands as the frame summary lists them, its ShowFrame left out.
std::string frame_summary_text(const FrameTagList& frame);
// The frame holds nothing but ShowFrame tags.
bool is_show_frame_only(const FrameTagList& frame);

}  // namespace kavriconverter_lib::engine
